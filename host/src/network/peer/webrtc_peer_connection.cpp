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

#include <atomic>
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
#include "network/peer/peer_events.hpp"
#include "network/peer/webrtc_factory.hpp"
#include "p2p/base/port.h"
#include "pc/session_description.h"
#include "rtc_base/copy_on_write_buffer.h"

namespace vantrel_host::network {

namespace {

namespace asio = vantrel::async::asio;
using detail::Completion;
using detail::kLog;
using detail::WebrtcFactory;

constexpr const char* kChannelLabel = "frames";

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

// What the library's callbacks share with the owner: the event queue and two states the owner
// reads without a hop to the signaling thread.
struct SharedState {
  explicit SharedState(const vantrel::async::Executor& executor)
      : events(executor, kPeerEventQueueCapacity) {}
  detail::EventQueue events;
  std::atomic<bool> channel_created{false};
  std::atomic<bool> channel_open{false};
  std::atomic<IceConnectionState> ice_state{IceConnectionState::New};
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
    detail::report_selected_pair(pair_end(event.selected_candidate_pair.local_candidate()),
                                 pair_end(event.selected_candidate_pair.remote_candidate()));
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
  ChannelObserver(std::shared_ptr<SharedState> shared, webrtc::DataChannelInterface* channel)
      : shared_(std::move(shared)), channel_(channel) {}

  void OnStateChange() override {
    const auto state = channel_->state();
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
};

// The library objects of one connection. Touched only on the signaling thread.
struct Core {
  std::unique_ptr<ConnectionObserver> connection_observer;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
  std::unique_ptr<ChannelObserver> channel_observer;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;

  // Unregister observers, close the channel and the connection, drop them.
  void shut_down() {
    if (channel) {
      channel->UnregisterObserver();
      channel->Close();
    }
    if (connection) connection->Close();
    channel = nullptr;
    connection = nullptr;
    channel_observer.reset();
    connection_observer.reset();
  }
};

Error closed_error() { return Error("Peer connection is closed"); }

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
    auto work = [core = core_, shared = shared_](Completion<Status> done) {
      if (!core->connection) return done(closed_error());
      if (core->channel) return done(Error("Data channel already created"));
      webrtc::DataChannelInit init;  // ordered, reliable, negotiated in-band
      auto created = core->connection->CreateDataChannelOrError(kChannelLabel, &init);
      if (!created.ok()) return done(library_error(created.error()));
      core->channel = created.MoveValue();
      core->channel_observer = std::make_unique<ChannelObserver>(shared, core->channel.get());
      core->channel->RegisterObserver(core->channel_observer.get());
      shared->channel_created.store(true);
      done(Status{});
    };
    co_return co_await on_signaling_thread<Status>(*factory_, std::move(work));
  }

  awaitable<Result<std::string>> create_offer() override { return offer(false); }
  awaitable<Result<std::string>> create_offer_with_ice_restart() override { return offer(true); }

  awaitable<Status> set_remote_answer(std::string sdp) override {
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

  Status send_data(const Bytes& message) override {
    if (!shared_->channel_created.load()) return Error("Data channel not created");
    if (!message) return Error("No message to send");
    const std::size_t limit = factory_->options().max_buffered_amount;
    Status result;
    // Check and send in one hop, so that two senders cannot both pass the check.
    factory_->signaling_thread().BlockingCall([&] {
      const auto& channel = core_->channel;
      if (!channel) {
        result = closed_error();
        return;
      }
      const auto state = channel->state();
      if (state != webrtc::DataChannelInterface::kOpen) {
        result = Error(fmt::format("Data channel is not open (state: {})",
                                   webrtc::DataChannelInterface::DataStateString(state)));
        return;
      }
      // The library closes a channel whose queue passes 16 MB; a client that does not keep up
      // gets failed sends instead, and the host's memory stays bounded.
      const std::uint64_t buffered = channel->buffered_amount();
      if (buffered > 0 && buffered + message->size() > limit) {
        result = Error(
            fmt::format("Data channel send buffer is full ({} bytes buffered, limit {} bytes)",
                        buffered, limit));
        return;
      }
      webrtc::DataBuffer buffer(rtc::CopyOnWriteBuffer(message->data(), message->size()),
                                /*binary=*/true);
      if (!channel->Send(buffer)) {
        result =
            Error(fmt::format("Data channel refused the message (state: {})",
                              webrtc::DataChannelInterface::DataStateString(channel->state())));
      }
    });
    return result;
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
  std::uint64_t buffered_amount() const override {
    if (!shared_->channel_created.load()) return 0;
    return factory_->signaling_thread().BlockingCall(
        [&]() -> std::uint64_t { return core_->channel ? core_->channel->buffered_amount() : 0; });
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
    done(Status{});
  };
  Status created = co_await on_signaling_thread<Status>(*webrtc_factory, std::move(create));
  if (!created) co_return created.error();
  co_return std::shared_ptr<PeerConnection>(
      std::make_shared<WebrtcPeerConnection>(webrtc_factory, shared, core));
}

}  // namespace vantrel_host::network
