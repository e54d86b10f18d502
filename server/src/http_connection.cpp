/*
 * Serves one accepted connection: an optional TLS handshake, then a loop of HTTP requests read
 * with size limits and a timeout. A request that upgrades on the WebSocket path is handed to the
 * WebSocket client and ends the loop. Any other request is answered with ICE servers for a session
 * member, a static file from the web root, or an error. Connections over the caps get a fixed 503
 * instead. The ticket lives in serve_connection's coroutine frame, so the address count is
 * released only when serving ends.
 */
#include "http_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "static_files.hpp"
#include "turn_credentials.hpp"
#include "vantrel/shared/http_target.hpp"
#include "vantrel/core/log.hpp"
#include "websocket_client.hpp"

namespace vantrel_signaling {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using vantrel::async::awaitable;
using Request = http::request<http::string_body>;

const vantrel::log::Logger kLog{"vantrel_signaling"};
// Errors come back as values rather than exceptions, so a failed read, write or handshake just
// ends the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::chrono::seconds kTlsHandshakeTimeout{10};
// A request whose header or body goes past these limits makes async_read fail, and the connection
// is dropped without an answer.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024;
constexpr std::string_view kIceServersPath = "/ice-servers";
constexpr std::chrono::seconds kRefusalTimeout{2};

using vantrel_shared::http::path_of;

// The value of `key` in the target's query ("" when absent).
std::string_view query_value(std::string_view target, std::string_view key) {
  return vantrel_shared::http::query_value(target, key).value_or("");
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Casting to unsigned char keeps std::tolower defined for bytes above 0x7f; "Example.ORG:8080"
  // matches "example.org:8080".
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A Host header that is a plain host name or address with an optional port.
bool plain_host(std::string_view host) {
  // Only these characters pass, so a Host with spaces, quotes or semicolons is never copied into
  // the policy header or matched against an origin.
  return !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
}

// Pages of other sites may not ask for ICE servers: a request that names its page's origin must
// name this server as it was addressed (over http or https: a TLS proxy may stand in front) or
// an origin the operator allowed. Requests without an Origin (same-origin GETs, programs) pass.
bool origin_allowed(const Request& request, const ServerContext& context) {
  const auto origin_field = request.find(http::field::origin);
  if (origin_field == request.end()) return true;
  const std::string_view origin = origin_field->value();
  const std::string_view host = request[http::field::host];
  if (plain_host(host)) {
    for (std::string_view scheme : {"http://", "https://"}) {
      if (origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
          equals_ignoring_case(origin.substr(scheme.size()), host)) {
        return true;
      }
    }
  }
  // Allowed origins are compared whole and without regard to case; there is no pattern matching.
  return std::any_of(context.allowed_origins.begin(), context.allowed_origins.end(),
                     [&](const std::string& allowed) { return equals_ignoring_case(origin, allowed); });
}

// The viewer's pages load only their own scripts, styles and images, talk only to this server,
// and may not be framed by other pages.
std::string content_security_policy(const Request& request) {
  std::string connect = "'self'";
  if (const std::string_view host = request[http::field::host]; plain_host(host)) {
    connect += fmt::format(" ws://{0} wss://{0}", host);  // browsers whose 'self' leaves out WebSockets
  }
  return fmt::format(
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
      "media-src 'self' blob:; connect-src {}; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
      connect);
}

template <class Body>
void common_headers(http::response<Body>& response, const Request& request) {
  response.set(http::field::server, "vantrel-signaling");
  response.set("X-Content-Type-Options", "nosniff");
  // The response's keep-alive follows the request's, matching what serve_http does after writing
  // it.
  response.keep_alive(request.keep_alive());
}

http::message_generator text_response(const Request& request, http::status status,
                                      std::string_view text) {
  http::response<http::string_body> response{status, request.version()};
  common_headers(response, request);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  // A 405 answer names the methods that are served in its Allow header.
  if (status == http::status::method_not_allowed) response.set(http::field::allow, "GET, HEAD");
  if (request.method() != http::verb::head) response.body() = std::string(text) + "\n";
  response.prepare_payload();
  // prepare_payload sets the length from the empty HEAD body, so the length is set again to what
  // GET would send (text plus newline).
  if (request.method() == http::verb::head) response.content_length(text.size() + 1);
  return response;
}

// The ICE servers a member of a session should use: the TURN relay with fresh short-lived
// credentials, or an empty list. Only for a client that is in the session it names
// (?session=<id>&client=<id>), asked from this server's own pages. Never cached: every answer
// carries new credentials.
http::message_generator ice_servers_response(const Request& request, const ServerContext& context) {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    return text_response(request, http::status::method_not_allowed, "Method not allowed");
  }
  if (!origin_allowed(request, context)) {
    context.tally->add("ICE server requests refused from pages of other origins");
    return text_response(request, http::status::forbidden, "Not from this origin");
  }
  const auto session = SessionId::parse(query_value(request.target(), "session"));
  const auto client = ClientId::parse(query_value(request.target(), "client"));
  // A missing id, a malformed id and a non-member all get the same answer and the same tally line.
  if (!session || !client || !context.registry.is_member(*session, *client)) {
    context.tally->add("ICE server requests refused from clients not in the session they named");
    return text_response(request, http::status::forbidden,
                         "ICE servers are for members of a session: ask with ?session=<id>&client=<id>");
  }
  http::response<http::string_body> response{http::status::ok, request.version()};
  common_headers(response, request);
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  // Credentials are built even for HEAD, so its Content-Length equals the length of the body a GET
  // would carry.
  const std::string body = ice_servers_body(context.turn, std::chrono::system_clock::now());
  if (request.method() != http::verb::head) response.body() = body;
  response.prepare_payload();
  if (request.method() == http::verb::head) response.content_length(body.size());
  return response;
}

http::message_generator static_response(const Request& request,
                                        const std::optional<std::filesystem::path>& web_root) {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    return text_response(request, http::status::method_not_allowed, "Method not allowed");
  }
  // A plain GET on the WebSocket path gets 426 rather than a file lookup.
  if (path_of(request.target()) == kWebSocketPath) {
    return text_response(request, http::status::upgrade_required, "This is the WebSocket endpoint");
  }
  if (!web_root) return text_response(request, http::status::not_found, "Not found");
  const StaticLookup lookup = find_static_file(*web_root, request.target());
  if (lookup.outcome == StaticLookup::Outcome::BadRequest) {
    return text_response(request, http::status::bad_request, "Bad request");
  }
  if (lookup.outcome == StaticLookup::Outcome::NotFound) {
    return text_response(request, http::status::not_found, "Not found");
  }
  http::file_body::value_type file;
  beast::error_code ec;
  file.open(lookup.file.c_str(), beast::file_mode::scan, ec);
  // A file that cannot be opened after the lookup found it is answered as not found.
  if (ec) return text_response(request, http::status::not_found, "Not found");
  const std::uint64_t size = file.size();

  // HEAD and GET share this, so both carry the same headers and the file's length.
  auto finish = [&](auto& response) {
    common_headers(response, request);
    response.set(http::field::content_type, content_type_for(lookup.file));
    response.set(http::field::cache_control, "no-cache");
    response.set("Content-Security-Policy", content_security_policy(request));
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    response.content_length(size);
  };
  if (request.method() == http::verb::head) {
    // HEAD sends no body; the opened file is closed when it goes out of scope.
    http::response<http::empty_body> response{http::status::ok, request.version()};
    finish(response);
    return response;
  }
  http::response<http::file_body> response{std::piecewise_construct, std::make_tuple(std::move(file)),
                                           std::make_tuple(http::status::ok, request.version())};
  finish(response);
  return response;
}

void shutdown_transport(beast::tcp_stream& stream) {
  beast::error_code ignored;
  // Only the send half is shut: the peer sees end of stream after the last response, and errors
  // are ignored because the connection is ending anyway.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

template <class Stream>
awaitable<void> serve_http(Stream stream, ServerContext& context, std::string address) {
  beast::flat_buffer buffer;
  for (;;) {
    // A new parser is used for each request so the limits apply per request, while the shared
    // buffer keeps bytes the client sent ahead for the next one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    // This deadline is reset only here, so it covers both reading the request and writing its
    // answer.
    beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
    auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (read_ec) co_return;
    Request request = parser.release();

    if (beast::websocket::is_upgrade(request) && path_of(request.target()) == kWebSocketPath) {
      // The deadline is lifted so the 30 s request limit cannot cut a long-lived WebSocket; the
      // stream and its address pass to the WebSocket client.
      beast::get_lowest_layer(stream).expires_never();
      co_await run_websocket_client(std::move(stream), std::move(request), context, std::move(address));
      co_return;
    }
    const bool keep_alive = request.keep_alive();
    kLog.debug("{} {}", std::string_view(request.method_string()), std::string_view(request.target()));
    // An upgrade request on any other path gets 404 rather than a page.
    http::message_generator response =
        beast::websocket::is_upgrade(request)         ? text_response(request, http::status::not_found, "Not found")
        : path_of(request.target()) == kIceServersPath ? ice_servers_response(request, context)
                                                       : static_response(request, context.web_root);
    auto [write_ec, written] = co_await beast::async_write(stream, std::move(response), kTuple);
    // keep_alive was read from the request beforehand; the loop ends on a write error or when the
    // client did not ask for keep-alive.
    if (write_ec || !keep_alive) break;
  }
  // Plain TCP is half-closed; TLS sends its close_notify under a fresh 10 s limit, and the result
  // is not checked.
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    shutdown_transport(stream);
  } else {
    beast::get_lowest_layer(stream).expires_after(kTlsHandshakeTimeout);
    co_await stream.async_shutdown(kTuple);
  }
}

}  // namespace

awaitable<void> serve_connection(asio::ip::tcp::socket socket, ServerContext& context,
                                 ConnectionCaps::Ticket ticket) {
  beast::tcp_stream tcp(std::move(socket));
  if (!context.tls) {
    co_await serve_http(std::move(tcp), context, ticket.address());
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), *context.tls);
  beast::get_lowest_layer(tls).expires_after(kTlsHandshakeTimeout);
  // The handshake is bounded by 10 s; on failure it is logged at debug level and the connection
  // ends, releasing the ticket.
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) {
    kLog.debug("TLS handshake failed: {}", ec.message());
    co_return;
  }
  co_await serve_http(std::move(tls), context, ticket.address());
}

awaitable<void> refuse_connection(asio::ip::tcp::socket socket, ConnectionCaps::Refusal refusal) {
  const std::string_view reason = refusal == ConnectionCaps::Refusal::ServerFull
                                      ? "The server has too many connections; try again later\n"
                                      : "Too many connections from your address; close some and try again\n";
  // Written without reading the request, which plain HTTP clients and browsers accept.
  const std::string reply = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nServer: vantrel-signaling\r\nConnection: close\r\n"
      "Retry-After: 10\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n\r\n{}",
      reason.size(), reason);
  // The write is bounded by 2 s, its result is ignored, and the socket is then half-closed.
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(kRefusalTimeout);
  co_await asio::async_write(stream, asio::buffer(reply), kTuple);
  shutdown_transport(stream);
}

}  // namespace vantrel_signaling
