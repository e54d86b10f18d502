/*
 * Keeps one SFU publication alive. start() spawns run(), which loops over publish_once() until
 * stop() sets stopping_, and pauses between attempts for a delay that doubles from 1 s up to 30 s.
 * publish_once() opens a peer connection and a VideoRoomPublisher, registers itself with the
 * manager as the fan-out publisher, and then checks the capture list every 250 ms, publishing the
 * manager's selection again whenever the list differs from what was last published. When it
 * leaves, it clears that registration, removes the room file and closes the publisher. stop()
 * waits on the task counter, so it returns only after run() has finished.
 */
#include "streaming/sfu_fanout.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "network/sfu/videoroom_publisher.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host::streaming {
namespace {

namespace asio = boost::asio;
using vantrel::Error;
using vantrel::Status;
using vantrel::async::awaitable;
const vantrel::log::Logger kLog{"vantrel_host::network::sfu"};

// How often the capture list is compared with what was published.
constexpr std::chrono::milliseconds kSelectionPoll{250};
constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr std::chrono::milliseconds kLongestRetry{30000};

}  // namespace

// The JSON goes to a sibling ".tmp" file that is then renamed over `path`, so a reader sees either
// the old file or the whole new one. A leftover temporary is unlinked first because O_EXCL makes
// open() fail when one exists. O_NOFOLLOW refuses a symlink at that name, and mode 0600 can only
// be narrowed by the umask.
Status write_room_file(const std::filesystem::path& path, const std::string& url, std::uint64_t room,
                       const std::string& pin, std::uint64_t feed) {
  const std::string text = nlohmann::json{{"feed", feed}, {"pin", pin}, {"room", room}, {"url", url}}.dump() + "\n";
  const std::filesystem::path temporary = path.string() + ".tmp";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(fmt::format("Cannot write {}: {}", temporary.string(), std::strerror(errno)));
  // A short write counts as a failure and is not retried.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // On either failure the temporary is removed, and a failed rename leaves `path` as it was.
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return Error(fmt::format("Cannot write {}", path.string()));
  }
  return Status{};
}

SfuFanout::SfuFanout(SfuSettings settings, std::shared_ptr<StreamingManager> manager,
                     std::shared_ptr<network::PeerConnectionFactory> factory, network::IceConfig ice_config,
                     network::VideoCodec codec)
    : settings_(std::move(settings)),
      manager_(std::move(manager)),
      factory_(std::move(factory)),
      ice_config_(std::move(ice_config)),
      codec_(codec) {}

std::shared_ptr<SfuFanout> SfuFanout::start(vantrel::async::Executor executor, SfuSettings settings,
                                            std::shared_ptr<StreamingManager> manager,
                                            std::shared_ptr<network::PeerConnectionFactory> factory,
                                            network::IceConfig ice_config, network::VideoCodec codec) {
  std::shared_ptr<SfuFanout> fanout(
      new SfuFanout(std::move(settings), std::move(manager), std::move(factory), std::move(ice_config), codec));
  // The token keeps run() counted in tasks_ until it ends, which is what stop() waits for. The
  // lambda's copy of `fanout` keeps the object alive for as long as the task runs.
  vantrel::async::spawn(executor, [fanout, token = vantrel::async::TaskCounter::start(fanout->tasks_)]() mutable {
    return fanout->run(std::move(token));
  });
  return fanout;
}

awaitable<void> SfuFanout::stop() {
  stopping_ = true;
  co_await tasks_->wait_idle();
}

// Sleeps in slices of at most kSelectionPoll, so stop() is noticed within 250 ms; for example, a
// 1000 ms delay is four 250 ms waits. as_tuple turns timer errors into values, so they don't
// throw.
awaitable<void> SfuFanout::pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + delay;
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(kSelectionPoll, until - std::chrono::steady_clock::now()));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

awaitable<void> SfuFanout::run(vantrel::async::TaskCounter::Token) {
  kLog.info("Publishing to the SFU at {}", settings_.url);
  std::chrono::milliseconds retry = kFirstRetry;
  while (!stopping_) {
    const auto started = std::chrono::steady_clock::now();
    auto ended = co_await publish_once();
    if (stopping_) break;
    // An attempt that lasted over a minute counts as a working room, so the backoff starts again
    // at 1 s instead of going on doubling.
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) retry = kFirstRetry;
    // An attempt can end without an error; the log then says "no reason".
    std::string why = ended ? std::string("no reason") : ended.error().message();
    if (!ended) {
      for (const auto& cause : ended.error().causes()) why += ": " + cause;
    }
    kLog.warn("SFU publishing stopped: {}; retrying in {}ms", why, retry.count());
    co_await pause(retry);
    // Successive delays are 1, 2, 4, 8, 16, 30, 30… seconds.
    retry = std::min(retry * 2, kLongestRetry);
  }
}

awaitable<Status> SfuFanout::publish_once() {
  auto connection = co_await network::PeerConnection::with_ice_config(factory_, ice_config_);
  if (!connection) co_return connection.error();
  auto opened = co_await network::sfu::VideoRoomPublisher::open(settings_.url, settings_.admin_key, codec_, *connection);
  if (!opened) {
    // The connection is closed here because no publisher took it over.
    co_await (*connection)->close();
    co_return opened.error();
  }
  auto publisher = std::move(*opened);
  const auto& access = publisher->access();
  // Before anything is published, the manager counts the publisher as one media client and tells
  // the frame store that an audience joined.
  co_await manager_->set_fanout_publisher(true);
  Status ended;
  std::optional<std::vector<std::uint64_t>> published;
  while (!stopping_ && publisher->alive()) {
    auto windows = co_await manager_->capture_windows();
    // `published` is empty on the first pass, so the first pass always publishes; after that, only
    // a changed capture list triggers a republish. The selection takes its own snapshot of the
    // list.
    if (!published || windows != *published) {
      auto selection = co_await manager_->fanout_selection();
      if (!selection) {
        ended = selection.error();
        break;
      }
      if (auto sent = co_await publisher->publish(std::move(*selection)); !sent) {
        ended = sent.error();
        break;
      }
      // The pin goes out only once the host holds the room's one publisher slot.
      if (!published && settings_.room_file) {
        if (auto written = write_room_file(*settings_.room_file, settings_.url, access.room, access.pin, access.feed);
            !written) {
          kLog.warn("{}", written.error().message());
        }
      }
      published = std::move(windows);
      // Called after each publish. A loop that is already running counts as success, and a failure
      // (such as an empty list) is only logged.
      if (auto started = co_await manager_->start_capture_loop(); !started) {
        kLog.debug("Capture loop not started for the SFU: {}", started.error().message());
      }
    }
    co_await pause(kSelectionPoll);
  }
  // When the loop ended because the publisher died without an error from publishing, the
  // publisher's own failure becomes the result, so run() can log a cause.
  if (ended && !stopping_ && !publisher->alive()) ended = Error(publisher->failure());
  co_await manager_->set_fanout_publisher(false);
  if (settings_.room_file) ::unlink(settings_.room_file->c_str());
  co_await publisher->close();
  co_return ended;
}

}  // namespace vantrel_host::streaming
