/*
 * Serves the control page over HTTP on 127.0.0.1. start binds a loopback listener, trying up to
 * ten consecutive ports, and hands it to a Server whose accept loop gives each connection its own
 * strand and coroutine. Every request first gets the RequestGuard's verdict. Allowed GETs return
 * the state, a QR code or a built-in page asset, allowed POSTs become ControlActions calls, and
 * GET /api/events turns into a server-sent event stream that pushes the state when it changes. A
 * mutex guards the connection list and refusal count shared across strands, and a TaskCounter lets
 * stop wait until every spawned coroutine has ended.
 */
#include "control/control_server.hpp"

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "control/event_stream.hpp"
#include "control/page_assets.hpp"
#include "control/qr_svg.hpp"
#include "control/request_guard.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host::control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using vantrel::async::awaitable;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using namespace std::chrono_literals;

const vantrel::log::Logger kLog{"vantrel_host::control"};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
constexpr std::size_t kMaxBodyBytes = 4 * 1024;
constexpr auto kRequestTimeout = 15s;
// A connection beyond this count is accepted and then closed at once.
constexpr std::size_t kMaxConnections = 32;
constexpr std::size_t kMaxEventStreams = 8;
// Consecutive ports tried from the configured one; a configured port of 0 gets a single try.
constexpr int kPortsTried = 10;
constexpr auto kStreamRecheck = 1s;  // the clients' figures change without any event
constexpr auto kKeepAlive = 15s;
constexpr auto kRefusalLogPeriod = 10s;

// Only the page's own files, no inline script or style, no frames, no other destinations.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// The same headers as make_response sets, as raw text for the event stream's head, which is
// written by hand rather than as a beast response.
std::string common_headers_text() {
  return fmt::format(
      "Server: vantrel-host\r\nContent-Security-Policy: {}\r\nX-Frame-Options: DENY\r\n"
      "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"
      "Cross-Origin-Opener-Policy: same-origin\r\nCross-Origin-Resource-Policy: same-origin\r\n",
      kContentSecurityPolicy);
}

Response make_response(const Request& request, http::status status, std::string_view content_type,
                       std::string body) {
  Response response{status, request.version()};
  response.set(http::field::server, "vantrel-host");
  response.set("Content-Security-Policy", kContentSecurityPolicy);
  response.set("X-Frame-Options", "DENY");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set(http::field::cache_control, "no-store");
  response.set("Cross-Origin-Opener-Policy", "same-origin");
  response.set("Cross-Origin-Resource-Policy", "same-origin");
  response.set(http::field::content_type, content_type);
  response.keep_alive(request.keep_alive());
  const std::size_t length = body.size();
  // For HEAD the body stays empty, and Content-Length is set afterwards to the size the body would
  // have had, overriding what prepare_payload derived from the empty body.
  if (request.method() != http::verb::head) response.body() = std::move(body);
  response.prepare_payload();
  if (request.method() == http::verb::head) response.content_length(length);
  return response;
}

Response text(const Request& request, http::status status, std::string_view message) {
  return make_response(request, status, "text/plain; charset=utf-8", std::string(message) + "\n");
}

Response json_reply(const Request& request, http::status status, const json& body) {
  return make_response(request, status, "application/json", body.dump());
}

Response failure(const Request& request, http::status status, std::string_view message) {
  return json_reply(request, status, {{"ok", false}, {"error", message}});
}

std::optional<std::string_view> header(const Request& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value());
}

std::optional<std::string_view> header(const Request& request, std::string_view name) {
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value());
}

// Nothing is returned for a missing member, a non-string, or text that ClientId::parse rejects.
std::optional<ClientId> client_of(const json& body) {
  if (!body.contains("client_id") || !body["client_id"].is_string()) return std::nullopt;
  auto id = ClientId::parse(body["client_id"].get<std::string>());
  if (!id) return std::nullopt;
  return *id;
}

std::optional<bool> flag_of(const json& body, const char* key) {
  if (!body.contains(key) || !body[key].is_boolean()) return std::nullopt;
  return body[key].get<bool>();
}

// Completion handler for co_spawn; a null exception_ptr means the coroutine finished normally.
void report_failure(std::exception_ptr error) {
  if (error) vantrel::async::report_task_exception(error);
}

class Server final : public ControlServer, public std::enable_shared_from_this<Server> {
 public:
  Server(vantrel::async::Executor executor, tcp::acceptor acceptor, vantrel::async::Executor acceptor_strand,
         RequestGuard guard, std::shared_ptr<ControlActions> actions)
      : executor_(std::move(executor)),
        acceptor_(std::move(acceptor)),
        acceptor_strand_(std::move(acceptor_strand)),
        guard_(std::move(guard)),
        actions_(std::move(actions)),
        tasks_(std::make_shared<vantrel::async::TaskCounter>()) {}

  // Needs the Server to be owned by a shared_ptr already, since it calls shared_from_this; start
  // does this before calling run. The counter token keeps stop waiting until the accept loop ends.
  void run() {
    asio::co_spawn(acceptor_strand_,
                   [self = shared_from_this(), token = vantrel::async::TaskCounter::start(tasks_)]() {
                     return self->accept_loop();
                   },
                   report_failure);
  }

  std::uint16_t port() const override { return guard_.port(); }
  std::string login_url() const override {
    return fmt::format("http://127.0.0.1:{}/?token={}", guard_.port(), guard_.token());
  }
  void notify_changed() override { notifier_.notify(); }

  // The flag is set first so every loop ends at its next check. The acceptor is closed on its own
  // strand, and each socket on its connection's strand, so no close runs alongside an operation on
  // the same object. Waking the notifier ends the waits of event streams, and stop returns once
  // every counted task has finished.
  awaitable<void> stop() override {
    stopping_.store(true);
    asio::post(acceptor_strand_, [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
    });
    {
      std::lock_guard lock(mutex_);
      for (auto& connection : connections_) {
        // The weak pointer lets a finished connection go; when lock fails there is nothing to
        // close.
        asio::post(connection.strand, [stream = connection.stream] {
          if (auto open = stream.lock()) open->socket().close();
        });
      }
    }
    notifier_.notify();
    co_await tasks_->wait_idle();
  }

 private:
  // One entry per live connection, so that stop can reach each socket on its own strand.
  struct Connection {
    vantrel::async::Executor strand;
    std::weak_ptr<beast::tcp_stream> stream;
  };

  awaitable<void> accept_loop() {
    for (;;) {
      // Each connection gets its own strand, so its coroutine and stop's close never run at the
      // same time.
      auto strand = asio::make_strand(executor_);
      auto [ec, socket] = co_await acceptor_.async_accept(strand, kTuple);
      // During stop the loop ends whatever accept reported, including a socket that was just
      // accepted.
      if (stopping_.load()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        kLog.debug("Control page: accept failed: {}", ec.message());
        continue;
      }
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      std::list<Connection>::iterator entry;
      {
        std::lock_guard lock(mutex_);
        if (connections_.size() >= kMaxConnections) {
          kLog.debug("Control page: too many connections, one refused");
          continue;  // the socket closes with the stream
        }
        // Iterators into a std::list stay valid while other entries come and go, so the coroutine
        // can later erase exactly its own entry.
        entry = connections_.insert(connections_.end(), Connection{strand, stream});
      }
      asio::co_spawn(strand,
                     [self = shared_from_this(), stream, entry,
                      token = vantrel::async::TaskCounter::start(tasks_)]() -> awaitable<void> {
                       co_await self->serve(*stream);
                       std::lock_guard lock(self->mutex_);
                       self->connections_.erase(entry);
                     },
                     report_failure);
    }
  }

  awaitable<void> serve(beast::tcp_stream& stream) {
    beast::flat_buffer buffer;
    while (!stopping_.load()) {
      // A fresh parser for each request, while the buffer persists so bytes already read past one
      // request are kept for the next.
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(kMaxBodyBytes);
      // The deadline covers reading one request, so an idle keep-alive connection ends after 15
      // seconds.
      stream.expires_after(kRequestTimeout);
      auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kTuple);
      // A timeout, a closed peer, or a header or body over its limit ends the connection without a
      // reply.
      if (read_error) break;
      Request request = parser.release();
      const Decision decision = check(request);
      // Only an allowed GET of /api/events becomes a stream, and the connection ends when the
      // stream does, since its head says Connection: close.
      if (decision.verdict == Verdict::Allow && request.method() == http::verb::get &&
          path_of(request.target()) == "/api/events") {
        co_await stream_events(stream, request);
        break;
      }
      Response response = co_await respond(request, decision);
      const bool keep_alive = response.keep_alive();
      auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
      if (write_error || !keep_alive) break;
    }
    beast::error_code ignored;
    // Only the sending half is shut down here; the socket closes when the last owner of the stream
    // lets it go.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // All Cookie fields from the first one on are joined with "; " into one value; a request without
  // any Cookie field gives the guard nothing instead of an empty text.
  Decision check(const Request& request) {
    std::string cookies;
    for (auto it = request.find(http::field::cookie); it != request.end() && it->name() == http::field::cookie;
         ++it) {
      if (!cookies.empty()) cookies += "; ";
      cookies += it->value();
    }
    RequestFacts facts{request.method_string(), request.target(), request[http::field::host],
                       header(request, http::field::origin), header(request, "Sec-Fetch-Site"),
                       request.find(http::field::cookie) == request.end() ? std::nullopt
                                                                          : std::optional<std::string_view>(cookies),
                       header(request, kTokenHeader)};
    Decision decision = guard_.check(facts);
    // Allow and LogIn are ordinary outcomes; only the other verdicts count as refusals.
    if (decision.verdict != Verdict::Allow && decision.verdict != Verdict::LogIn) note_refusal(decision);
    return decision;
  }

  // Refusals are logged at most once every 10 seconds, with how many there were.
  void note_refusal(const Decision& decision) {
    std::lock_guard lock(mutex_);
    ++refusals_;
    const auto now = std::chrono::steady_clock::now();
    // last_refusal_log_ starts at the clock's epoch, so the first refusal is logged as 1. If four
    // more come within 10 seconds they are only counted, and a refusal after that is logged as 5
    // with its own reason.
    if (now - last_refusal_log_ < kRefusalLogPeriod) return;
    kLog.warn("Control page: refused {} request(s) ({})", refusals_, decision.reason);
    refusals_ = 0;
    last_refusal_log_ = now;
  }

  awaitable<Response> respond(const Request& request, const Decision& decision) {
    switch (decision.verdict) {
      case Verdict::Allow: break;
      case Verdict::LogIn: {
        // A 303 that sets the login cookie and sends the browser to "/", which it then fetches
        // with GET.
        Response response = text(request, http::status::see_other, "Logged in");
        response.set(http::field::location, "/");
        response.set(http::field::set_cookie, guard_.login_cookie());
        co_return response;
      }
      case Verdict::MethodNotAllowed: {
        Response response = text(request, http::status::method_not_allowed, decision.reason);
        response.set(http::field::allow, "GET, HEAD, POST");
        co_return response;
      }
      case Verdict::NoToken:
        co_return text(request, http::status::forbidden,
                       "This page needs its access token: open the address vantrel-host printed when it started "
                       "(it is also in the file control-<port>.url in the agent's runtime folder).");
      case Verdict::WrongHost:
      case Verdict::WrongOrigin: co_return text(request, http::status::forbidden, decision.reason);
    }
    const std::string_view path = path_of(request.target());
    // Any allowed POST goes to act whatever its path; act answers an unknown path with 404.
    if (request.method() == http::verb::post) co_return co_await act(request, path);
    if (path == "/api/state") {
      const ControlState state = co_await actions_->snapshot();
      co_return json_reply(request, http::status::ok, to_json(state));
    }
    if (path == "/qr.svg") {
      const ControlState state = co_await actions_->snapshot();
      auto svg = qr_svg(state.viewer_url);
      // Both an empty viewer address and a failed encoding give 404.
      if (state.viewer_url.empty() || !svg) co_return text(request, http::status::not_found, "No viewer address");
      co_return make_response(request, http::status::ok, "image/svg+xml", std::move(*svg));
    }
    for (const PageAsset& asset : page_assets()) {
      if (asset.path != path) continue;
      std::string body(asset.body);
      if (asset.path == "/") {
        const auto at = body.find("{{TOKEN}}");
        // Only the "/" asset is edited, and only the first marker in it; 9 is the length of
        // "{{TOKEN}}".
        if (at != std::string::npos) body.replace(at, 9, guard_.token());
      }
      co_return make_response(request, http::status::ok, asset.content_type, std::move(body));
    }
    co_return text(request, http::status::not_found, "Not found");
  }

  awaitable<Response> act(const Request& request, std::string_view path) {
    const auto type = header(request, http::field::content_type);
    // A prefix test, so "application/json; charset=utf-8" passes; any other type gets 415.
    if (!type || !type->starts_with("application/json")) {
      co_return failure(request, http::status::unsupported_media_type, "Send JSON");
    }
    // With exceptions off, bad JSON gives a discarded value instead of throwing, and is_object
    // rejects it.
    const json body = json::parse(request.body(), nullptr, false);
    if (!body.is_object()) co_return failure(request, http::status::bad_request, "The body is not a JSON object");
    // Stays empty when the members are missing or of the wrong type, which gives 400 without any
    // action being called.
    std::optional<vantrel::Status> done;
    if (path == "/api/kick") {
      if (auto client = client_of(body)) done = co_await actions_->kick(*client);
    } else if (path == "/api/input") {
      auto client = client_of(body);
      auto allowed = flag_of(body, "allowed");
      if (client && allowed) done = co_await actions_->set_input_allowed(*client, *allowed);
    } else if (path == "/api/admit") {
      auto client = client_of(body);
      auto accept = flag_of(body, "accept");
      if (client && accept) done = co_await actions_->admit(*client, *accept);
    } else if (path == "/api/pause") {
      if (auto paused = flag_of(body, "paused")) done = co_await actions_->set_paused(*paused);
    } else if (path == "/api/access") {
      const bool named = body.contains("app") && body["app"].is_string() && body.contains("access") &&
                         body["access"].is_string();
      auto access = named ? parse_app_access(body["access"].get<std::string>()) : std::nullopt;
      if (access) {
        std::string app = body["app"].get<std::string>();
        done = co_await actions_->set_app_access(std::move(app), *access);
      }
    } else if (path == "/api/save") {
      done = co_await actions_->save_permissions();
    } else if (path == "/api/ask") {
      if (auto ask = flag_of(body, "enabled")) done = co_await actions_->set_ask_before_admitting(*ask);
    } else {
      co_return failure(request, http::status::not_found, "No such action");
    }
    if (!done) co_return failure(request, http::status::bad_request, "Missing or ill-typed members");
    // Event streams are woken after every action that ran, whether or not it succeeded.
    notify_changed();
    // The action's own message goes back to the page with 409.
    if (!*done) co_return failure(request, http::status::conflict, done->error().message());
    co_return json_reply(request, http::status::ok, {{"ok", true}});
  }

  awaitable<void> stream_events(beast::tcp_stream& stream, const Request& request) {
    // fetch_add returns the count before adding: with eight streams open the ninth sees 8 and is
    // turned away, and its count is taken back at once.
    if (event_streams_.fetch_add(1) >= kMaxEventStreams) {
      event_streams_.fetch_sub(1);
      Response busy = text(request, http::status::service_unavailable, "Too many open pages");
      busy.keep_alive(false);
      co_await http::async_write(stream, busy, kTuple);
      co_return;
    }
    auto wake = notifier_.subscribe();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n" +
                             common_headers_text() + "\r\nretry: 2000\n\n";
    stream.expires_after(kRequestTimeout);
    auto [head_error, head_written] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
    std::string last;
    auto last_write = std::chrono::steady_clock::now();
    while (!head_error && !stopping_.load()) {
      std::string out;
      const ControlState snapshot = co_await actions_->snapshot();
      std::string state = to_json(snapshot).dump();
      // State is sent only when its JSON text differs from the last one sent; otherwise a comment
      // line goes out once 15 seconds pass with no write.
      if (state != last) {
        out = sse_message("state", state);
        last = std::move(state);
      } else if (std::chrono::steady_clock::now() - last_write >= kKeepAlive) {
        out = ": keep-alive\n\n";
      }
      if (!out.empty()) {
        stream.expires_after(kRequestTimeout);
        auto [error, written] = co_await asio::async_write(stream, asio::buffer(out), kTuple);
        if (error) break;
        last_write = std::chrono::steady_clock::now();
      }
      // No deadline while waiting, so a quiet stream stays open; each write sets a new one.
      stream.expires_never();
      // Wakes on a change or after one second, which picks up figures that change without an
      // event.
      co_await wake->wait_for(kStreamRecheck);
    }
    // Also reached when the head could not be written, so the count always goes back down.
    event_streams_.fetch_sub(1);
  }

  vantrel::async::Executor executor_;
  tcp::acceptor acceptor_;
  vantrel::async::Executor acceptor_strand_;
  RequestGuard guard_;
  std::shared_ptr<ControlActions> actions_;
  std::shared_ptr<vantrel::async::TaskCounter> tasks_;
  ChangeNotifier notifier_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> event_streams_{0};

  std::mutex mutex_;  // guards the connections and the refusal count
  std::list<Connection> connections_;
  std::uint64_t refusals_ = 0;
  std::chrono::steady_clock::time_point last_refusal_log_{};
};

}  // namespace

vantrel::Result<std::shared_ptr<ControlServer>> ControlServer::start(vantrel::async::Executor executor,
                                                                     ControlServerOptions options,
                                                                     std::shared_ptr<ControlActions> actions) {
  // An empty token is refused before any socket is opened.
  if (options.token.empty()) return vantrel::Error("The control page needs an access token");
  auto strand = asio::make_strand(executor);
  beast::error_code ec;
  const int tries = options.port == 0 ? 1 : kPortsTried;
  // The loop also stops at 65535: from 65530 it tries 65530 to 65535, six ports.
  for (int i = 0; i < tries && options.port + i <= 65535; ++i) {
    tcp::acceptor acceptor(strand);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(options.port + i));
    acceptor.open(endpoint.protocol(), ec);
    // reuse_address lets the port be bound again while connections from an earlier run are still
    // closing.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      // Only "address in use" moves on to the next port; any other error stops the search and is
      // reported.
      if (ec != asio::error::address_in_use) break;
      continue;
    }
    // Read back so that, for a configured port of 0, the guard and the login address get the port
    // the system chose.
    const std::uint16_t port = acceptor.local_endpoint().port();
    auto server = std::make_shared<Server>(executor, std::move(acceptor), strand,
                                           RequestGuard(std::move(options.token), port), std::move(actions));
    server->run();
    return std::shared_ptr<ControlServer>(std::move(server));
  }
  // The message names the range tried, e.g. "7437-7446" for 7437 with ten tries.
  const std::string ports = tries == 1 ? std::to_string(options.port)
                                       : fmt::format("{}-{}", options.port, std::min(options.port + tries - 1, 65535));
  return vantrel::Error(fmt::format("Cannot listen on 127.0.0.1:{}: {}", ports, ec.message()));
}

}  // namespace vantrel_host::control
