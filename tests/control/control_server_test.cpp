// The control page's HTTP server on loopback, in front of a stand-in for the session: who gets
// in, what the page is served with, that requests are read with limits, and that the event
// stream brings each change.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <regex>

#include "control/control_server.hpp"
#include "vantrel/core/log_capture.hpp"
#include "vantrel/core/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace vantrel_host::control;
using namespace std::chrono_literals;
using vantrel::async::awaitable;

// The session as the page sees it, with every request recorded.
class FakeSession final : public ControlActions {
 public:
  // Copies the state under the mutex, so a snapshot never sees a half-finished set_paused. Both
  // /api/state and the event stream read the paused flag from this copy.
  awaitable<ControlState> snapshot() override {
    std::lock_guard lock(mutex);
    co_return state;
  }
  // Each action adds one line such as "kick <uuid>" and succeeds. The tests compare that list, in
  // order, against the requests they sent.
  awaitable<vantrel::Status> kick(ClientId client) override { co_return record("kick " + client.to_string()); }
  awaitable<vantrel::Status> set_input_allowed(ClientId client, bool allowed) override {
    co_return record("input " + client.to_string() + (allowed ? " on" : " off"));
  }
  // The state change sits in its own scope so the lock is released before record() locks the same
  // std::mutex again. Locking it twice on one thread would deadlock.
  awaitable<vantrel::Status> set_paused(bool paused) override {
    {
      std::lock_guard lock(mutex);
      state.paused = paused;
    }
    co_return record(paused ? "pause" : "resume");
  }
  awaitable<vantrel::Status> set_app_access(std::string app, AppAccess access) override {
    co_return record("access " + app + " " + std::string(name(access)));
  }
  // The call is recorded even though it fails. That is why the list holds seven entries after the
  // failed save. The error text comes back in the 409 body.
  awaitable<vantrel::Status> save_permissions() override {
    (void)record("save");
    co_return vantrel::Error("Cannot write /etc/vantrel/host.toml: Permission denied");
  }
  awaitable<vantrel::Status> set_ask_before_admitting(bool ask) override {
    co_return record(ask ? "ask on" : "ask off");
  }
  awaitable<vantrel::Status> admit(ClientId client, bool accept) override {
    co_return record((accept ? "admit " : "refuse ") + client.to_string());
  }

  // Returns a copy taken under the lock, since server threads may append while the test compares.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex);
    return calls_;
  }

  // Guards both state and calls_.
  std::mutex mutex;
  // paused keeps its default here, and the event-stream test relies on the first event reporting
  // "paused":false.
  ControlState state = [] {
    ControlState s;
    s.session_id = "3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63";
    s.viewer_url = "http://127.0.0.1:8080/?session=3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63";
    return s;
  }();

 private:
  // The default-constructed Status is what the server answers with 200.
  vantrel::Status record(std::string call) {
    std::lock_guard lock(mutex);
    calls_.push_back(std::move(call));
    return {};
  }
  std::vector<std::string> calls_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Set when reading the response fails, which the oversize test uses to see a dropped connection.
  bool closed = false;  // the server closed the connection without an answer
};

// The wrong token in the login test has the same 64-character length. A refusal there therefore
// does not rest on a length check.
const std::string kToken(64, 'c');
const std::string kClient = "0b8e6f3a-2c4d-4b1e-9f7a-6d5c4b3a2e1f";

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, read back through port(). The cookie name carries
    // that port: for port 41234 it becomes "vantrel_control_41234=cccc…".
    auto started = ControlServer::start(runtime_.executor(), {0, kToken}, session_);
    ASSERT_TRUE(started) << started.error().message();
    server_ = *started;
    port_ = server_->port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    cookie_ = "vantrel_control_" + std::to_string(port_) + "=" + kToken;
  }
  void TearDown() override {
    // Only stops a server that started. block_on waits until stop() has finished.
    if (server_) runtime_.block_on(server_->stop());
  }

  // Each call opens a new connection with its own io_context, sends one request and reads one
  // response, all blocking and bounded by a 10-second expiry.
  Reply request(http::verb method, const std::string& target, std::vector<std::pair<std::string, std::string>> fields,
                const std::string& body = {}) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    stream.expires_after(10s);
    http::request<http::string_body> req{method, target, 11};
    // Host is set before the caller's fields, so a "Host" entry in fields replaces it, as the
    // Host-mismatch check needs.
    req.set(http::field::host, host_);
    for (auto& [name, value] : fields) req.set(name, value);
    req.body() = body;
    // Fills in Content-Length for the body.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(stream, buffer, res, ec);
    Reply reply;
    if (ec) {
      reply.closed = true;
      return reply;
    }
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
      std::string name(field.name_string());
      // Header names are lower-cased so lookups ignore case. A repeated header keeps only its last
      // value.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = std::string(field.value());
    }
    reply.body = res.body();
    return reply;
  }

  // What the page's own fetch() sends.
  Reply post(const std::string& target, const std::string& body) {
    return request(http::verb::post, target,
                   {{"Cookie", cookie_}, {"Origin", "http://" + host_}, {"X-Vantrel-Token", kToken},
                    {"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}},
                   body);
  }

  vantrel::log::ScopedCapture log_{"vantrel_host=debug"};
  vantrel::async::Runtime runtime_{2};
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
  std::shared_ptr<ControlServer> server_;
  std::uint16_t port_ = 0;
  std::string host_, cookie_;
};

// No cookie and a wrong token both get 403. The right token gets a 303 back to "/" that sets the
// port-named cookie.
TEST_F(ControlServerTest, LogsInWithTheTokenAndServesThePageWithAStrictPolicy) {
  EXPECT_EQ(request(http::verb::get, "/", {}).status, 403);
  EXPECT_EQ(request(http::verb::get, "/?token=" + std::string(64, 'd'), {}).status, 403);

  Reply login = request(http::verb::get, "/?token=" + kToken, {});
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.headers["location"], "/");
  EXPECT_EQ(login.headers["set-cookie"], cookie_ + "; Path=/; HttpOnly; SameSite=Strict");

  Reply page = request(http::verb::get, "/", {{"Cookie", cookie_}});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  // The page carries the token in a meta tag, which is where the page's own requests can pick it
  // up for X-Vantrel-Token.
  EXPECT_NE(page.body.find("<meta name=\"vantrel-token\" content=\"" + kToken + "\">"), std::string::npos);
  const std::string csp = page.headers["content-security-policy"];
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
  // No "unsafe" anywhere in the policy rules out 'unsafe-inline' and 'unsafe-eval'.
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
  EXPECT_EQ(page.headers["x-frame-options"], "DENY");

  // The script and stylesheet are refused without the cookie, just like the page.
  for (const char* asset : {"/control.js", "/control.css"}) {
    EXPECT_EQ(request(http::verb::get, asset, {}).status, 403) << asset;
    EXPECT_EQ(request(http::verb::get, asset, {{"Cookie", cookie_}}).status, 200) << asset;
  }
  const Reply qr = request(http::verb::get, "/qr.svg", {{"Cookie", cookie_}});
  EXPECT_EQ(qr.status, 200);
  EXPECT_TRUE(qr.body.starts_with("<svg")) << qr.body.substr(0, 40);
  EXPECT_EQ(request(http::verb::get, "/nothing-here", {{"Cookie", cookie_}}).status, 404);
}

TEST_F(ControlServerTest, ChangesNeedTheTokenAndThePagesOrigin) {
  const std::string pause = R"({"paused":true})";
  // Sends the pause request with every usual header except the named one. Sec-Fetch-Site is not in
  // this list at all.
  auto without = [&](const std::string& skipped) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"Cookie", cookie_}, {"Origin", "http://" + host_}, {"X-Vantrel-Token", kToken},
        {"Content-Type", "application/json"}};
    std::erase_if(fields, [&](const auto& f) { return f.first == skipped; });
    return request(http::verb::post, "/api/pause", fields, pause).status;
  };
  EXPECT_EQ(without("X-Vantrel-Token"), 403);  // a form or a cross-site request carries only the cookie
  EXPECT_EQ(without("Origin"), 403);
  // An Origin naming another port of the same address is refused like a missing one.
  EXPECT_EQ(request(http::verb::post, "/api/pause",
                    {{"Cookie", cookie_}, {"Origin", "http://127.0.0.1:8080"}, {"X-Vantrel-Token", kToken},
                     {"Content-Type", "application/json"}},
                    pause)
                .status,
            403);
  // A Host header naming another host is refused even with a valid cookie, and even on a GET.
  EXPECT_EQ(request(http::verb::get, "/api/state", {{"Cookie", cookie_}, {"Host", "attacker.example:" + std::to_string(port_)}})
                .status,
            403);
  EXPECT_EQ(request(http::verb::put, "/api/pause", {{"Cookie", cookie_}}).status, 405);
  // None of the refused requests reached the session.
  EXPECT_TRUE(session_->calls().empty());

  EXPECT_EQ(post("/api/pause", pause).status, 200);
  EXPECT_EQ(post("/api/kick", R"({"client_id":")" + kClient + "\"}").status, 200);
  EXPECT_EQ(post("/api/input", R"({"client_id":")" + kClient + R"(","allowed":false})").status, 200);
  // accept:false is recorded as "refuse".
  EXPECT_EQ(post("/api/admit", R"({"client_id":")" + kClient + R"(","accept":false})").status, 200);
  EXPECT_EQ(post("/api/access", R"({"app":"Reaper","access":"block"})").status, 200);
  EXPECT_EQ(post("/api/ask", R"({"enabled":true})").status, 200);
  EXPECT_EQ(session_->calls(), (std::vector<std::string>{"pause", "kick " + kClient, "input " + kClient + " off",
                                                         "refuse " + kClient, "access Reaper block", "ask on"}));

  // A refused action says why; bad requests never reach the session.
  const Reply save = post("/api/save", "{}");
  // The session's error becomes a 409 whose body carries its message.
  EXPECT_EQ(save.status, 409);
  EXPECT_NE(save.body.find("Permission denied"), std::string::npos);
  // A bad UUID, an unknown access name, a body that is not JSON and an unknown path are all turned
  // down before the session. The count stays at the six earlier actions plus save.
  EXPECT_EQ(post("/api/kick", R"({"client_id":"not-a-uuid"})").status, 400);
  EXPECT_EQ(post("/api/access", R"({"app":"Reaper","access":"everything"})").status, 400);
  EXPECT_EQ(post("/api/pause", "paused").status, 400);
  EXPECT_EQ(post("/api/reboot", "{}").status, 404);
  EXPECT_EQ(session_->calls().size(), 7u);

  const Reply state = request(http::verb::get, "/api/state", {{"Cookie", cookie_}});
  ASSERT_EQ(state.status, 200);
  // The earlier pause request changed the FakeSession state, and /api/state reports it.
  EXPECT_EQ(nlohmann::json::parse(state.body)["paused"], true);
}

TEST_F(ControlServerTest, OversizedRequestsAreCutOff) {
  // A 9000-byte header and a body of about 5000 bytes both get the connection closed without an
  // answer, and nothing reaches the session.
  EXPECT_TRUE(request(http::verb::get, "/", {{"Cookie", cookie_}, {"X-Filler", std::string(9000, 'x')}}).closed);
  EXPECT_TRUE(post("/api/pause", "{\"paused\":true,\"x\":\"" + std::string(5000, 'x') + "\"}").closed);
  EXPECT_TRUE(session_->calls().empty());
  // The server keeps answering after cutting those connections off.
  EXPECT_EQ(request(http::verb::get, "/", {{"Cookie", cookie_}}).status, 200);  // still serving
}

// A raw socket is used because the stream response never ends, so a full HTTP read would not
// return.
TEST_F(ControlServerTest, TheEventStreamSendsEachChange) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  const std::string head = "GET /api/events HTTP/1.1\r\nHost: " + host_ + "\r\nCookie: " + cookie_ + "\r\n\r\n";
  asio::write(socket, asio::buffer(head));

  std::string received;
  // Reads until `pattern` shows up in what arrived, for at most five seconds.
  auto read_until_seen = [&](const std::regex& pattern) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls without blocking every 20 ms until the pattern appears or five seconds pass. A read
    // error such as the peer closing stops early. received keeps growing across calls, so a later
    // search also sees earlier data.
    while (!std::regex_search(received, pattern) && std::chrono::steady_clock::now() < deadline) {
      char chunk[4096];
      socket.non_blocking(true);
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      if (ec) break;
      received.append(chunk, n);
    }
    return std::regex_search(received, pattern);
  };
  // The first event carries the current state. The response headers sit in the same buffer, so
  // they are checked next.
  ASSERT_TRUE(read_until_seen(std::regex("event: state\ndata: \\{[^\n]*\"paused\":false")))
      << received;
  EXPECT_NE(received.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(received.find("Content-Security-Policy: default-src 'none'"), std::string::npos);

  // The clock starts before the POST, so the limit covers the request and the push together.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(post("/api/pause", R"({"paused":true})").status, 200);
  // "paused":true can only come from the change just made, since the first event reported false.
  ASSERT_TRUE(read_until_seen(std::regex("\"paused\":true"))) << received;
  // Pushed at once, not at the next once-a-second look.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 900ms);
}

}  // namespace
