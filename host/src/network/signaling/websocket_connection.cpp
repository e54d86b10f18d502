/*
 * Opens WebSocket connections to the signaling server and wraps each in one Beast-based class
 * template that serves both plain TCP and TLS streams. connect_websocket picks a path by
 * endpoint.tls. Each path builds the connection, asks for the subprotocol, resolves and connects
 * TCP, runs the TLS handshake where there is one, then the WebSocket handshake, and last sets the
 * post-open timeouts. Every failure on the way becomes the connect-error message through
 * connect_failure. All asynchronous calls return their error codes as values instead of throwing.
 */
#include "network/signaling/websocket_connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "network/signaling/connect_error.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host::network {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
const vantrel::log::Logger kLog{"vantrel_host::network::signaling"};
using vantrel::async::awaitable;
using vantrel::async::error_code;
// Each awaited operation yields a tuple led by its error_code, so every step can turn a failure
// into a Result or an Incoming kind.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long a closing handshake may take once the connection is open.
constexpr std::chrono::seconds kCloseTimeout{5};

// NextLayer is either beast::tcp_stream or an ssl_stream over it; get_lowest_layer reaches the TCP
// socket in both cases.
template <class NextLayer>
class BasicConnection final : public WebSocketConnection {
 public:
  // The arguments go straight to the websocket::stream. The plain variant passes a null context;
  // the TLS variant passes the same context it hands to the stream by reference.
  template <class... Args>
  explicit BasicConnection(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<NextLayer>& stream() { return ws_; }

  // The decorator adds Sec-WebSocket-Protocol to the opening request, so it must be set before
  // async_handshake, which both connect paths do.
  void ask_for_subprotocol(const std::string& subprotocol) {
    if (subprotocol.empty()) return;
    ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& request) {
      request.set(beast::http::field::sec_websocket_protocol, subprotocol);
    }));
  }

  // After the opening handshake: default limits, no idle time-out, no automatic pings, and a
  // bound on the closing handshake only.
  void opened() {
    websocket::stream_base::timeout timeout{};
    // Beast applies handshake_timeout to the closing handshake too; set once the opening one is
    // done, it caps close() at 5 s.
    timeout.handshake_timeout = kCloseTimeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
  }

  awaitable<error_code> write_text(std::string_view text) override {
    // The stream keeps the last text/binary setting, so each write sets it again.
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), kTuple);
    co_return ec;
  }

  awaitable<error_code> close() override {
    auto [ec] = co_await ws_.async_close(websocket::close_reason{}, kTuple);
    co_return ec;
  }

  awaitable<Incoming> read() override {
    // A fresh buffer per read keeps one message from mixing with the bytes of another.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    if (!ec) {
      // Binary frames are reported with empty data; only their kind is kept.
      if (!ws_.got_text()) co_return Incoming{Incoming::Kind::Binary, {}};
      co_return Incoming{Incoming::Kind::Text, beast::buffers_to_string(buffer.data())};
    }
    // The server's close frame arrived, and Beast has completed the closing handshake.
    if (ec == websocket::error::closed) co_return Incoming{Incoming::Kind::Closed, {}};
    // The transport ended without a closing handshake, whether as a plain EOF or a TLS stream cut
    // without close_notify; any other error is Failed with its message.
    if (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
        ec == ssl::error::stream_truncated) {
      co_return Incoming{Incoming::Kind::Ended, {}};
    }
    co_return Incoming{Incoming::Kind::Failed, ec.message()};
  }

  void abort() override {
    // Errors from closing the socket are dropped, since abort has no way to report them.
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the TLS stream that refers to it
  websocket::stream<NextLayer> ws_;
};

using PlainConnection = BasicConnection<beast::tcp_stream>;
using TlsConnection = BasicConnection<beast::ssl_stream<beast::tcp_stream>>;

// A failed connection attempt, reported by the connect-error rules.
vantrel::Error connect_failure(const ServerEndpoint& endpoint, std::string_view text) {
  // The message is built from the failure text together with the endpoint's host, port and TLS
  // flag.
  return vantrel::Error(connect_error_message(text, endpoint.host, endpoint.port, endpoint.tls));
}

// Resolves and connects the TCP stream; the error is the failure's text.
awaitable<vantrel::Result<asio::ip::tcp::endpoint>> connect_tcp(beast::tcp_stream& stream,
                                                                 const ServerEndpoint& endpoint) {
  // Without a host there is nothing to resolve; this text still goes through connect_failure like
  // any other failure.
  if (!endpoint.has_host) co_return vantrel::Error("no host name in the URL");
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // Resolves connect_host, not host_header, and passes the port as a decimal service string.
  auto [resolve_ec, results] = co_await resolver.async_resolve(
      endpoint.connect_host, std::to_string(endpoint.port), kTuple);
  if (resolve_ec) {
    co_return vantrel::Error(
        fmt::format("failed to resolve {}: {}", endpoint.connect_host, resolve_ec.message()));
  }
  // async_connect tries the resolved endpoints in order and returns the first that accepts.
  auto [connect_ec, connected] = co_await stream.async_connect(results, kTuple);
  if (connect_ec) co_return vantrel::Error(connect_ec.message());
  co_return connected;
}

// The handshake's error text, with the certificate check's own reason when that failed.
std::string tls_failure_text(SSL* ssl, const error_code& ec) {
  std::string text = fmt::format("SSL handshake failed: {}", ec.message());
  // The verification result is read even when the handshake failed for another reason; its text is
  // appended only when it is not X509_V_OK.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
  }
  return text;
}

awaitable<vantrel::Result<std::shared_ptr<WebSocketConnection>>> connect_plain(
    const ServerEndpoint& endpoint, const std::string& subprotocol) {
  auto connection = std::make_shared<PlainConnection>(nullptr, co_await asio::this_coro::executor);
  connection->ask_for_subprotocol(subprotocol);
  auto& ws = connection->stream();
  auto tcp = co_await connect_tcp(beast::get_lowest_layer(ws), endpoint);
  if (!tcp) co_return connect_failure(endpoint, tcp.error().message());
  auto [ec] = co_await ws.async_handshake(endpoint.host_header, endpoint.target, kTuple);
  if (ec) co_return connect_failure(endpoint, ec.message());
  connection->opened();
  co_return std::shared_ptr<WebSocketConnection>(std::move(connection));
}

awaitable<vantrel::Result<std::shared_ptr<WebSocketConnection>>> connect_tls(
    const ServerEndpoint& endpoint, const std::string& subprotocol) {
  // Each connection gets its own client context with the system trust store and verify_peer. The
  // second step runs only if the first succeeded, and one check covers both.
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code setup_ec;
  tls->set_default_verify_paths(setup_ec);
  if (!setup_ec) tls->set_verify_mode(ssl::verify_peer, setup_ec);
  if (setup_ec) {
    co_return vantrel::Error(fmt::format(
        "Failed to create TLS connector: {}. Check that your system TLS certificates are valid.",
        setup_ec.message()));
  }

  auto connection =
      std::make_shared<TlsConnection>(tls, co_await asio::this_coro::executor, *tls);
  connection->ask_for_subprotocol(subprotocol);
  auto& ws = connection->stream();
  // The native handle configures verification before the handshake and reports its result after a
  // failure.
  SSL* native = ws.next_layer().native_handle();
  error_code address_ec;
  // make_address fails exactly when connect_host is not an IP literal.
  asio::ip::make_address(endpoint.connect_host, address_ec);
  if (address_ec) {
    // A host name: sent as SNI and checked against the certificate's names.
    SSL_set_tlsext_host_name(native, endpoint.connect_host.c_str());
    // Makes certificate verification check the certificate's names against the host.
    SSL_set1_host(native, endpoint.connect_host.c_str());
  } else {
    // An IP literal gets no SNI; the certificate is checked against the address instead.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), endpoint.connect_host.c_str());
  }

  // The order is fixed because each layer runs over the previous one: TCP, then TLS, then the
  // WebSocket upgrade.
  auto tcp = co_await connect_tcp(beast::get_lowest_layer(ws), endpoint);
  if (!tcp) co_return connect_failure(endpoint, tcp.error().message());
  auto [tls_ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
  if (tls_ec) co_return connect_failure(endpoint, tls_failure_text(native, tls_ec));
  auto [ws_ec] = co_await ws.async_handshake(endpoint.host_header, endpoint.target, kTuple);
  if (ws_ec) co_return connect_failure(endpoint, ws_ec.message());
  // This runs only after the handshakes succeed, so the 5 s limit never touches the opening
  // handshake.
  connection->opened();
  co_return std::shared_ptr<WebSocketConnection>(std::move(connection));
}

}  // namespace

awaitable<vantrel::Result<std::shared_ptr<WebSocketConnection>>> connect_websocket(
    const ServerEndpoint& endpoint, std::string subprotocol) {
  if (endpoint.tls) {
    kLog.info("Connecting with TLS to {}", endpoint.url);
    co_return co_await connect_tls(endpoint, subprotocol);
  }
  kLog.info("Connecting (insecure) to {}", endpoint.url);
  co_return co_await connect_plain(endpoint, subprotocol);
}

}  // namespace vantrel_host::network
