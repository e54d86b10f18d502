// The signaling client's pure rules: server URLs, connect-error messages, reconnection delays.
#include <gtest/gtest.h>

#include "network/signaling/connect_error.hpp"
#include "network/signaling/reconnect_backoff.hpp"
#include "network/signaling/server_url.hpp"
#include "network/signaling/signaling_client.hpp"
#include "vantrel/core/log_capture.hpp"
#include "vantrel/core/runtime.hpp"

namespace {

using namespace vantrel_host::network;
using namespace std::chrono_literals;

// The cases show the normalisation: http becomes ws and https becomes wss, the scheme and host are
// lowercased, and a missing port becomes 80 or 443 and is left out of url and of the Host header.
// An empty path becomes "/", and the query is kept. For IPv6, host and host_header keep the
// brackets, while connect_host drops them.
TEST(ServerUrl, NormalizesSchemeHostPortAndTarget) {
  struct Case {
    std::string input, url;
    bool tls;
    std::string host, connect_host;
    std::uint16_t port;
    std::string host_header, target;
  };
  const std::vector<Case> cases = {
      {"ws://localhost:8080/ws", "ws://localhost:8080/ws", false, "localhost", "localhost", 8080, "localhost:8080", "/ws"},
      {"http://example.test", "ws://example.test/", false, "example.test", "example.test", 80, "example.test", "/"},
      {"https://example.test/ws", "wss://example.test/ws", true, "example.test", "example.test", 443, "example.test", "/ws"},
      {"HTTPS://Example.TEST:9443/a?b=c", "wss://example.test:9443/a?b=c", true, "example.test", "example.test", 9443,
       "example.test:9443", "/a?b=c"},
      {"ws://[::1]:9000/ws", "ws://[::1]:9000/ws", false, "[::1]", "::1", 9000, "[::1]:9000", "/ws"},
      {"wss://127.0.0.1/ws", "wss://127.0.0.1/ws", true, "127.0.0.1", "127.0.0.1", 443, "127.0.0.1", "/ws"},
  };
  for (const auto& c : cases) {
    auto endpoint = normalize_server_url(c.input);
    // ASSERT stops at the first input that fails to parse and prints the parser's error for it.
    ASSERT_TRUE(endpoint) << c.input << ": " << endpoint.error().message();
    EXPECT_EQ(endpoint->url, c.url) << c.input;
    EXPECT_EQ(endpoint->tls, c.tls) << c.input;
    EXPECT_EQ(endpoint->host, c.host) << c.input;
    EXPECT_EQ(endpoint->connect_host, c.connect_host) << c.input;
    EXPECT_EQ(endpoint->port, c.port) << c.input;
    EXPECT_EQ(endpoint->host_header, c.host_header) << c.input;
    EXPECT_EQ(endpoint->target, c.target) << c.input;
  }
}

// Every one of these URLs must be refused by connect itself. The capture then shows that no
// Connecting line was logged for any of them.
TEST(SignalingClientConnect, RefusesBadUrlsWithoutStartingATask) {
  vantrel::log::ScopedCapture capture;
  vantrel::async::Runtime runtime(1);
  struct Case {
    std::string url, error;
  };
  // Errors are matched as prefixes, so "Invalid URL: " accepts whatever detail the parser adds
  // after it.
  const std::vector<Case> cases = {
      {"ftp://example.test/ws", "Unsupported URL scheme: ftp. Use ws://, wss://, http://, or https://"},
      {"localhost:8080", "Unsupported URL scheme: localhost. Use ws://, wss://, http://, or https://"},
      {"not a url", "Invalid URL: "},
      {"", "Invalid URL: "},
      {"ws://example.test:99999/ws", "Invalid URL: invalid port number"},
      // Malformed URLs that would have turned into other hosts, ports or request targets.
      {"ws:/no-authority", "Invalid URL: no host"},
      {"ws:t/x", "Invalid URL: no host"},
      {"ws:/a/..//x", "Invalid URL: no host"},
      {"ws://h:8x/ws", "Invalid URL: "},
      {"ws://h:%38%30/x", "Invalid URL: "},
      {"ws://h:0/x", "Invalid URL: invalid port number"},
      {"ws://h%41/x", "Invalid URL: invalid host name"},
      {"ws://h/a/../admin", "Invalid URL: the path must not contain . or .. segments"},
      {"ws://h/a/%2E%2e/admin", "Invalid URL: the path must not contain . or .. segments"},
      {"ws://user:secret@h/ws", "Invalid URL: user names and passwords"},
      {"ws://h/ws#part", "Invalid URL: a fragment"},
      // What the URL parser must never see (it asserts on some of them).
      {"ws: ", "Invalid URL: blanks"},
      {std::string("s:\0", 3), "Invalid URL: blanks"},
      {"ws://h/\r\nX-Injected: 1", "Invalid URL: blanks"},
  };
  for (const auto& c : cases) {
    auto client = SignalingClient::connect(runtime.executor(), c.url, std::nullopt);
    ASSERT_FALSE(client) << c.url;
    EXPECT_TRUE(client.error().message().starts_with(c.error)) << c.url << ": " << client.error().message();
  }
  EXPECT_FALSE(capture.contains("Connecting"));
}

// Only the log lines are checked: the https input must be logged in its wss form, followed by the
// TLS notice.
TEST(SignalingClientConnect, LogsTheNormalizedUrlAndTls) {
  vantrel::log::ScopedCapture capture;
  vantrel::async::Runtime runtime(1);
  auto client = SignalingClient::connect(runtime.executor(), "https://127.0.0.1:1/ws", std::nullopt);
  ASSERT_TRUE(client);
  EXPECT_TRUE(capture.contains("INFO vantrel_host::network::signaling: Connecting to signaling server: wss://127.0.0.1:1/ws"));
  EXPECT_TRUE(capture.contains("INFO vantrel_host::network::signaling: Using TLS encryption"));
}

// The expected messages show which rule each error reaches first. "SSL: Connection refused" gets
// the refusal text even on the TLS path, while "TLS alert" on the TLS path gets only the generic
// WSS line. "DNS failure" counts as a resolution failure, but "name lookup" does not.
TEST(ConnectErrorMessage, FollowsTheFirstMatchingRule) {
  struct Case {
    std::string error;
    bool tls;
    std::string message;
  };
  const std::string refused =
      "Connection refused to h:9. Is the signaling server running? Try: vantrel-signaling --port 9";
  const std::vector<Case> cases = {
      {"Connection refused", false, refused},
      {"SSL: Connection refused", true, refused},  // refusal wins over the TLS words
      {"certificate verify failed", true,
       "TLS/SSL error connecting to h:9: certificate verify failed. Try using ws:// instead of wss:// for local testing."},
      {"bad tls record", true,
       "TLS/SSL error connecting to h:9: bad tls record. Try using ws:// instead of wss:// for local testing."},
      // The plain path never applies the TLS rule, and the word checks are case-sensitive.
      {"SSL oddity", false, "WS connection to h:9 failed: SSL oddity"},
      {"TLS alert", true, "WSS connection to h:9 failed: TLS alert"},
      {"failed to resolve h: Host not found", true,
       "Cannot resolve hostname 'h': failed to resolve h: Host not found. Check the server URL is correct."},
      {"Name or service not known", false,
       "Cannot resolve hostname 'h': Name or service not known. Check the server URL is correct."},
      {"DNS failure", false, "Cannot resolve hostname 'h': DNS failure. Check the server URL is correct."},
      {"name lookup", false, "WS connection to h:9 failed: name lookup"},
      {"The WebSocket handshake was declined by the remote peer", false,
       "WS connection to h:9 failed: The WebSocket handshake was declined by the remote peer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connect_error_message(c.error, "h", 9, c.tls), c.message) << c.error;
  }
}

// The expected delays fit base × (0.8 + (nanoseconds mod 400)/1000). For example, 43 ns with a 2 s
// base gives 0.843 × 2 s = 1686 ms, and 399 ns with 30 s gives 1.199 × 30 s = 35970 ms. A time
// before the epoch gives a factor of 0.8.
TEST(ReconnectBackoff, FactorComesFromTheWallClockNanoseconds) {
  using std::chrono::system_clock;
  auto at = [](long long seconds, long long nanos) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
  };
  struct Case {
    system_clock::time_point now;
    std::chrono::nanoseconds base;
    std::chrono::nanoseconds delay;
  };
  const std::vector<Case> cases = {
      {at(1'700'000'000, 0), 1s, 800ms},
      {at(1'700'000'000, 399), 1s, 1199ms},
      {at(1'700'000'000, 400), 1s, 800ms},
      {at(1'700'000'000, 123'456'789), 1s, 1189ms},  // 123456789 mod 400 = 389
      {at(1'700'000'000, 43), 2s, 1686ms},
      {at(1'700'000'000, 399), 30s, 35970ms},         // the longest delay there is
      {at(-5, 250), 8s, 6400ms},                      // before the epoch: 0.8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reconnect_delay(c.base, c.now), c.delay)
        << c.now.time_since_epoch().count() << " base " << c.base.count();
  }
}

// Starting from kInitialBackoff, each step doubles the base with a 30 s cap: 16 s would become 32
// s and is cut to 30 s, and 30 s stays at 30 s.
TEST(ReconnectBackoff, BaseDoublesUpToThirtySeconds) {
  std::vector<std::chrono::nanoseconds> bases{kInitialBackoff};
  for (int i = 0; i < 7; ++i) bases.push_back(next_backoff_base(bases.back()));
  const std::vector<std::chrono::nanoseconds> expected{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  EXPECT_EQ(bases, expected);
}

}  // namespace
