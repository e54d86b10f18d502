// Replays attacks on vantrel-signaling against one or more builds of it, side by side, and
// prints what held: the round trip of relays in a victim session (p99) while the attack runs,
// the server's peak memory, whether the real host under attack stayed registered, and a figure
// of each attack's own. Every attack is bounded in time and sends only to loopback.
//
//   vantrel_server_abuse_bench [--seconds N] [--server NAME=PATH ...] [ATTACK ...]
//
// Attacks: members_flood, member_big_relays, pinned_memory, descriptors, costly_json,
// password_guessing, ice_servers, continuation_flood. Without --server: this build's server, as
// "new".
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_agent.hpp"
#include "process.hpp"
#include "pulse_server.hpp"
#include "raw_websocket.hpp"
#include "signaling_server.hpp"
#include "ws_test_client.hpp"
#include "x11_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vantrel_test::RawWebSocket;
using vantrel_test::SignalingServer;
using vantrel_test::WsTestClient;
using Clock = std::chrono::steady_clock;

json registration() {
  return {{"type", "register"}, {"client_type", "host"}, {"session_id", nullptr}, {"config", nullptr},
          {"protocol_version", 1}};
}
json join(const std::string& session, std::optional<std::string> password = std::nullopt) {
  return {{"type", "join_session"}, {"session_id", session}, {"password", password ? json(*password) : json(nullptr)}};
}
json relay(const std::string& to, json payload) { return {{"type", "relay"}, {"to", to}, {"payload", payload}}; }

// Raw connections (vantrel_test::RawWebSocket) write frames and never read; their receive
// buffer is small, so what the server sends piles up there.
RawWebSocket::Options raw_options(const char* source) {
  RawWebSocket::Options options;
  options.source = source;
  options.receive_buffer = 4096;
  return options;
}
constexpr auto kRawUpgradeTimeout = 2s;

// --- what is measured ---

struct Figures {
  std::vector<double> rtt_ms;  // victim session
  std::size_t victim_lost = 0;
  long peak_rss_kb = 0;
  std::string host_registered = "n/a";
  std::string extra;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// A session of its own that relays a small payload to its host and back every 50 ms, and the
// server's memory, sampled while an attack runs.
class Observer {
 public:
  Observer(SignalingServer& server, Figures& figures) : server_(server), figures_(figures) {
    victim_ = std::thread([this] { run_victim(); });
    sampler_ = std::thread([this] {
      while (!stop_) {
        figures_.peak_rss_kb = std::max(figures_.peak_rss_kb, rss_kb(server_.process().pid()));
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Observer() {
    stop_ = true;
    victim_.join();
    sampler_.join();
  }

 private:
  void run_victim() {
    try {
      WsTestClient host(server_.port());
      host.send_json(registration());
      auto registered = host.next_of_type("registered");
      if (!registered) return;
      const std::string host_id = (*registered)["client_id"];
      WsTestClient remote(server_.port());
      remote.send_json(join((*registered)["session_id"]));
      if (!remote.next_of_type("registered")) return;
      host.next_of_type("peer_joined");
      for (int seq = 0; !stop_; ++seq) {
        const auto sent = Clock::now();
        remote.send_json(relay(host_id, {{"seq", seq}}));
        auto at_host = host.next_of_type("relay", 5s);
        if (at_host) host.send_json(relay((*at_host)["from"], (*at_host)["payload"]));
        auto back = at_host ? remote.next_of_type("relay", 5s) : std::nullopt;
        if (back) {
          figures_.rtt_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        } else {
          ++figures_.victim_lost;
        }
        std::this_thread::sleep_until(sent + 50ms);
      }
    } catch (const std::exception&) {
      ++figures_.victim_lost;  // the victim could not even connect
    }
  }

  SignalingServer& server_;
  Figures& figures_;
  std::atomic<bool> stop_{false};
  std::thread victim_;
  std::thread sampler_;
};

// Runs `body` on `threads` threads until `seconds` have passed.
template <class Body>
void in_parallel(int threads, std::chrono::seconds seconds, Body body) {
  const auto until = Clock::now() + seconds;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&, i] { body(i, until); });
  for (auto& t : pool) t.join();
}

// A real host agent on a private desktop, registered on the server.
struct RealHost {
  vantrel_test::X11Desktop desktop;
  vantrel_test::PulseServer pulse;
  std::unique_ptr<vantrel_test::TestWindow> window;
  std::unique_ptr<vantrel_test::HostAgent> agent;
  std::string session;

  explicit RealHost(SignalingServer& server) {
    desktop.start_window_manager();
    window = desktop.open_window(vantrel_test::app_window("Mix", "Reaper", 1, 40, 40));
    auto env = desktop.environment();
    env["PULSE_SERVER"] = pulse.address();
    agent = std::make_unique<vantrel_test::HostAgent>(
        vantrel_test::HostAgentOptions{server.ws_url(), "[permissions]\nallow_interact = [\"Reaper\"]\n", env});
    session = agent->session_id();
  }
  std::string host_id(const SignalingServer& server) const {
    std::smatch match;
    const std::string log = server.output();
    const std::regex created("Session " + session + " created by host ([0-9a-f-]{36})");
    return std::regex_search(log, match, created) ? match[1].str() : "";
  }
  // Registered all along: the server never saw it go, and it never registered again.
  std::string stayed(const SignalingServer& server) const {
    const std::string id = host_id(server);
    const std::string log = server.output();
    const bool left = id.empty() || log.find("Host " + id + " disconnected") != std::string::npos;
    const auto registrations = agent->count_in_log("Registered with session: ");
    return !left && registrations <= 1 ? "yes" : fmt::format("no ({} registrations)", registrations);
  }
};

// Members that join the real host's session and relay to it as fast as `pace` allows.
void members_attack(SignalingServer& server, std::chrono::seconds seconds, Figures& figures, int members,
                    const std::string& payload, std::chrono::milliseconds pace) {
  RealHost host(server);
  const std::string host_id = host.host_id(server);
  const std::string frame = relay(host_id, json::parse(payload)).dump();
  std::atomic<long> sent{0};
  std::atomic<long> refused{0};
  {
    Observer observer(server, figures);
    in_parallel(members, seconds, [&](int, Clock::time_point until) {
      while (Clock::now() < until) {
        try {
          WsTestClient member(server.port());
          member.send_json(join(host.session));
          if (!member.next_of_type("registered", 5s)) {
            std::this_thread::sleep_for(200ms);
            continue;
          }
          while (Clock::now() < until && !member.closed()) {
            const auto at = Clock::now();
            if (member.send_text(frame)) ++sent;
            while (auto reply = member.next_json(0ms)) {
              if ((*reply)["type"] == "error") ++refused;
            }
            std::this_thread::sleep_until(at + pace);
          }
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(200ms);  // a member that was closed joins again
      }
    });
  }
  figures.host_registered = host.stayed(server);
  figures.extra = fmt::format("member relays sent {}, refused {}", sent.load(), refused.load());
}

void pinned_memory(SignalingServer& server, std::chrono::seconds seconds, Figures& figures) {
  // 100 connections that never read send bad messages whose error replies echo their input.
  const std::string junk = vantrel_test::client_frame(vantrel_test::kWsText, true, "x" + std::string((1 << 20) - 64, 'y'));
  std::atomic<long> frames{0};
  {
    Observer observer(server, figures);
    in_parallel(100, seconds, [&](int i, Clock::time_point until) {
      const std::string source = fmt::format("127.0.1.{}", 1 + i % 200);
      RawWebSocket socket(server.port(), raw_options(source.c_str()));
      if (!socket.open() || !socket.upgrade(kRawUpgradeTimeout)) return;
      while (Clock::now() < until && socket.send_bytes(junk)) ++frames;
      while (Clock::now() < until) std::this_thread::sleep_for(100ms);
    });
  }
  figures.extra = fmt::format("1 MiB frames written {}", frames.load());
}

void descriptors(SignalingServer& server, std::chrono::seconds, Figures& figures) {
  // 1,012 idle WebSockets from one address, then a new host and a remote try their luck.
  std::vector<std::unique_ptr<RawWebSocket>> idle;
  std::size_t upgraded = 0;
  for (int i = 0; i < 1012; ++i) {
    auto socket = std::make_unique<RawWebSocket>(server.port(), raw_options("127.0.0.2"));
    if (socket->open() && socket->upgrade(kRawUpgradeTimeout)) ++upgraded;
    idle.push_back(std::move(socket));
  }
  Observer observer(server, figures);
  std::this_thread::sleep_for(2s);
  std::string outcome = "refused";
  try {
    WsTestClient host(server.port());
    host.send_json(registration());
    auto registered = host.next_of_type("registered", 5s);
    if (registered) {
      WsTestClient remote(server.port());
      remote.send_json(join((*registered)["session_id"]));
      outcome = remote.next_of_type("registered", 5s) ? "registered and joined" : "registered, join timed out";
    } else {
      outcome = "registration timed out";
    }
  } catch (const std::exception& e) {
    outcome = std::string("failed: ") + e.what();
  }
  figures.extra = fmt::format("idle WebSockets accepted {} of 1012; a new host and remote: {}", upgraded, outcome);
}

void costly_json(SignalingServer& server, std::chrono::seconds seconds, Figures& figures) {
  // Two connections send 1 MiB arrays of small integers, reconnecting when closed.
  std::string array = "[0";
  while (array.size() < (1 << 20) - 16) array += ",0";
  array += "]";
  const std::string frame = vantrel_test::client_frame(vantrel_test::kWsText, true, array);
  std::atomic<long> frames{0};
  {
    Observer observer(server, figures);
    in_parallel(2, seconds, [&](int i, Clock::time_point until) {
      const std::string source = fmt::format("127.0.2.{}", 1 + i);
      while (Clock::now() < until) {
        RawWebSocket socket(server.port(), raw_options(source.c_str()));
        if (!socket.open() || !socket.upgrade(kRawUpgradeTimeout)) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        while (Clock::now() < until && socket.send_bytes(frame)) ++frames;
      }
    });
  }
  figures.extra = fmt::format("1 MiB arrays written {}", frames.load());
}

// The server's CPU time so far (user and system), in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void continuation_flood(SignalingServer& server, std::chrono::seconds seconds, Figures& figures) {
  // Two members of a session each send an unfinished text frame and then empty continuation
  // frames as fast as they can; closed, they connect (and join) again and go on.
  WsTestClient host(server.port());
  host.send_json(registration());
  auto registered = host.next_of_type("registered");
  if (!registered) return;
  const std::string session = (*registered)["session_id"];
  std::string chunk;
  for (int i = 0; i < 10000; ++i) chunk += vantrel_test::client_frame(vantrel_test::kWsContinuation, false, "");
  std::atomic<std::size_t> bytes{0};
  std::atomic<long> connections{0};
  std::atomic<long> joined{0};
  std::atomic<long> closed{0};
  std::mutex close_mutex;
  std::optional<double> slowest_close_ms;
  std::map<std::string, int> closes;  // by code and reason
  const double cpu_before = cpu_seconds(server.process().pid());
  const auto started = Clock::now();
  {
    Observer observer(server, figures);
    in_parallel(2, seconds, [&](int i, Clock::time_point until) {
      const std::string source = fmt::format("127.0.3.{}", 1 + i);
      while (Clock::now() < until) {
        RawWebSocket::Options options;
        options.source = source.c_str();
        options.send_timeout = 200ms;
        RawWebSocket attacker(server.port(), options);
        if (!attacker.open() || !attacker.upgrade(kRawUpgradeTimeout)) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        ++connections;
        attacker.send_text(join(session).dump());
        auto reply = attacker.next_text(2s);
        if (reply && reply->find("\"registered\"") != std::string::npos) ++joined;
        const auto opened = Clock::now();
        attacker.send_frame(vantrel_test::kWsText, false, "{\"type\":");
        while (Clock::now() < until && !attacker.ended()) {
          attacker.send_bytes(chunk);
          attacker.wait_ended(0ms);
        }
        if (attacker.close_code()) {
          ++closed;
          std::lock_guard lock(close_mutex);
          ++closes[fmt::format("{} \"{}\"", *attacker.close_code(), attacker.close_reason())];
          const double ms = std::chrono::duration<double, std::milli>(*attacker.close_received_at() - opened).count();
          if (!slowest_close_ms || ms > *slowest_close_ms) slowest_close_ms = ms;
        }
        bytes += attacker.bytes_sent();
      }
    });
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = cpu_seconds(server.process().pid()) - cpu_before;
  std::string close_counts;
  for (const auto& [what, count] : closes) close_counts += fmt::format("{}{} x {}", close_counts.empty() ? "" : ", ", count, what);
  host.send_json({{"type", "get_session_status"}});
  figures.host_registered = host.next_of_type("session_status", 5s) ? "yes" : "no";
  // What the attackers wrote includes what waits unread in both sockets' buffers (a few MB per
  // connection on loopback); the server's CPU time says what it did with it.
  figures.extra = fmt::format(
      "attackers wrote {:.0f} MB in {:.0f}s ({:.1f} MB/s) over {} connections ({} joined), {} closed with a close "
      "frame{}{}, server CPU {:.0f} %",
      static_cast<double>(bytes.load()) / 1e6, elapsed, static_cast<double>(bytes.load()) / 1e6 / elapsed,
      connections.load(), joined.load(), closed.load(),
      close_counts.empty() ? "" : " (" + close_counts + ")",
      slowest_close_ms ? fmt::format(", each within {:.0f} ms of its first fragment", *slowest_close_ms) : "",
      100.0 * cpu / elapsed);
}

void password_guessing(SignalingServer& server, std::chrono::seconds seconds, Figures& figures) {
  WsTestClient host(server.port());
  host.send_json({{"type", "register"},
                  {"client_type", "host"},
                  {"session_id", nullptr},
                  {"config", {{"name", nullptr}, {"password_hash", std::string(64, 'a')}, {"max_clients", 10}, {"timeout_secs", 0}}},
                  {"protocol_version", 1}});
  auto registered = host.next_of_type("registered");
  if (!registered) return;
  const std::string session = (*registered)["session_id"];
  const std::size_t log_before = server.output().size();
  std::atomic<long> checked{0};
  std::atomic<long> throttled{0};
  {
    Observer observer(server, figures);
    in_parallel(8, seconds, [&](int, Clock::time_point until) {
      while (Clock::now() < until) {
        try {
          WsTestClient guesser(server.port());
          while (Clock::now() < until && !guesser.closed()) {
            guesser.send_json(join(session, "guess"));
            auto reply = guesser.next_json(2s);
            if (!reply) break;
            if ((*reply)["code"] == "invalid_password") ++checked;
            if ((*reply)["code"] == "rate_limited") ++throttled;
          }
        } catch (const std::exception&) {
          std::this_thread::sleep_for(50ms);
        }
      }
    });
  }
  const double secs = static_cast<double>(seconds.count());
  figures.extra = fmt::format("passwords checked {:.0f}/s, refused unchecked {:.0f}/s, log {} KB",
                              static_cast<double>(checked.load()) / secs, static_cast<double>(throttled.load()) / secs,
                              (server.output().size() - log_before) / 1024);
}

void ice_servers(SignalingServer& server, std::chrono::seconds, Figures& figures) {
  Observer observer(server, figures);
  const auto anyone = vantrel_test::http_request(server.port(), "GET", "/ice-servers");
  const auto foreign = vantrel_test::http_request(server.port(), "GET", "/ice-servers", 10s,
                                                  {{"Origin", "http://rebound.example:1"}});
  const auto page = vantrel_test::http_request(server.port(), "GET", "/");
  figures.extra = fmt::format("GET /ice-servers by anyone: {}, from another origin: {}; page CSP: {}",
                              anyone.status, foreign.status,
                              page.headers.contains("content-security-policy") ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds seconds{8};
  std::vector<std::pair<std::string, std::string>> servers;
  std::vector<std::string> attacks;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::chrono::seconds(std::stoi(argv[++i]));
    } else if (arg == "--server" && i + 1 < argc) {
      const std::string spec = argv[++i];
      const auto equals = spec.find('=');
      servers.emplace_back(spec.substr(0, equals), spec.substr(equals + 1));
    } else {
      attacks.push_back(arg);
    }
  }
  if (servers.empty()) servers.emplace_back("new", SignalingServer::binary_path());
  const std::vector<std::string> all = {"members_flood", "member_big_relays", "pinned_memory",
                                        "descriptors",   "costly_json",       "password_guessing",
                                        "ice_servers",   "continuation_flood"};
  if (attacks.empty()) attacks = all;
  // The bench itself holds over a thousand sockets.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  for (const std::string& attack : attacks) {
    for (const auto& [name, binary] : servers) {
      vantrel_test::SignalingServerOptions options;
      options.binary = binary;
      // The usual descriptor limit of a service that sets none.
      options.command_prefix = {"prlimit", "--nofile=1024:1024", "--"};
      Figures figures;
      try {
        SignalingServer server(options);
        if (attack == "members_flood") {
          members_attack(server, seconds, figures, 2, R"({"type":"get_capture_windows"})", 10ms);
        } else if (attack == "member_big_relays") {
          members_attack(server, seconds, figures, 1, json(std::string((1 << 20) - 200, 'm')).dump(), 10ms);
        } else if (attack == "pinned_memory") {
          pinned_memory(server, seconds, figures);
        } else if (attack == "descriptors") {
          descriptors(server, seconds, figures);
        } else if (attack == "costly_json") {
          costly_json(server, seconds, figures);
        } else if (attack == "password_guessing") {
          password_guessing(server, seconds, figures);
        } else if (attack == "ice_servers") {
          ice_servers(server, seconds, figures);
        } else if (attack == "continuation_flood") {
          continuation_flood(server, seconds, figures);
        } else {
          std::fprintf(stderr, "unknown attack %s\n", attack.c_str());
          return 2;
        }
      } catch (const std::exception& e) {
        figures.extra += std::string(" (error: ") + e.what() + ")";
      }
      std::printf("SUMMARY server_abuse %-18s %-9s victim relay p99 %7.1f ms (lost %zu of %zu), server RSS peak %5ld MB, host stayed registered: %s; %s\n",
                  attack.c_str(), name.c_str(), percentile(figures.rtt_ms, 0.99), figures.victim_lost,
                  figures.rtt_ms.size() + figures.victim_lost, figures.peak_rss_kb / 1024,
                  figures.host_registered.c_str(), figures.extra.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
