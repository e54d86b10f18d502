// Fan-out through an SFU: the host publishes its windows and audio once to a Janus VideoRoom of
// its own, which forwards them to every viewer. One task keeps the publication going for the
// whole session: it creates the room and publishes, publishes again whenever the capture list
// changes, and when Janus goes away it retries (1 s, doubling up to 30 s) with a new room. The
// direct connections to clients are not touched.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "network/peer/peer_connection.hpp"
#include "streaming/streaming_manager.hpp"
#include "vantrel/core/async.hpp"

namespace vantrel_host::streaming {

struct SfuSettings {
  std::string url;        // the Janus WebSocket API, "ws://127.0.0.1:8188/"
  std::string admin_key;  // the VideoRoom's admin key, which room creation needs; may be empty
  // Where the room's subscription details (URL, room, pin, feed) are written as JSON, mode 0600,
  // while the room exists: for local viewers and tests until the signaling server hands them out.
  std::optional<std::filesystem::path> room_file;
};

class SfuFanout : public std::enable_shared_from_this<SfuFanout> {
 public:
  static std::shared_ptr<SfuFanout> start(vantrel::async::Executor executor, SfuSettings settings,
                                          std::shared_ptr<StreamingManager> manager,
                                          std::shared_ptr<network::PeerConnectionFactory> factory,
                                          network::IceConfig ice_config, network::VideoCodec codec);
  // Ends the publication: the room is destroyed and the task has ended on return.
  vantrel::async::awaitable<void> stop();

 private:
  SfuFanout(SfuSettings settings, std::shared_ptr<StreamingManager> manager,
            std::shared_ptr<network::PeerConnectionFactory> factory, network::IceConfig ice_config,
            network::VideoCodec codec);
  vantrel::async::awaitable<void> run(vantrel::async::TaskCounter::Token token);
  // One room from creation to loss or stop; the error says why it ended.
  vantrel::async::awaitable<vantrel::Status> publish_once();
  // Waits `delay` or until stop() is called.
  vantrel::async::awaitable<void> pause(std::chrono::milliseconds delay);

  SfuSettings settings_;
  std::shared_ptr<StreamingManager> manager_;
  std::shared_ptr<network::PeerConnectionFactory> factory_;
  network::IceConfig ice_config_;
  network::VideoCodec codec_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<vantrel::async::TaskCounter> tasks_ = std::make_shared<vantrel::async::TaskCounter>();
};

// Writes the room's subscription details as {"feed","pin","room","url"} into `path` (mode 0600,
// replaced whole).
vantrel::Status write_room_file(const std::filesystem::path& path, const std::string& url, std::uint64_t room,
                                const std::string& pin, std::uint64_t feed);

}  // namespace vantrel_host::streaming
