// `PeerConnection` over the WebRTC library.
//
// Threads: every observer callback of the library runs on its signaling thread, and calls into a
// connection or channel from other threads are blocking hops to it. So the adapter does all its
// work with the library on that thread: a coroutine posts a task there and is resumed on its own
// executor when the library's callback arrives (`Completion`). The library's state lives in a
// `Core` that only the signaling thread touches; the owner's side keeps atomics and the event
// queue. Nothing posted to the library holds the connection or the factory, so neither is ever
// released on a library thread, and no lock of ours is held while calling into the library.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/jsep_ice_candidate.h"
#include "api/make_ref_counted.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "network/peer/candidate_address.hpp"
#include "network/peer/completion.hpp"
#include "network/peer/opus_answer.hpp"
#include "network/peer/webrtc_media_sources.hpp"
#include "network/peer/peer_events.hpp"
#include "network/peer/webrtc_factory.hpp"
#include "p2p/base/port.h"
#include "pc/sctp_transport.h"
#include "pc/session_description.h"
#include "rtc_base/copy_on_write_buffer.h"

namespace vantrel_host::network {

namespace {

namespace asio = vantrel::async::asio;
using detail::Completion;
using detail::kLog;
using detail::WebrtcFactory;

constexpr const char* kChannelLabel = "frames";
// Where a connection's estimate of its link starts, for all its media together.
constexpr int kStartBitrateBps = 1'500'000;

Error library_error(const webrtc::RTCError& error) {
  std::string message = error.message();
  if (message.empty()) message = webrtc::ToString(error.type());
  return Error(std::move(message));
}

PeerConnectionState from_library(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (state) {
    case S::kNew: return PeerConnectionState::New;
    case S::kConnecting: return PeerConnectionState::Connecting;
    case S::kConnected: return PeerConnectionState::Connected;
    case S::kDisconnected: return PeerConnectionState::Disconnected;
    case S::kFailed: return PeerConnectionState::Failed;
    case S::kClosed: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::Unspecified;
}

IceConnectionState from_library(webrtc::PeerConnectionInterface::IceConnectionState state) {
  using S = webrtc::PeerConnectionInterface::IceConnectionState;
  switch (state) {
    case S::kIceConnectionNew: return IceConnectionState::New;
    case S::kIceConnectionChecking: return IceConnectionState::Checking;
    case S::kIceConnectionConnected: return IceConnectionState::Connected;
    case S::kIceConnectionCompleted: return IceConnectionState::Completed;
    case S::kIceConnectionFailed: return IceConnectionState::Failed;
    case S::kIceConnectionDisconnected: return IceConnectionState::Disconnected;
    case S::kIceConnectionClosed: return IceConnectionState::Closed;
    case S::kIceConnectionMax: break;
  }
  return IceConnectionState::Unspecified;
}

// What the library's callbacks share with the owner: the event queue, the states the owner reads
// without a hop to the signaling thread, and the byte counts of the data channel.
struct SharedState {
  explicit SharedState(const vantrel::async::Executor& executor)
      : events(executor, kPeerEventQueueCapacity) {}
  detail::EventQueue events;
  std::atomic<bool> channel_created{false};
  std::atomic<bool> channel_open{false};
  std::atomic<webrtc::DataChannelInterface::DataState> channel_state{webrtc::DataChannelInterface::kConnecting};
  std::atomic<IceConnectionState> ice_state{IceConnectionState::New};

  // Bytes of the messages handed to send(), and of those the channel took from the signaling
  // thread, with what its own buffer held after the last of them.
  std::atomic<std::uint64_t> submitted_bytes{0};
  std::atomic<std::uint64_t> handed_over_bytes{0};
  std::atomic<std::uint64_t> channel_buffered{0};
  std::atomic<bool> refusal_logged{false};
  // The Opus bitrate the connection sends audio at (bits per second); 0 while it sends none.
  std::atomic<std::uint32_t> opus_bitrate_bps{0};
  // The association's acknowledgement counters, once the channel is open.
  std::atomic<std::shared_ptr<const LinkCounters>> link;
  // The remote end of the candidate pair in use ("srflx udp 203.0.113.9:41000").
  std::atomic<std::shared_ptr<const std::string>> remote_end;
};

// The library hides the address of a remote peer-reflexive candidate (the peer never named it)
// and shows a remote mDNS candidate by its name.
detail::PairEnd pair_end(const cricket::Candidate& candidate) {
  const rtc::SocketAddress& address = candidate.address();
  std::string text = address.ToString();
  if (address.IsUnresolvedIP() && !address.hostname().ends_with(".local")) {
    text = "(hidden):" + std::to_string(address.port());
  }
  return {std::string(detail::candidate_type_name(candidate.type())), candidate.protocol(), std::move(text)};
}

class ConnectionObserver final : public webrtc::PeerConnectionObserver {
 public:
  explicit ConnectionObserver(std::shared_ptr<SharedState> shared) : shared_(std::move(shared)) {}

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}

  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string attribute;
    if (candidate == nullptr || !candidate->ToString(&attribute)) return;
    detail::CandidateOrigin origin{candidate->sdp_mid(), candidate->sdp_mline_index(),
                                   candidate->candidate().username()};
    detail::report_local_candidate(shared_->events, attribute, origin);
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    detail::report_connection_state(shared_->events, from_library(state));
  }
  void OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent& event) override {
    const detail::PairEnd remote = pair_end(event.selected_candidate_pair.remote_candidate());
    detail::report_selected_pair(pair_end(event.selected_candidate_pair.local_candidate()), remote);
    shared_->remote_end.store(
        std::make_shared<const std::string>(remote.type + " " + remote.protocol + " " + remote.address));
  }
  void OnStandardizedIceConnectionChange(
      webrtc::PeerConnectionInterface::IceConnectionState state) override {
    const IceConnectionState ours = from_library(state);
    shared_->ice_state.store(ours);
    detail::report_ice_connection_state(shared_->events, ours);
  }

 private:
  std::shared_ptr<SharedState> shared_;
};

class ChannelObserver final : public webrtc::DataChannelObserver {
 public:
  // `on_open` runs when the channel opens, before the owner can see it open.
  ChannelObserver(std::shared_ptr<SharedState> shared, webrtc::DataChannelInterface* channel,
                  std::function<void()> on_open)
      : shared_(std::move(shared)), channel_(channel), on_open_(std::move(on_open)) {}

  void OnStateChange() override {
    const auto state = channel_->state();
    if (state == webrtc::DataChannelInterface::kOpen && on_open_) on_open_();
    shared_->channel_state.store(state);
    shared_->channel_open.store(state == webrtc::DataChannelInterface::kOpen);
    if (state == webrtc::DataChannelInterface::kOpen) {
      detail::report_data_channel_open(shared_->events);
    } else if (state == webrtc::DataChannelInterface::kClosed) {
      if (const auto error = channel_->error(); !error.ok()) {
        detail::report_data_channel_error(library_error(error).message());
      }
    }
  }
  // The host only sends on this channel.
  void OnMessage(const webrtc::DataBuffer&) override {}

 private:
  std::shared_ptr<SharedState> shared_;
  webrtc::DataChannelInterface* channel_;
  std::function<void()> on_open_;
};

// The library objects of one connection. Touched only on the signaling thread.
struct Core {
  std::unique_ptr<ConnectionObserver> connection_observer;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
  std::unique_ptr<ChannelObserver> channel_observer;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  // Media mode: the transceiver of each window's video track and of the audio track, and the
  // transceivers whose track was removed (inactive, kept for the next track of their kind).
  std::map<std::uint64_t, rtc::scoped_refptr<webrtc::RtpTransceiverInterface>> video;
  rtc::scoped_refptr<webrtc::RtpTransceiverInterface> audio;
  std::vector<rtc::scoped_refptr<webrtc::RtpTransceiverInterface>> idle_video;
  rtc::scoped_refptr<webrtc::RtpTransceiverInterface> idle_audio;

  // Unregister observers, close the channel and the connection, drop them.
  void shut_down() {
    if (channel) {
      channel->UnregisterObserver();
      channel->Close();
    }
    if (connection) connection->Close();
    channel = nullptr;
    video.clear();
    audio = nullptr;
    idle_video.clear();
    idle_audio = nullptr;
    connection = nullptr;
    channel_observer.reset();
    connection_observer.reset();
  }
};

Error closed_error() { return Error("Peer connection is closed"); }

// Finds the packet counters of the connection's data channel association (on the signaling
// thread, when the channel opens). Without them the connection counts what left the channel's
// buffer as delivered, which hides what the transport still holds.
void attach_link_counters(WebrtcFactory& factory, Core& core, SharedState& shared) {
  if (!core.connection || shared.link.load()) return;
  rtc::scoped_refptr<webrtc::SctpTransportInterface> transport = core.connection->GetSctpTransport();
  auto* concrete = dynamic_cast<webrtc::SctpTransport*>(transport.get());
  std::shared_ptr<LinkCounters> counters;
  if (concrete != nullptr) {
    counters = factory.network_thread().BlockingCall(
        [&] { return factory.sctp_meters().find(concrete->internal()); });
  }
  if (!counters) {
    kLog.warn("No acknowledgement counts for this data channel: its delay is only estimated");
    return;
  }
  shared.link.store(std::move(counters));
}

// Runs `work(done)` on the signaling thread and waits for `done`. A task the library drops
// without running it (its thread stopped) completes with an error rather than never.
// (Like `await_completion`, called with `work` as a named local.)
template <class T, class Work>
vantrel::async::awaitable<T> on_signaling_thread(WebrtcFactory& factory, Work work) {
  auto start = [&factory, work = std::move(work)](Completion<T> done) mutable {
    factory.signaling_thread().PostTask(
        [work = std::move(work), done]() mutable { work(std::move(done)); });
  };
  return detail::await_completion<T>(std::move(start),
                                     T(Error("The WebRTC library dropped the operation")));
}

// --- asynchronous library operations, each completing one coroutine ---

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  SetLocalObserver(Completion<Result<std::string>> done, std::string sdp, bool ice_restart)
      : done_(std::move(done)), sdp_(std::move(sdp)), ice_restart_(ice_restart) {}

  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    if (!error.ok()) return done_(library_error(error));
    if (ice_restart_) kLog.info("Created offer with ICE restart");
    done_(std::move(sdp_));
  }

 private:
  Completion<Result<std::string>> done_;
  std::string sdp_;
  bool ice_restart_;
};

class CreateOfferObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  CreateOfferObserver(std::weak_ptr<Core> core, Completion<Result<std::string>> done,
                      bool ice_restart)
      : core_(std::move(core)), done_(std::move(done)), ice_restart_(ice_restart) {}

  void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(description);
    std::string sdp;
    if (!owned->ToString(&sdp)) return done_(Error("Failed to serialise the offer"));
    auto core = core_.lock();
    if (!core || !core->connection) return done_(closed_error());
    core->connection->SetLocalDescription(
        std::move(owned),
        rtc::make_ref_counted<SetLocalObserver>(done_, std::move(sdp), ice_restart_));
  }
  void OnFailure(webrtc::RTCError error) override { done_(library_error(error)); }

 private:
  std::weak_ptr<Core> core_;
  Completion<Result<std::string>> done_;
  bool ice_restart_;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemoteObserver(Completion<Status> done) : done_(std::move(done)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    if (!error.ok()) return done_(library_error(error));
    done_(Status{});
  }

 private:
  Completion<Status> done_;
};

// The ICE username fragment of the current remote description for the media section a
// candidate names, or nothing when there is no such description or section.
std::optional<std::string> remote_ufrag(const webrtc::PeerConnectionInterface& connection,
                                        const webrtc::IceCandidateInterface& candidate) {
  const webrtc::SessionDescriptionInterface* remote = connection.remote_description();
  if (remote == nullptr || remote->description() == nullptr) return std::nullopt;
  const cricket::SessionDescription& description = *remote->description();
  std::string mid = candidate.sdp_mid();
  if (mid.empty()) {
    const int index = candidate.sdp_mline_index();
    if (index < 0 || static_cast<std::size_t>(index) >= description.contents().size()) {
      return std::nullopt;
    }
    mid = description.contents()[static_cast<std::size_t>(index)].mid();
  }
  const cricket::TransportInfo* transport = description.GetTransportInfoByName(mid);
  if (transport == nullptr) return std::nullopt;
  return transport->description.ice_ufrag;
}

// The video codecs the library can send, the preferred one first, then VP8, VP9 and H.264, then
// the rest (retransmission, redundancy and error correction formats). Of VP9, profile 1 (full
// colour resolution) comes before the others: a client that decodes it gets sharp colour.
std::vector<webrtc::RtpCodecCapability> video_codec_order(webrtc::PeerConnectionFactoryInterface& library,
                                                          VideoCodec preferred) {
  auto codecs = library.GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs;
  auto rank = [preferred](const webrtc::RtpCodecCapability& codec) {
    const std::string_view order[] = {name(preferred), "VP8", "VP9", "H264"};
    const auto profile = codec.parameters.find("profile-id");
    const int full_chroma = codec.name == "VP9" && profile != codec.parameters.end() && profile->second == "1" ? 0 : 1;
    for (std::size_t i = 0; i < std::size(order); ++i) {
      if (codec.name == order[i]) return 2 * static_cast<int>(i) + full_chroma;
    }
    return 2 * static_cast<int>(std::size(order));
  };
  std::stable_sort(codecs.begin(), codecs.end(),
                   [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  return codecs;
}

// Opus only: the tracks carry music, and a client that could pick a telephone codec would. First
// Opus inside RED (RFC 2198), where the client takes it: each packet carries the previous one's
// Opus frame too, so a packet lost on its own is restored at once, with no retransmission and no
// added delay (Opus's own in-band correction covers only speech coding, not music at this rate).
std::vector<webrtc::RtpCodecCapability> audio_codec_order(webrtc::PeerConnectionFactoryInterface& library) {
  std::vector<webrtc::RtpCodecCapability> red, opus;
  for (const auto& codec : library.GetRtpSenderCapabilities(cricket::MEDIA_TYPE_AUDIO).codecs) {
    if (codec.name == "opus") opus.push_back(codec);
    if (codec.name == "red") red.push_back(codec);
  }
  if (opus.empty()) return opus;
  red.insert(red.end(), opus.begin(), opus.end());
  return red;
}

webrtc::RtpEncodingParameters encoding_limits(std::uint32_t max_kbps, std::optional<std::uint32_t> max_fps) {
  webrtc::RtpEncodingParameters encoding;
  encoding.max_bitrate_bps = static_cast<int>(max_kbps) * 1000;
  if (max_fps) encoding.max_framerate = static_cast<double>(*max_fps);
  return encoding;
}

// Sends the track: on an idle transceiver of its kind when there is one (its media section and
// mid are reused, so sections do not pile up as windows come and go), else on a new one.
webrtc::RTCErrorOr<rtc::scoped_refptr<webrtc::RtpTransceiverInterface>> send_track(
    webrtc::PeerConnectionInterface& connection, rtc::scoped_refptr<webrtc::RtpTransceiverInterface> idle,
    rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track, std::string stream_id,
    const webrtc::RtpEncodingParameters& limits) {
  if (!idle) {
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
    init.stream_ids = {std::move(stream_id)};
    init.send_encodings = {limits};
    return connection.AddTransceiver(std::move(track), init);
  }
  if (auto direction = idle->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly); !direction.ok()) {
    return direction;
  }
  if (!idle->sender()->SetTrack(track.get())) {
    return webrtc::RTCError(webrtc::RTCErrorType::INTERNAL_ERROR, "Failed to set the track of a transceiver");
  }
  idle->sender()->SetStreams({std::move(stream_id)});
  auto parameters = idle->sender()->GetParameters();
  if (!parameters.encodings.empty()) {
    parameters.encodings[0].max_bitrate_bps = limits.max_bitrate_bps;
    parameters.encodings[0].max_framerate = limits.max_framerate;
  }
  if (auto set = idle->sender()->SetParameters(parameters); !set.ok()) return set;
  return idle;
}

// Stops sending on the transceiver and keeps it for a later track.
void make_idle(webrtc::RtpTransceiverInterface& transceiver) {
  transceiver.sender()->SetTrack(nullptr);
  if (auto direction = transceiver.SetDirectionWithError(webrtc::RtpTransceiverDirection::kInactive);
      !direction.ok()) {
    kLog.warn("Failed to make a media section inactive: {}", library_error(direction).message());
  }
}

// Makes the connection's transceivers match the selection (on the signaling thread).
Status apply_selection(webrtc::PeerConnectionFactoryInterface& library, Core& core, SharedState& shared,
                       const MediaSelection& selection) {
  auto& connection = *core.connection;
  const MediaSettings& settings = selection.settings;
  std::set<std::uint64_t> wanted;
  for (const auto& feed : selection.video) wanted.insert(feed->window_id());
  for (auto it = core.video.begin(); it != core.video.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    make_idle(*it->second);
    core.idle_video.push_back(std::move(it->second));
    it = core.video.erase(it);
  }
  for (const auto& feed : selection.video) {
    if (core.video.contains(feed->window_id())) continue;
    auto source = std::dynamic_pointer_cast<detail::WebrtcVideoFeed>(feed);
    if (!source) return Error("Not a video feed of this factory");
    const std::string label = fmt::format("window-{}", feed->window_id());
    auto track = library.CreateVideoTrack(label, source->source().get());
    // Screen content: keep every detail sharp and give up frame rate first.
    track->set_content_hint(webrtc::VideoTrackInterface::ContentHint::kDetailed);
    rtc::scoped_refptr<webrtc::RtpTransceiverInterface> idle;
    if (!core.idle_video.empty()) {
      idle = std::move(core.idle_video.back());
      core.idle_video.pop_back();
    }
    auto added = send_track(connection, idle, track, label, encoding_limits(settings.max_video_kbps, settings.max_fps));
    if (!added.ok()) return library_error(added.error());
    auto transceiver = added.MoveValue();
    auto codecs = video_codec_order(library, settings.preferred_codec);
    if (auto preferred = transceiver->SetCodecPreferences(codecs); !preferred.ok()) {
      kLog.warn("Failed to set the video codec order: {}", library_error(preferred).message());
    }
    auto parameters = transceiver->sender()->GetParameters();
    parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
    if (auto set = transceiver->sender()->SetParameters(parameters); !set.ok()) {
      kLog.warn("Failed to set the video degradation preference: {}", library_error(set).message());
    }
    core.video.emplace(feed->window_id(), std::move(transceiver));
  }
  if (selection.audio && !core.audio) {
    auto source = std::dynamic_pointer_cast<detail::WebrtcAudioFeed>(selection.audio);
    if (!source) return Error("Not an audio feed of this factory");
    auto track = library.CreateAudioTrack("audio", source->source().get());
    auto added = send_track(connection, std::exchange(core.idle_audio, nullptr), track, "audio",
                            encoding_limits(settings.audio_kbps, std::nullopt));
    if (!added.ok()) return library_error(added.error());
    core.audio = added.MoveValue();
    auto opus = audio_codec_order(library);
    if (auto preferred = core.audio->SetCodecPreferences(opus); !preferred.ok()) {
      kLog.warn("Failed to keep the audio to Opus: {}", library_error(preferred).message());
    }
  } else if (!selection.audio && core.audio) {
    make_idle(*core.audio);
    core.idle_audio = std::exchange(core.audio, nullptr);
  }
  shared.opus_bitrate_bps.store(core.audio ? settings.audio_kbps * 1000 : 0);
  return Status{};
}

// The mids of the tracks the connection sends (on the signaling thread, after the offer is set).
Result<std::vector<MediaTrack>> sent_tracks(const Core& core) {
  std::vector<MediaTrack> tracks;
  for (const auto& [window_id, transceiver] : core.video) {
    auto mid = transceiver->mid();
    if (!mid) return Error("A video track has no mid after the offer");
    tracks.push_back({"video", *mid, window_id});
  }
  if (core.audio) {
    auto mid = core.audio->mid();
    if (!mid) return Error("The audio track has no mid after the offer");
    tracks.push_back({"audio", *mid, std::nullopt});
  }
  return tracks;
}

class WebrtcPeerConnection final : public PeerConnection {
 public:
  WebrtcPeerConnection(std::shared_ptr<WebrtcFactory> factory, std::shared_ptr<SharedState> shared,
                       std::shared_ptr<Core> core)
      : factory_(std::move(factory)), shared_(std::move(shared)), core_(std::move(core)) {}

  ~WebrtcPeerConnection() override {
    // Tasks posted earlier run before this one, so nothing of this connection is left in the
    // library's queues once it returns. The factory (and its threads) goes after.
    factory_->signaling_thread().BlockingCall([core = core_] { core->shut_down(); });
  }

  awaitable<Status> create_data_channel() override {
    auto work = [core = core_, shared = shared_, factory = factory_.get()](Completion<Status> done) {
      if (!core->connection) return done(closed_error());
      if (core->channel) return done(Error("Data channel already created"));
      webrtc::DataChannelInit init;  // ordered, reliable, negotiated in-band
      auto created = core->connection->CreateDataChannelOrError(kChannelLabel, &init);
      if (!created.ok()) return done(library_error(created.error()));
      core->channel = created.MoveValue();
      auto on_open = [weak = std::weak_ptr<Core>(core), shared, factory] {
        if (auto owner = weak.lock()) attach_link_counters(*factory, *owner, *shared);
      };
      core->channel_observer = std::make_unique<ChannelObserver>(shared, core->channel.get(), std::move(on_open));
      core->channel->RegisterObserver(core->channel_observer.get());
      shared->channel_created.store(true);
      done(Status{});
    };
    co_return co_await on_signaling_thread<Status>(*factory_, std::move(work));
  }

  awaitable<Result<std::string>> create_offer() override { return offer(false); }
  awaitable<Result<std::string>> create_offer_with_ice_restart() override { return offer(true); }

  awaitable<Status> set_remote_answer(std::string sdp) override {
    if (const std::uint32_t bitrate = shared_->opus_bitrate_bps.load(); bitrate != 0) {
      sdp = tune_opus_answer(sdp, OpusAnswerSettings{bitrate});
    }
    webrtc::SdpParseError parse_error;
    std::unique_ptr<webrtc::SessionDescriptionInterface> answer =
        webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp, &parse_error);
    if (!answer) co_return sdp_parse_error(parse_error);
    auto work = [core = core_, answer = std::move(answer)](Completion<Status> done) mutable {
      if (!core->connection) return done(closed_error());
      core->connection->SetRemoteDescription(std::move(answer),
                                             rtc::make_ref_counted<SetRemoteObserver>(done));
    };
    co_return co_await on_signaling_thread<Status>(*factory_, std::move(work));
  }

  awaitable<Result<MediaOffer>> offer_media(MediaSelection selection) override {
    const bool ice_restart = selection.ice_restart;
    std::vector<std::uint64_t> order;
    for (const auto& feed : selection.video) order.push_back(feed->window_id());
    auto apply = [core = core_, shared = shared_, &library = factory_->library(),
                  selection = std::move(selection)](Completion<Status> done) {
      if (!core->connection) return done(closed_error());
      done(apply_selection(library, *core, *shared, selection));
    };
    if (auto applied = co_await on_signaling_thread<Status>(*factory_, std::move(apply)); !applied) {
      co_return applied.error();
    }
    auto sdp = co_await offer(ice_restart);
    if (!sdp) co_return sdp.error();
    auto read_mids = [core = core_](Completion<Result<std::vector<MediaTrack>>> done) {
      if (!core->connection) return done(closed_error());
      done(sent_tracks(*core));
    };
    auto tracks = co_await on_signaling_thread<Result<std::vector<MediaTrack>>>(*factory_, std::move(read_mids));
    if (!tracks) co_return tracks.error();
    // Video tracks in the selection's order (the capture list's), the audio last.
    auto position = [&order](const MediaTrack& track) {
      if (!track.window_id) return order.size();
      return static_cast<std::size_t>(std::find(order.begin(), order.end(), *track.window_id) - order.begin());
    };
    std::stable_sort(tracks->begin(), tracks->end(),
                     [&](const MediaTrack& a, const MediaTrack& b) { return position(a) < position(b); });
    co_return MediaOffer{std::move(*sdp), std::move(*tracks)};
  }

  awaitable<Status> add_ice_candidate(IceCandidateInit init) override {
    // An empty candidate is the remote end-of-candidates marker: nothing to add.
    if (init.candidate.empty()) co_return Status{};
    webrtc::SdpParseError parse_error;
    std::unique_ptr<webrtc::IceCandidateInterface> candidate(webrtc::CreateIceCandidate(
        init.sdp_mid.value_or(""), init.sdp_mline_index ? int{*init.sdp_mline_index} : -1,
        init.candidate, &parse_error));
    if (!candidate) co_return sdp_parse_error(parse_error);

    std::string ufrag = init.username_fragment.value_or(candidate->candidate().username());

    if (!candidate->candidate().address().IsUnresolvedIP()) {
      co_return co_await add_resolved_candidate(std::move(candidate), std::move(ufrag));
    }
    // A host name: only a browser's mDNS ".local" name is looked up, in the background, so that
    // neither the caller nor whatever lock it holds waits for the answer.
    const std::string host = candidate->candidate().address().hostname();
    if (!detail::is_mdns_name(host)) {
      kLog.debug("Ignored a remote ICE candidate with the host name {}: only mDNS names are looked up",
                 vantrel::log::debug_quoted(vantrel::log::excerpt(host, 64)));
      co_return Status{};
    }
    auto executor = co_await boost::asio::this_coro::executor;
    vantrel::async::spawn(executor, resolve_then_add(factory_, core_, lookups_, std::move(candidate),
                                                     std::move(ufrag)));
    co_return Status{};
  }

  // Looks the candidate's mDNS name up and adds the candidate with the address found.
  static awaitable<void> resolve_then_add(std::shared_ptr<WebrtcFactory> factory, std::shared_ptr<Core> core, std::shared_ptr<detail::LookupBudget> lookups,
                                          std::unique_ptr<webrtc::IceCandidateInterface> candidate,
                                          std::string ufrag) {
    const std::string host = candidate->candidate().address().hostname();
    std::vector<std::shared_ptr<detail::LookupBudget>> budgets{std::move(lookups), factory->candidate_lookups()};
    auto address = co_await detail::resolve_candidate_host(host, std::move(budgets));
    if (!address) {
      kLog.debug("Dropped a remote ICE candidate: {}", address.error().message());
      co_return;
    }
    cricket::Candidate resolved = candidate->candidate();
    resolved.set_address(rtc::SocketAddress(*address, resolved.address().port()));
    std::unique_ptr<webrtc::IceCandidateInterface> with_address = std::make_unique<webrtc::JsepIceCandidate>(
        candidate->sdp_mid(), candidate->sdp_mline_index(), resolved);
    auto added = co_await add_candidate(*factory, core, std::move(with_address), std::move(ufrag));
    if (!added) kLog.debug("Failed to add a looked-up ICE candidate: {}", added.error().message());
  }

  awaitable<Status> add_resolved_candidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate,
                                           std::string ufrag) {
    co_return co_await add_candidate(*factory_, core_, std::move(candidate), std::move(ufrag));
  }

  static awaitable<Status> add_candidate(WebrtcFactory& factory, std::shared_ptr<Core> core,
                                         std::unique_ptr<webrtc::IceCandidateInterface> candidate,
                                         std::string ufrag) {
    auto work = [core = std::move(core), candidate = std::move(candidate),
                 ufrag = std::move(ufrag)](Completion<Status> done) mutable {
      if (!core->connection) return done(closed_error());
      // The library accepts a candidate of an earlier ICE generation and would pair it with
      // the current credentials: such candidates are dropped here.
      if (!ufrag.empty()) {
        const auto current = remote_ufrag(*core->connection, *candidate);
        if (current && *current != ufrag) {
          kLog.debug(
              "Dropped a remote ICE candidate of an older ICE generation "
              "(usernameFragment {}, current {})",
              ufrag, *current);
          return done(Status{});
        }
      }
      core->connection->AddIceCandidate(std::move(candidate), [done](webrtc::RTCError error) {
        if (!error.ok()) return done(library_error(error));
        done(Status{});
      });
    };
    co_return co_await on_signaling_thread<Status>(factory, std::move(work));
  }

  Status send(std::span<const Bytes> messages) override {
    if (!shared_->channel_created.load()) return Error("Data channel not created");
    std::uint64_t bytes = 0;
    for (const Bytes& message : messages) {
      if (!message) return Error("No message to send");
      bytes += message->size();
    }
    if (!shared_->channel_open.load()) {
      return Error(fmt::format("Data channel is not open (state: {})",
                               webrtc::DataChannelInterface::DataStateString(shared_->channel_state.load())));
    }
    // Reserve the bytes against the cap, so that two senders cannot both pass it. The library
    // closes a channel whose queue passes 16 MB; a client that does not keep up gets refused
    // sends instead, and the host's memory stays bounded.
    const std::uint64_t limit = factory_->options().max_buffered_amount;
    const std::uint64_t delivered = link_status().delivered_bytes;
    std::uint64_t submitted = shared_->submitted_bytes.load();
    for (;;) {
      const std::uint64_t backlog = submitted > delivered ? submitted - delivered : 0;
      if (backlog > 0 && backlog + bytes > limit) {
        return Error(fmt::format("Data channel send buffer is full ({} bytes buffered, limit {} bytes)",
                                 backlog, limit));
      }
      if (shared_->submitted_bytes.compare_exchange_weak(submitted, submitted + bytes)) break;
    }
    std::vector<Bytes> batch(messages.begin(), messages.end());
    factory_->signaling_thread().PostTask([core = core_, shared = shared_, batch = std::move(batch)] {
      for (const Bytes& message : batch) {
        const auto& channel = core->channel;
        if (!channel || !channel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(message->data(), message->size()),
                                                          /*binary=*/true))) {
          if (!shared->refusal_logged.exchange(true)) {
            kLog.debug("Data channel refused a message (state: {})",
                       channel ? webrtc::DataChannelInterface::DataStateString(channel->state()) : "closed");
          }
          break;
        }
        shared->handed_over_bytes.fetch_add(message->size());
      }
      shared->channel_buffered.store(core->channel ? core->channel->buffered_amount() : 0);
    });
    return Status{};
  }

  awaitable<Status> close() override {
    auto work = [core = core_, shared = shared_](Completion<Status> done) {
      if (core->connection) core->connection->Close();
      shared->channel_open.store(false);
      done(Status{});
    };
    co_return co_await on_signaling_thread<Status>(*factory_, std::move(work));
  }

  bool data_channel_open() const override {
    return shared_->channel_created.load() && shared_->channel_open.load();
  }
  IceConnectionState ice_connection_state() const override { return shared_->ice_state.load(); }
  std::string remote_address() const override {
    auto remote = shared_->remote_end.load();
    return remote ? *remote : std::string();
  }
  LinkStatus link_status() const override {
    LinkStatus status;
    status.submitted_bytes = shared_->submitted_bytes.load();
    if (auto link = shared_->link.load()) {
      status.delivered_bytes = link->delivered_bytes.load(std::memory_order_acquire);
      status.rtt = std::chrono::microseconds(link->rtt_us.load(std::memory_order_relaxed));
      status.retransmitted_bytes = link->retransmitted_bytes.load(std::memory_order_relaxed);
      status.delivered_at = std::chrono::steady_clock::time_point(
          std::chrono::nanoseconds(link->delivered_at_ns.load(std::memory_order_relaxed)));
      status.acknowledged = true;
    } else {
      const std::uint64_t handed_over = shared_->handed_over_bytes.load();
      status.delivered_bytes = handed_over - std::min(handed_over, shared_->channel_buffered.load());
    }
    return status;
  }
  vantrel::async::Channel<PeerEvent>& events() override { return shared_->events; }

 private:
  static Error sdp_parse_error(const webrtc::SdpParseError& error) {
    if (error.line.empty()) return Error(error.description);
    return Error(fmt::format("{} (line: {})", error.description, error.line));
  }

  awaitable<Result<std::string>> offer(bool ice_restart) {
    auto work = [core = core_, ice_restart](Completion<Result<std::string>> done) {
      if (!core->connection) return done(closed_error());
      webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
      if (ice_restart) {
        options.ice_restart = true;
        options.voice_activity_detection = false;
      }
      core->connection->CreateOffer(
          rtc::make_ref_counted<CreateOfferObserver>(core, std::move(done), ice_restart).get(),
          options);
    };
    co_return co_await on_signaling_thread<Result<std::string>>(*factory_, std::move(work));
  }

  std::shared_ptr<WebrtcFactory> factory_;
  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<Core> core_;
  // Name lookups of this connection's remote candidates in flight.
  std::shared_ptr<detail::LookupBudget> lookups_ =
      std::make_shared<detail::LookupBudget>(detail::kLookupsPerConnection);
};

}  // namespace

awaitable<Result<std::shared_ptr<PeerConnection>>> PeerConnection::with_ice_config(
    std::shared_ptr<PeerConnectionFactory> factory, const IceConfig& ice_config) {
  auto webrtc_factory = std::dynamic_pointer_cast<WebrtcFactory>(factory);
  if (!webrtc_factory) co_return Error("No WebRTC peer connection factory");

  webrtc::PeerConnectionInterface::RTCConfiguration configuration;
  configuration.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  // The host's own load must not cost the clients' pictures: with CPU adaptation the encoders
  // step the frame rate down to 2 fps whenever the machine is busy for a moment.
  configuration.set_cpu_adaptation(false);
  for (const auto& entry : ice_config.ice_servers) {
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls = entry.urls;
    // The library knows one credential type, the password.
    server.username = entry.username.value_or("");
    server.password = entry.credential.value_or("");
    configuration.servers.push_back(std::move(server));
  }
  if (configuration.servers.empty()) co_return Error("No ICE servers configured");
  kLog.info("Configuring {} ICE server(s)", configuration.servers.size());

  auto shared = std::make_shared<SharedState>(co_await asio::this_coro::executor);
  auto core = std::make_shared<Core>();
  core->connection_observer = std::make_unique<ConnectionObserver>(shared);

  // The task holds the library's factory by reference only: this coroutine keeps it alive, and
  // no task on a library thread may hold the last reference to it.
  auto create = [core, configuration = std::move(configuration),
                 &library = webrtc_factory->library()](Completion<Status> done) {
    webrtc::PeerConnectionDependencies dependencies(core->connection_observer.get());
    auto result = library.CreatePeerConnectionOrError(configuration, std::move(dependencies));
    if (!result.ok()) {
      core->connection_observer.reset();
      return done(library_error(result.error()));
    }
    core->connection = result.MoveValue();
    // The link estimate starts here and probes upwards from it (the library's 300 kbit/s takes
    // seconds to reach a usable picture).
    webrtc::BitrateSettings bitrate;
    bitrate.start_bitrate_bps = kStartBitrateBps;
    if (auto set = core->connection->SetBitrate(bitrate); !set.ok()) {
      kLog.warn("Failed to set the start bitrate: {}", library_error(set).message());
    }
    done(Status{});
  };
  Status created = co_await on_signaling_thread<Status>(*webrtc_factory, std::move(create));
  if (!created) co_return created.error();
  co_return std::shared_ptr<PeerConnection>(
      std::make_shared<WebrtcPeerConnection>(webrtc_factory, shared, core));
}

}  // namespace vantrel_host::network
