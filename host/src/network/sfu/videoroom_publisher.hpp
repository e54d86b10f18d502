// The host's side of a Janus VideoRoom: a private room made for one host session, and the host as
// its only publisher. The room has a random id, a random secret (which edits, kicks and destroys)
// and a random pin (which viewers need to subscribe); it allows one publisher, so once the host
// publishes, nobody else can. The host's PeerConnection carries one video track per selected
// window and the audio; a new selection is published again over the same connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "network/peer/peer_connection.hpp"
#include "network/sfu/janus_client.hpp"
#include "vantrel/core/async.hpp"
#include "vantrel/core/result.hpp"

namespace vantrel_host::network::sfu {

// What identifies the room and what it takes to use it.
struct RoomAccess {
  std::uint64_t room = 0;  // below 2^53, so that a browser reads it exactly
  std::uint64_t feed = 0;  // the host's publisher id, below 2^53 too
  std::string pin;         // lets a viewer join (and subscribe)
  std::string secret;      // lets the host edit, kick and destroy
};

// Fresh random values from the system's cryptographic generator: pin and secret are 32 hex
// digits (128 bits) each.
RoomAccess random_room_access();

// The VideoRoom "create" request for the room: private, temporary, one publisher, Opus and the
// video codecs with `preferred` first, a key frame asked of the host every 10 s. `admin_key` is
// left out when empty.
nlohmann::json create_room_request(const RoomAccess& access, const std::string& admin_key, VideoCodec preferred);

// The "descriptions" of a publish or configure request: which window each video mid shows.
nlohmann::json track_descriptions(const std::vector<MediaTrack>& tracks);

class VideoRoomPublisher {
 public:
  // Connects to Janus, creates the room and joins it as its publisher. Use the publisher from
  // the strand of the calling coroutine only.
  static vantrel::async::awaitable<vantrel::Result<std::unique_ptr<VideoRoomPublisher>>> open(
      std::string url, std::string admin_key, VideoCodec preferred, std::shared_ptr<PeerConnection> connection);
  ~VideoRoomPublisher();

  // Sends exactly the selection's tracks: the first call publishes, later ones renegotiate.
  vantrel::async::awaitable<vantrel::Status> publish(MediaSelection selection);
  // Destroys the room (which ends every subscription), the Janus session and the connection.
  vantrel::async::awaitable<void> close();

  const RoomAccess& access() const { return access_; }
  bool alive() const { return janus_ && janus_->alive(); }
  std::string failure() const { return janus_ ? janus_->failure() : std::string("not connected"); }

 private:
  VideoRoomPublisher() = default;
  std::shared_ptr<JanusClient> janus_;
  std::shared_ptr<PeerConnection> connection_;
  std::uint64_t handle_ = 0;
  RoomAccess access_;
  bool published_ = false;
  bool closed_ = false;
  // Held while an offer goes to Janus, so that no candidate overtakes it.
  std::shared_ptr<vantrel::async::AsyncMutex> offer_gate_ = std::make_shared<vantrel::async::AsyncMutex>();
  std::shared_ptr<vantrel::async::TaskCounter> tasks_ = std::make_shared<vantrel::async::TaskCounter>();
};

}  // namespace vantrel_host::network::sfu
