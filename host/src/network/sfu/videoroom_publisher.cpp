/*
 * Sets up and drives the host's VideoRoom. `open` connects a `JanusClient`, attaches the videoroom
 * plugin, creates a room from fresh random access values and joins it as publisher. It then spawns
 * `forward_candidates`, which trickles the `PeerConnection`'s local candidates to Janus. `publish`
 * sends the offer as "publish" the first time and as "configure" afterwards, then applies the
 * SFU's answer. `close` destroys the room, closes the connection's event queue so the candidate
 * task ends, waits for `tasks_` to go idle, and only then closes Janus and the connection.
 */
#include "network/sfu/videoroom_publisher.hpp"

#include <openssl/rand.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include "vantrel/core/log.hpp"

namespace vantrel_host::network::sfu {
namespace {

namespace asio = boost::asio;
using vantrel::Error;
using vantrel::Result;
using vantrel::Status;
using vantrel::async::awaitable;
using json = nlohmann::json;
const vantrel::log::Logger kLog{"vantrel_host::network::sfu"};
// This goes into the room's "fir_freq".
constexpr int kKeyFrameSeconds = 10;

// Throws rather than return bytes whose generation failed.
template <std::size_t N>
std::array<unsigned char, N> random_bytes() {
  std::array<unsigned char, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system's random generator failed");
  }
  return bytes;
}

std::string random_hex() {
  std::string text;
  // Each byte becomes two lowercase hex digits, so 16 bytes give 32 characters.
  for (const unsigned char byte : random_bytes<16>()) text += fmt::format("{:02x}", byte);
  return text;
}

// A random id in [1, 2^53).
std::uint64_t random_id() {
  std::uint64_t value = 0;
  // The 8 bytes are assembled big-endian and the mask keeps the low 53 bits. Zero maps to 1, so
  // the room and the feed are never 0; `close` reads room 0 as "no room".
  for (const unsigned char byte : random_bytes<8>()) value = (value << 8) | byte;
  value &= (std::uint64_t{1} << 53) - 1;
  return value == 0 ? 1 : value;
}

// The preferred codec comes first, then the others of Vp9, Vp8 and H264 in that order,
// comma-separated and lowercased.
std::string codec_list(VideoCodec preferred) {
  std::string list{name(preferred)};
  for (const VideoCodec codec : {VideoCodec::Vp9, VideoCodec::Vp8, VideoCodec::H264}) {
    if (codec != preferred) list += fmt::format(",{}", name(codec));
  }
  for (auto& c : list) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return list;
}

// Sends the connection's gathered candidates to Janus until its event queue closes.
awaitable<void> forward_candidates(std::shared_ptr<JanusClient> janus, std::shared_ptr<PeerConnection> connection,
                                   std::uint64_t handle, std::shared_ptr<vantrel::async::AsyncMutex> gate,
                                   vantrel::async::TaskCounter::Token) {
  for (;;) {
    // A receive error, such as the queue being closed by `close`, ends the task.
    auto [ec, event] = co_await connection->events().async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (const auto* state = std::get_if<peer_event::ConnectionStateChanged>(&event)) {
      kLog.info("SFU publisher connection state: {}", name(state->state));
      continue;
    }
    const auto* gathered = std::get_if<peer_event::IceCandidate>(&event);
    if (gathered == nullptr) continue;
    auto candidate = json::parse(gathered->json, nullptr, false);
    if (candidate.is_discarded()) continue;
    // `publish` holds the gate across its whole offer/answer exchange, so this waits until the
    // offer has gone out.
    auto guard = co_await gate->lock();
    // Candidates are dropped while Janus is down, but the queue is still drained until it closes.
    if (!janus->alive()) continue;
    if (auto sent = co_await janus->trickle(handle, std::move(candidate)); !sent) {
      kLog.debug("Failed to send a candidate to the SFU: {}", sent.error().message());
    }
  }
}

}  // namespace

RoomAccess random_room_access() {
  // The fields follow `RoomAccess`'s order: room, feed, pin, secret.
  return RoomAccess{random_id(), random_id(), random_hex(), random_hex()};
}

json create_room_request(const RoomAccess& access, const std::string& admin_key, VideoCodec preferred) {
  json request{{"request", "create"},
               {"room", access.room},
               {"description", "Vantrel session"},
               {"secret", access.secret},
               {"pin", access.pin},
               {"is_private", true},
               {"permanent", false},
               {"publishers", 1},
               {"audiocodec", "opus"},
               {"videocodec", codec_list(preferred)},
               {"notify_joining", false},
               // A subscriber whose first key frame was lost (it came before its connection was
               // up) gets another within this many seconds, even from a still window.
               {"fir_freq", kKeyFrameSeconds}};
  if (!admin_key.empty()) request["admin_key"] = admin_key;
  return request;
}

json track_descriptions(const std::vector<MediaTrack>& tracks) {
  json descriptions = json::array();
  for (const auto& track : tracks) {
    // A track without a window id is labelled "audio".
    const std::string text = track.window_id ? fmt::format("window {}", *track.window_id) : std::string("audio");
    descriptions.push_back({{"mid", track.mid}, {"description", text}});
  }
  return descriptions;
}

awaitable<Result<std::unique_ptr<VideoRoomPublisher>>> VideoRoomPublisher::open(
    std::string url, std::string admin_key, VideoCodec preferred, std::shared_ptr<PeerConnection> connection) {
  std::unique_ptr<VideoRoomPublisher> publisher(new VideoRoomPublisher());
  // The connection is stored first, so the `fail` lambda's `close` below closes it too.
  publisher->connection_ = std::move(connection);
  auto janus = co_await JanusClient::connect(url);
  if (!janus) co_return janus.error().context("Could not connect to the SFU");
  publisher->janus_ = std::move(*janus);
  auto& client = *publisher->janus_;
  // `close` cleans up only what exists. After a failed attach, `handle_` and the room are still 0,
  // so no "destroy" is sent.
  auto fail = [&](Error error) -> awaitable<Result<std::unique_ptr<VideoRoomPublisher>>> {
    co_await publisher->close();
    co_return error;
  };

  auto handle = co_await client.attach(std::string("janus.plugin.videoroom"));
  if (!handle) co_return co_await fail(handle.error().context("Could not attach to the SFU's VideoRoom"));
  publisher->handle_ = *handle;

  // Set before "create", so if "create" fails, `close` still tries to destroy this room id.
  publisher->access_ = random_room_access();
  const auto& access = publisher->access_;
  // "create" is not in the later-answered list, so its direct reply completes it. For "join"
  // below, the ack is skipped.
  auto created = co_await client.message(*handle, create_room_request(access, admin_key, preferred));
  if (!created) co_return co_await fail(created.error().context("Could not create the SFU room"));

  json join = {{"request", "join"}, {"ptype", "publisher"}, {"room", access.room},
               {"pin", access.pin},   {"id", access.feed},    {"display", "Vantrel host"}};
  auto joined = co_await client.message(*handle, std::move(join));
  if (!joined) co_return co_await fail(joined.error().context("Could not join the SFU room"));

  // On this strand, like every other use of the Janus client.
  asio::co_spawn(co_await asio::this_coro::executor,
                 forward_candidates(publisher->janus_, publisher->connection_, publisher->handle_,
                                    publisher->offer_gate_, vantrel::async::TaskCounter::start(publisher->tasks_)),
                 [](std::exception_ptr error) {
                   if (error) vantrel::async::report_task_exception(error);
                 });
  kLog.info("Created SFU room {}", access.room);
  co_return publisher;
}

VideoRoomPublisher::~VideoRoomPublisher() = default;

awaitable<Status> VideoRoomPublisher::publish(MediaSelection selection) {
  // Fails at once, without touching the connection.
  if (!alive()) co_return Error("SFU connection lost: " + failure());
  // The gate is held through offer creation, the Janus exchange and setting the answer, so no
  // candidate is trickled in between.
  auto guard = co_await offer_gate_->lock();
  auto offer = co_await connection_->offer_media(std::move(selection));
  if (!offer) co_return offer.error();
  // The first call publishes; later calls renegotiate over the same handle with "configure".
  json body{{"request", published_ ? "configure" : "publish"}, {"descriptions", track_descriptions(offer->tracks)}};
  json jsep = {{"type", "offer"}, {"sdp", offer->sdp}};
  auto reply = co_await janus_->message(handle_, std::move(body), std::move(jsep));
  if (!reply) co_return reply.error().context("The SFU refused the offer");
  // The reply must carry a JSEP of type "answer", or the offer counts as unanswered.
  if (!reply->jsep || reply->jsep->value("type", std::string()) != "answer") {
    co_return Error("The SFU sent no answer to the offer");
  }
  if (auto set = co_await connection_->set_remote_answer(reply->jsep->value("sdp", std::string())); !set) {
    co_return set.error().context("The SFU's answer was not accepted");
  }
  std::size_t videos = 0;
  for (const auto& track : offer->tracks) videos += track.kind == "video" ? 1 : 0;
  kLog.info("{} {} window(s) to the SFU", published_ ? "Republished" : "Published", videos);
  // Set only after the answer was accepted, so a failed first publish is retried as "publish".
  published_ = true;
  co_return Status{};
}

awaitable<void> VideoRoomPublisher::close() {
  // Runs once, whether reached from `open`'s failure paths or called directly.
  if (closed_) co_return;
  closed_ = true;
  // "destroy" needs the room's secret, and is sent only while Janus is alive and a handle and room
  // exist.
  if (janus_ && janus_->alive() && handle_ != 0 && access_.room != 0) {
    json destroy = {{"request", "destroy"}, {"room", access_.room}, {"secret", access_.secret}};
    auto destroyed = co_await janus_->message(handle_, std::move(destroy));
    if (destroyed) {
      kLog.info("Destroyed SFU room {}", access_.room);
    } else {
      kLog.debug("SFU room not destroyed: {}", destroyed.error().message());
    }
  }
  // Closing the event queue ends `forward_candidates`'s receive, which lets `wait_idle` finish.
  if (connection_) connection_->events().close();
  co_await tasks_->wait_idle();
  // Janus is closed only after the candidate task is idle, so no trickle is still running.
  if (janus_) co_await janus_->close();
  if (connection_) co_await connection_->close();
}

}  // namespace vantrel_host::network::sfu
