/*
 * Helpers for the benchmarks: CPU time comes from getrusage, memory from /proc/self/status, and
 * the peak is reset through /proc/self/clear_refs. BenchDesktop opens one test window, and
 * BenchStream builds a streaming manager that captures only that window. connect_client takes a
 * WatchingClient through a fixed order against that manager: add_peer, create_offer, fetch the
 * connection, gather candidates, answer, set_remote_answer, then wait for the data channel.
 */
#include "bench_support.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "vantrel/core/log_setup.hpp"

namespace vantrel_bench {
namespace {

using namespace std::chrono_literals;

// A "Name:   value kB" line of /proc/self/status, in bytes.
std::size_t status_kilobytes(std::string_view name) {
  // A missing file or field yields 0. For example, "VmRSS:   2048 kB" gives stoull("   2048 kB") =
  // 2048, which skips leading blanks and stops at the space, so the result is 2048 * 1024 =
  // 2097152 bytes.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Requiring ':' right after the name keeps "VmRSS" from matching a longer field name that
    // merely starts with it.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1)) * 1024;
    }
  }
  return 0;
}

}  // namespace

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // tv_usec is in microseconds, so 1 s and 500000 us give 1.5.
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::size_t resident_bytes() { return status_kilobytes("VmRSS"); }
std::size_t peak_resident_bytes() { return status_kilobytes("VmHWM"); }

void reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  // On Linux, writing 5 to clear_refs sets VmHWM back to the current resident set.
  clear << "5";
}

void summary(std::string_view line) {
  fmt::print("SUMMARY {}\n", line);
  // The flush keeps SUMMARY lines in order with other output when stdout is a pipe.
  std::fflush(stdout);
}

void log_warnings(std::string_view more_directives) {
  // The defaults come first, and the caller's directives are appended after them.
  const std::string directives = fmt::format("warn,webrtc=off,{}", more_directives);
  vantrel::log::install({vantrel::log::Filter::parse(directives), {vantrel::log::make_console_sink(false)}});
}

BenchDesktop::BenchDesktop(unsigned width, unsigned height, std::string screen, unsigned animate_fps)
    : desktop(vantrel_test::X11Desktop::Options{.screen = std::move(screen), .window_manager = true}) {
  vantrel_test::TestWindowOptions options;
  options.title = "Mixer";
  options.width = width;
  options.height = height;
  options.x = 0;
  options.y = 0;
  options.seed = 7;
  options.animate_fps = animate_fps;
  window = desktop.open_window(options);
}

BenchStream::BenchStream(vantrel::async::Runtime& runtime_, const std::string& display, std::uint64_t window_id,
                         vantrel_host::streaming::StreamingConfig config)
    : runtime(runtime_) {
  config.window_ids = {window_id};
  // Host candidates only: nothing leaves the loopback interface.
  config.ice_config = {{vantrel_shared::ice::IceServer::stun("stun:127.0.0.1:9")}};
  config.enable_audio = false;
  auto factory = vantrel_host::network::PeerConnectionFactory::create();
  if (!factory) throw std::runtime_error("peer connection factory: " + factory.error().message());
  manager = vantrel_host::streaming::StreamingManager::create(
      config, vantrel_host::streaming::StreamingDependencies{
                  runtime.executor(), std::move(*factory),
                  std::make_shared<vantrel_host::platform::x11::X11WindowSource>(display),
                  {},
                  std::make_shared<vantrel::async::RealClock>()});
}

BenchStream::~BenchStream() {
  // Blocks on the runtime for each step in turn: shutdown first, then stop_tasks.
  run(runtime, manager->shutdown());
  run(runtime, manager->stop_tasks());
}

WatchingClient::Received WatchingClient::received(std::uint64_t window_id) {
  auto stats = peer.stats();
  const auto& windows = stats["windows"];
  const std::string key = std::to_string(window_id);
  // Until the client reports the window, both counts are zero; a missing "bytes" field also reads
  // as 0.
  if (!windows.contains(key)) return {};
  return {windows[key]["count"].get<std::uint64_t>(), windows[key].value("bytes", std::uint64_t{0})};
}

std::unique_ptr<WatchingClient> connect_client(BenchStream& stream) {
  auto client = std::make_unique<WatchingClient>();
  // The client starts watching frames into its own temp directory before the host creates any
  // offer.
  client->peer.request({{"cmd", "watch_frames"}, {"dir", client->frames_dir.path().string()}});
  client->id = vantrel_shared::types::Uuid::random();
  auto& manager = *stream.manager;
  if (auto added = run(stream.runtime, manager.add_peer(client->id)); !added) {
    throw std::runtime_error("add_peer: " + added.error().message());
  }
  auto offer = run(stream.runtime, manager.create_offer(client->id));
  if (!offer) throw std::runtime_error("create_offer: " + offer.error().message());
  client->connection = run(stream.runtime, manager.peer(client->id));

  std::vector<std::string> candidates;
  const bool gathered = vantrel_test::eventually([&] {
    while (client->connection->events().try_receive([&](vantrel::async::error_code, vantrel_host::network::PeerEvent event) {
      if (auto* c = std::get_if<vantrel_host::network::peer_event::IceCandidate>(&event)) candidates.push_back(c->json);
    })) {
    }
    for (const auto& c : candidates) {
      if (c.find(" 127.0.0.1 ") != std::string::npos && c.find(" udp ") != std::string::npos) return true;
    }
    return false;
  });
  if (!gathered) throw std::runtime_error("the host gathered no loopback candidate");
  auto answer = client->peer.answer(*offer, candidates);
  if (auto set = run(stream.runtime, manager.set_remote_answer(client->id, answer)); !set) {
    throw std::runtime_error("set_remote_answer: " + set.error().message());
  }
  // Waits up to 30 s. The returned client holds the connection, which the caller later removes
  // through remove_peer.
  if (!vantrel_test::eventually([&] { return client->connection->data_channel_open(); }, 30s)) {
    throw std::runtime_error("the data channel did not open");
  }
  return client;
}

}  // namespace vantrel_bench
