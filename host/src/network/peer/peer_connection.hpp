// One WebRTC peer connection to one remote client, with its single data channel "frames".
//
// This header is the whole interface: the WebRTC library itself is seen only by the adapter's
// source files in this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/peer/media_feed.hpp"
#include "vantrel/core/async.hpp"
#include "vantrel/core/result.hpp"
#include "vantrel/shared/ice.hpp"

namespace vantrel_host::network {

using vantrel::Error;
using vantrel::Result;
using vantrel::Status;
using vantrel::async::awaitable;
using vantrel_shared::ice::IceConfig;

enum class PeerConnectionState : std::uint8_t {
  Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed
};
enum class IceConnectionState : std::uint8_t {
  Unspecified, New, Checking, Connected, Completed, Disconnected, Failed, Closed
};
std::string_view name(PeerConnectionState state);  // "Connected", ...
std::string_view name(IceConnectionState state);   // "Checking", ...

// A remote ICE candidate in the W3C RTCIceCandidateInit form.
struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};
// Reads {"candidate":..., "sdpMid":..., "sdpMLineIndex":..., "usernameFragment":...}; only
// "candidate" is required. Anything else (a bare string, a wrong type) is an error.
Result<IceCandidateInit> decode_candidate_init(const nlohmann::json& value);

namespace peer_event {
// A gathered local candidate, as RTCIceCandidateInit JSON text.
struct IceCandidate {
  std::string json;
};
struct ConnectionStateChanged {
  PeerConnectionState state;
};
struct IceConnectionStateChanged {
  IceConnectionState state;
};
struct DataChannelOpen {};
// Follows ConnectionStateChanged when the new state is Failed or Closed.
struct ConnectionClosed {};
}  // namespace peer_event

using PeerEvent = std::variant<peer_event::IceCandidate, peer_event::ConnectionStateChanged,
                               peer_event::IceConnectionStateChanged, peer_event::DataChannelOpen,
                               peer_event::ConnectionClosed>;
inline constexpr std::size_t kPeerEventQueueCapacity = 32;

// One immutable binary message, shared by every client it is sent to.
using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// What a connection knows of the data on its way to the client: the bytes of the messages handed
// to `send` and the part of them the client's transport has acknowledged. The difference is
// what is queued on the way: in the data channel, in the transport's send buffer and in flight.
struct LinkStatus {
  std::uint64_t submitted_bytes = 0;
  std::uint64_t delivered_bytes = 0;
  // The transport's latest round-trip sample; zero before the first one.
  std::chrono::microseconds rtt{0};
  // Whether `delivered_bytes` counts the client's acknowledgements. Otherwise it counts what left
  // the data channel's own buffer for the transport (which then may still hold it).
  bool acknowledged = false;

  std::uint64_t backlog() const {
    return submitted_bytes > delivered_bytes ? submitted_bytes - delivered_bytes : 0;
  }
};

// The WebRTC library's threads and factory: one per process, shared by every connection. The
// last owner to let go shuts the library down cleanly.
class PeerConnectionFactory {
 public:
  struct Options {
    // Gather loopback candidates too (the library leaves them out by default). Useful when the
    // host and a client run on one machine, and required on a machine that has only loopback.
    bool allow_loopback = true;
    // A client's backlog (bytes handed to `send` that its transport has not acknowledged) above
    // which `send` refuses to queue more: the last safety net of a client that stops reading.
    std::size_t max_buffered_amount = 2 * 1024 * 1024;
  };

  static Result<std::shared_ptr<PeerConnectionFactory>> create(Options options);
  static Result<std::shared_ptr<PeerConnectionFactory>> create() { return create(Options{}); }
  virtual ~PeerConnectionFactory() = default;
  virtual const Options& options() const = 0;

  // The source of one window's video tracks, shared by every client that gets the window.
  virtual std::shared_ptr<VideoFeed> create_video_feed(std::uint64_t window_id) = 0;
  // The source of the audio tracks, shared by every client.
  virtual std::shared_ptr<AudioFeed> create_audio_feed() = 0;
};

class PeerConnection {
 public:
  // A new connection using the given ICE servers. Errors: "No ICE servers configured" for an
  // empty list, or the library's error for a configuration it rejects.
  static awaitable<Result<std::shared_ptr<PeerConnection>>> with_ice_config(
      std::shared_ptr<PeerConnectionFactory> factory, const IceConfig& ice_config);

  virtual ~PeerConnection() = default;

  // The data channel "frames": ordered, reliable, negotiated in-band.
  virtual awaitable<Status> create_data_channel() = 0;
  // An offer set as the local description; returned at once, before gathering ends.
  virtual awaitable<Result<std::string>> create_offer() = 0;
  virtual awaitable<Result<std::string>> create_offer_with_ice_restart() = 0;
  virtual awaitable<Status> set_remote_answer(std::string sdp) = 0;
  // Media mode: makes the connection send exactly the selected tracks (adding new ones, keeping
  // those it has, stopping the others) and returns the offer that carries the change, set as the
  // local description, with the mid of every track it sends. Answers to it have their Opus
  // parameters set to the selection's audio settings (stereo, bitrate, FEC, no DTX).
  virtual awaitable<Result<MediaOffer>> offer_media(MediaSelection selection) = 0;
  // Candidates of an older ICE generation than the current remote description are dropped
  // (success). A candidate whose address cannot be resolved fails alone.
  virtual awaitable<Status> add_ice_candidate(IceCandidateInit candidate) = 0;
  // Queues binary messages on the data channel, in order, without waiting for the library: they
  // go out in the order of the calls. Fails, queueing none of them, with "Data channel not
  // created" before `create_data_channel`, "Data channel is not open (state: ...)" while the
  // channel is not open, and when they would take the backlog above the factory's cap (unless
  // the backlog is empty). A message the library refuses later (the channel closed meanwhile) is
  // lost with the channel.
  virtual Status send(std::span<const Bytes> messages) = 0;
  Status send_data(const Bytes& message) { return send(std::span<const Bytes>(&message, 1)); }
  virtual awaitable<Status> close() = 0;

  // Read without locking.
  virtual bool data_channel_open() const = 0;
  virtual IceConnectionState ice_connection_state() const = 0;
  // The bytes handed to `send` that the client has not acknowledged yet (`link_status().backlog()`).
  std::uint64_t buffered_amount() const { return link_status().backlog(); }
  virtual LinkStatus link_status() const = 0;

  // Events reported by the library, capacity kPeerEventQueueCapacity. The library's callbacks
  // never wait: an event that finds the queue full is dropped.
  virtual vantrel::async::Channel<PeerEvent>& events() = 0;
};

}  // namespace vantrel_host::network
