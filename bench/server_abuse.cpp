// Replays attacks on vantrel-signaling against one or more builds of it, side by side, and
// prints what held: the round trip of relays in a victim session (p99) while the attack runs,
// the server's peak memory, whether the real host under attack stayed registered, and a figure
// of each attack's own. Every attack is bounded in time and sends only to loopback.
//
//   vantrel_server_abuse_bench [--seconds N] [--server NAME=PATH ...] [ATTACK ...]
//
// Attacks: members_flood, member_big_relays, pinned_memory, descriptors, costly_json,
// password_guessing, ice_servers. Without --server: this build's server, as "new".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_agent.hpp"
#include "process.hpp"
#include "pulse_server.hpp"
#include "signaling_server.hpp"
#include "ws_test_client.hpp"
#include "x11_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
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

// --- raw connections: a WebSocket that writes frames and never reads ---

// A plain TCP connection from `source` (a loopback address) that upgrades to a WebSocket and
// then only writes; its receive buffer is small, so what the server sends piles up there.
class RawSocket {
 public:
  RawSocket(std::uint16_t port, const char* source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval timeout{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) close();
  }
  ~RawSocket() { close(); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // The upgrade; true when the server switched protocols.
  bool upgrade() {
    const std::string request =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!write_all(request)) return false;
    std::string reply;
    char buffer[512];
    while (reply.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply.starts_with("HTTP/1.1 101");
  }

  // One masked text frame (a zero mask leaves the payload as it is).
  bool send_text(const std::string& payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    const std::size_t n = payload.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xff));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    frame.append(4, '\0');
    return write_all(frame) && write_all(payload);
  }

  bool open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool write_all(std::string_view data) {
    while (!data.empty() && fd_ >= 0) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }
  int fd_ = -1;
};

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
  const std::string junk = "x" + std::string((1 << 20) - 64, 'y');
  std::atomic<long> frames{0};
  {
    Observer observer(server, figures);
    in_parallel(100, seconds, [&](int i, Clock::time_point until) {
      const std::string source = fmt::format("127.0.1.{}", 1 + i % 200);
      RawSocket socket(server.port(), source.c_str());
      if (!socket.open() || !socket.upgrade()) return;
      while (Clock::now() < until && socket.send_text(junk)) ++frames;
      while (Clock::now() < until) std::this_thread::sleep_for(100ms);
    });
  }
  figures.extra = fmt::format("1 MiB frames written {}", frames.load());
}

void descriptors(SignalingServer& server, std::chrono::seconds, Figures& figures) {
  // 1,012 idle WebSockets from one address, then a new host and a remote try their luck.
  std::vector<std::unique_ptr<RawSocket>> idle;
  std::size_t upgraded = 0;
  for (int i = 0; i < 1012; ++i) {
    auto socket = std::make_unique<RawSocket>(server.port(), "127.0.0.2");
    if (socket->open() && socket->upgrade()) ++upgraded;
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
  std::atomic<long> frames{0};
  {
    Observer observer(server, figures);
    in_parallel(2, seconds, [&](int i, Clock::time_point until) {
      const std::string source = fmt::format("127.0.2.{}", 1 + i);
      while (Clock::now() < until) {
        RawSocket socket(server.port(), source.c_str());
        if (!socket.open() || !socket.upgrade()) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        while (Clock::now() < until && socket.send_text(array)) ++frames;
      }
    });
  }
  figures.extra = fmt::format("1 MiB arrays written {}", frames.load());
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
  const std::vector<std::string> all = {"members_flood", "member_big_relays", "pinned_memory", "descriptors",
                                        "costly_json",   "password_guessing", "ice_servers"};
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
