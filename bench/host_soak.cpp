// Soak of the real vantrel-host against the real vantrel-signaling on a private desktop and
// sound server: many clients joining and leaving, then many server kills and restarts. Prints the
// host's resident set along the way and how each restart was recovered from.
//
// Phase 1, joins: `--joins` cycles (default 1000) of a client joining the session and leaving
// again; every 100th is a real WebRTC client (aiortc) that waits for its data channel, the
// others join over the WebSocket only (the host still builds a peer connection and an offer for
// each). Phase 2, restarts: `--restarts` cycles (default 100) of SIGKILL to the server, a restart
// on the same port, the host's reconnection (its back-off grows to about 30 s, so this phase
// takes most of the time), and a client joining the new session to show the host serves it.
// The whole run stops after `--max-minutes` (default 75) and reports what it did.
//
// Run (it starts Xvfb, PulseAudio and the two programs itself; loopback only):
//   unshare --net --pid --fork --mount-proc -- bash -c 'ip link set lo up && build/bench/vantrel_host_soak'
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "host_agent.hpp"
#include "json_line_peer.hpp"
#include "process.hpp"
#include "pulse_server.hpp"
#include "signaling_server.hpp"
#include "ws_test_client.hpp"
#include "x11_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int joins = 1000;
  int restarts = 100;
  double max_minutes = 75;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--joins") options.joins = std::stoi(argv[i + 1]);
    if (name == "--restarts") options.restarts = std::stoi(argv[i + 1]);
    if (name == "--max-minutes") options.max_minutes = std::stod(argv[i + 1]);
  }
  return options;
}

// VmRSS of a process in MiB.
double rss_mib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The last session id the host logged, first registration or reconnection.
std::string current_session(const std::string& log) {
  static const std::regex pattern("(?:Session created|Reconnected to signaling server with session): ([0-9a-f-]{36})");
  std::string id;
  for (std::sregex_iterator it(log.begin(), log.end(), pattern), end; it != end; ++it) id = (*it)[1];
  return id;
}

// A client that joins over the WebSocket and leaves; false when the server did not admit it.
bool join_and_leave(std::uint16_t port, const std::string& session) {
  vantrel_test::WsTestClient client(port);
  client.send_json({{"type", "join_session"}, {"session_id", session}, {"password", nullptr}});
  const bool admitted = client.next_of_type("registered", 10s).has_value();
  client.close();
  return admitted;
}

// A real WebRTC client: joins, waits for the data channel, leaves.
bool webrtc_join_and_leave(const std::string& url, const std::string& session, const vantrel_test::TempDir& frames) {
  vantrel_test::JsonLinePeer client("remote_client.py", {frames.path().string()});
  auto joined = client.try_request({{"cmd", "join"}, {"url", url}, {"session_id", session}, {"password", nullptr}});
  if (!joined.value("ok", false)) return false;
  auto open = client.try_request({{"cmd", "wait_open"}, {"timeout", 30}}, 40s);
  client.try_request({{"cmd", "leave"}});
  return open.value("ok", false);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const auto started = Clock::now();
  auto minutes = [&] { return std::chrono::duration<double>(Clock::now() - started).count() / 60; };

  vantrel_test::X11Desktop desktop;
  auto window = desktop.open_window(vantrel_test::app_window("Mix", "Reaper", 1, 40, 40));
  vantrel_test::PulseServer pulse;
  auto tone = pulse.play_tone(440);
  vantrel_test::SignalingServer server;
  auto env = desktop.environment();
  env["PULSE_SERVER"] = pulse.address();
  vantrel_test::HostAgent host(vantrel_test::HostAgentOptions{
      server.ws_url(), "[permissions]\nallow_interact = [\"Reaper\"]\n", env, {}});
  const pid_t pid = host.process().pid();
  vantrel_test::TempDir frames;

  // Warm-up: one real client, so that the libraries' one-time allocations are behind us.
  std::string session = host.session_id();
  webrtc_join_and_leave(server.ws_url(), session, frames);
  std::this_thread::sleep_for(2s);
  const double rss_start = rss_mib(pid);
  fmt::print("host RSS after warm-up: {:.1f} MiB\n", rss_start);

  // Phase 1: joins.
  int joined = 0, refused = 0, webrtc_ok = 0, webrtc_tried = 0;
  for (int i = 1; i <= options.joins && minutes() < options.max_minutes; ++i) {
    if (i % 100 == 0) {
      ++webrtc_tried;
      webrtc_ok += webrtc_join_and_leave(server.ws_url(), session, frames) ? 1 : 0;
    } else if (join_and_leave(server.port(), session)) {
      ++joined;
    } else {
      ++refused;
    }
    if (i % 250 == 0) {
      vantrel_test::eventually([&] {
        return host.count_in_log("Remote client disconnected:") >= static_cast<std::size_t>(joined + webrtc_ok);
      }, 60s);
      fmt::print("after {} joins: host RSS {:.1f} MiB ({:+.1f} MiB)\n", i, rss_mib(pid), rss_mib(pid) - rss_start);
      std::fflush(stdout);
    }
  }
  vantrel_test::eventually([&] { return host.count_in_log("Remote client disconnected:") >= static_cast<std::size_t>(joined + webrtc_ok); }, 60s);
  std::this_thread::sleep_for(2s);
  const double rss_after_joins = rss_mib(pid);
  fmt::print("joins: {} over the WebSocket ({} refused), {} of {} WebRTC clients connected; host RSS {:.1f} MiB "
             "({:+.1f} MiB)\n",
             joined, refused, webrtc_ok, webrtc_tried, rss_after_joins, rss_after_joins - rss_start);

  // Phase 2: server restarts.
  std::vector<double> recovery_seconds;
  int served = 0, done = 0;
  for (int i = 1; i <= options.restarts && minutes() < options.max_minutes; ++i) {
    const std::size_t before = host.count_in_log("Reconnected to signaling server with session:");
    const std::size_t clients_before = host.count_in_log("Remote client connected:");
    server.kill();
    const auto killed = Clock::now();
    server.restart();
    const bool back = vantrel_test::eventually(
        [&] { return host.count_in_log("Reconnected to signaling server with session:") > before; }, 120s);
    ++done;
    if (!back) {
      fmt::print("restart {}: the host did not reconnect within 120s\n", i);
      continue;
    }
    recovery_seconds.push_back(std::chrono::duration<double>(Clock::now() - killed).count());
    session = current_session(host.log());
    if (join_and_leave(server.port(), session) &&
        vantrel_test::eventually([&] { return host.count_in_log("Remote client connected:") > clients_before; }, 30s)) {
      ++served;
    }
    if (i % 10 == 0) {
      fmt::print("after {} restarts: host RSS {:.1f} MiB ({:+.1f} MiB), last recovery {:.1f}s\n", i, rss_mib(pid),
                 rss_mib(pid) - rss_start, recovery_seconds.back());
      std::fflush(stdout);
    }
  }
  std::this_thread::sleep_for(2s);
  const double rss_end = rss_mib(pid);
  const double mean = recovery_seconds.empty() ? 0
                                               : std::accumulate(recovery_seconds.begin(), recovery_seconds.end(), 0.0) /
                                                     static_cast<double>(recovery_seconds.size());
  const double longest = recovery_seconds.empty() ? 0 : *std::max_element(recovery_seconds.begin(), recovery_seconds.end());
  fmt::print("restarts: {} done, {} recovered (mean {:.1f}s, longest {:.1f}s), {} served a new client afterwards\n",
             done, recovery_seconds.size(), mean, longest, served);
  fmt::print("host RSS: {:.1f} MiB at the start, {:.1f} after the joins, {:.1f} at the end: growth {:+.1f} MiB\n",
             rss_start, rss_after_joins, rss_end, rss_end - rss_start);
  fmt::print("host still running: {}; {:.1f} minutes in all\n", host.process().running() ? "yes" : "no", minutes());
  fmt::print("SUMMARY soak: {} joins, {}/{} restarts recovered, host RSS growth {:+.1f} MiB\n", options.joins,
             recovery_seconds.size(), done, rss_end - rss_start);
  return host.process().running() && recovery_seconds.size() == static_cast<std::size_t>(done) ? 0 : 1;
}
