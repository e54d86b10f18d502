// Host memory across media clients that come and go: a real streaming manager captures a moving
// 640x400 window at 30 fps; batch after batch, N aiortc clients connect, switch to media mode
// (each costs the host a video encoder for the window), receive for a few seconds and leave.
//
// What a client's media mode took must be given back when it leaves: the figure is this
// process's resident set a moment after each batch left, against the first batch's. The goal is
// the last within 25 % of the first. Like the host, the bench lets the allocator keep one arena
// per core.
//
// Run: build/bench/vantrel_media_clients_memory_bench [--batches 25] [--clients 8] [--seconds 3]
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "vantrel/core/free_memory.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel_bench::megabytes;

constexpr unsigned kWidth = 640;
constexpr unsigned kHeight = 400;

double resident_mb() { return megabytes(static_cast<double>(vantrel_bench::resident_bytes())); }

// Switches the client to media mode the way the session does: the manager's offer, the
// client's answer.
void enter_media_mode(vantrel_bench::BenchStream& stream, vantrel_bench::WatchingClient& client) {
  auto offer = vantrel_bench::run(stream.runtime, stream.manager->set_media_mode(client.id, true, false));
  if (!offer) throw std::runtime_error("set_media_mode: " + offer.error().message());
  const std::string answer = client.peer.answer(offer->sdp, {});
  if (auto set = vantrel_bench::run(stream.runtime, stream.manager->set_remote_answer(client.id, answer)); !set) {
    throw std::runtime_error("set_remote_answer: " + set.error().message());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the host's main does.
  vantrel::limit_allocator_arenas(std::thread::hardware_concurrency());
  int batches = 25, clients = 8;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--batches") == 0) batches = std::max(2, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(0.5, std::atof(argv[i + 1]));
  }
  vantrel_bench::log_warnings();
  try {
    vantrel_bench::BenchDesktop desktop(kWidth, kHeight, "1920x1080x24", 30);
    const std::uint64_t window_id = desktop.window->id();
    vantrel::async::Runtime runtime;
    vantrel_host::streaming::StreamingConfig config;
    auto stream = std::make_unique<vantrel_bench::BenchStream>(runtime, desktop.desktop.display(), window_id, config);
    // One client stays on the data channel throughout, so that capture never stops.
    auto keeper = vantrel_bench::connect_client(*stream);
    if (auto started = vantrel_bench::run(runtime, stream->manager->start_capture_loop()); !started) {
      throw std::runtime_error("start_capture_loop: " + started.error().message());
    }
    std::this_thread::sleep_for(2s);
    const double fresh = resident_mb();
    fmt::print("before any media client: RSS {:.1f} MB\n", fresh);

    std::vector<double> after;
    double peak = 0;
    for (int batch = 1; batch <= batches; ++batch) {
      std::vector<std::unique_ptr<vantrel_bench::WatchingClient>> batch_clients;
      for (int c = 0; c < clients; ++c) {
        batch_clients.push_back(vantrel_bench::connect_client(*stream));
        enter_media_mode(*stream, *batch_clients.back());
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      const double with = resident_mb();
      peak = std::max(peak, with);
      for (auto& client : batch_clients) {
        client->connection.reset();  // the manager's is the last reference, as in the session
        if (auto removed = vantrel_bench::run(runtime, stream->manager->remove_peer(client->id)); !removed) {
          throw std::runtime_error("remove_peer: " + removed.error().message());
        }
      }
      batch_clients.clear();
      std::this_thread::sleep_for(1s);
      after.push_back(resident_mb());
      fmt::print("batch {:2}: RSS with its {} media clients {:.1f} MB, after they left {:.1f} MB\n", batch, clients, with,
                 after.back());
      std::fflush(stdout);
    }
    const double growth = (after.back() - after.front()) / after.front();
    vantrel_bench::summary(fmt::format(
        "host memory across {} batches of {} media clients ({}x{} moving at 30 fps, {:.0f} s each): RSS fresh {:.1f} MB, "
        "after the first batch left {:.1f} MB, after the last {:.1f} MB ({:+.0f} %), largest with clients {:.1f} MB; "
        "goal within 25 % of the first: {}",
        batches, clients, kWidth, kHeight, seconds, fresh, after.front(), after.back(), growth * 100, peak,
        growth <= 0.25 ? "met" : "MISSED"));
    keeper.reset();
    stream.reset();
  } catch (const std::exception& error) {
    fmt::print(stderr, "media_clients_memory_bench: {}\n", error.what());
    return 1;
  }
  return 0;
}
