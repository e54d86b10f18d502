#include "websocket_client.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "vantrel/core/log.hpp"

namespace vantrel_signaling {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using protocol::ErrorCode;
using vantrel::async::awaitable;
using vantrel::async::error_code;

const vantrel::log::Logger kLog{"vantrel_signaling"};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Stream>
class WebSocketClient final : public ClientLink,
                              public std::enable_shared_from_this<WebSocketClient<Stream>> {
 public:
  WebSocketClient(Stream stream, ServerContext& context)
      : ws_(std::move(stream)),
        context_(context),
        outbound_(ws_.get_executor(), context.limits.max_queued_frames),
        flood_(context.limits.flood) {}

  awaitable<void> run(http::request<http::string_body> upgrade) {
    auto self = this->shared_from_this();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(10);  // opening and closing handshakes
    timeout.idle_timeout = std::chrono::seconds(60);       // pings after 30 s of silence
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "vantrel-signaling"); }));
    ws_.read_message_max(context_.limits.max_message_bytes);

    auto [accept_ec] = co_await ws_.async_accept(upgrade, kTuple);
    if (accept_ec) {
      kLog.debug("WebSocket handshake failed: {}", accept_ec.message());
      co_return;
    }
    while (!context_.registry.add_client(id_, self)) id_ = ClientId::random();
    kLog.debug("Client {} connected", id_);
    asio::co_spawn(ws_.get_executor(), write_loop(self), [](std::exception_ptr error) {
      if (error) vantrel::async::report_task_exception(error);
    });
    co_await read_loop();
    context_.registry.remove_client(id_);
    outbound_.close();
    close_socket();
    kLog.debug("Client {} disconnected", id_);
  }

  void send(std::string text) override {
    if (closing_.load() || dropped_.load()) return;
    const std::size_t size = text.size();
    const std::size_t queued = queued_bytes_.fetch_add(size) + size;
    if (queued > context_.limits.max_queued_bytes ||
        !outbound_.try_send(error_code{}, Outbound{std::move(text), std::nullopt})) {
      drop();
    }
  }

  void close(std::uint16_t code, std::string reason) override {
    if (closing_.exchange(true) || dropped_.load()) return;
    websocket::close_reason close_reason(static_cast<websocket::close_code>(code), reason);
    if (!outbound_.try_send(error_code{}, Outbound{{}, std::move(close_reason)})) drop();
  }

 private:
  struct Outbound {
    std::string text;
    std::optional<websocket::close_reason> close;
  };

  // A client that does not read what it is sent: the connection goes, the queue with it.
  void drop() {
    if (dropped_.exchange(true)) return;
    kLog.warn("Dropping client {}: it does not keep up with its messages", id_);
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->close_socket(); });
  }

  void close_socket() {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    bool closing = false;
    for (;;) {
      auto [ec, size] = co_await ws_.async_read(buffer, kTuple);
      if (ec) {
        if (ec == websocket::error::message_too_big) {
          kLog.info("Client {} sent a message over {} bytes; connection closed", id_,
                    context_.limits.max_message_bytes);
        } else {
          kLog.debug("Client {} connection ended: {}", id_, ec.message());
        }
        co_return;
      }
      const bool text = ws_.got_text();
      std::string message = text ? beast::buffers_to_string(buffer.data()) : std::string();
      buffer.consume(buffer.size());
      if (closing) continue;

      switch (flood_.check(FloodGuard::Clock::now())) {
        case FloodGuard::Verdict::Accept:
          break;
        case FloodGuard::Verdict::RefuseAndWarn:
          kLog.info("Client {} exceeds the message rate limit", id_);
          send(error_message_text(ErrorCode::RateLimited, "Too many messages; slow down"));
          continue;
        case FloodGuard::Verdict::Refuse:
          continue;
        case FloodGuard::Verdict::Close:
          kLog.warn("Closing client {}: message flood", id_);
          close(kClosePolicyViolation, "rate limit exceeded");
          closing = true;
          continue;
      }
      if (!text) {
        send(error_message_text(ErrorCode::InvalidMessage, "Binary frames are not supported"));
        continue;
      }
      auto decoded = protocol::decode_client_message(message);
      if (!decoded) {
        kLog.debug("Client {} sent a message that does not decode", id_);
        send(error_message_text(ErrorCode::InvalidMessage,
                                fmt::format("Invalid message: {}", decoded.error().message())));
        continue;
      }
      context_.registry.handle(id_, std::move(*decoded));
    }
  }

  static awaitable<void> write_loop(std::shared_ptr<WebSocketClient> self) {
    for (;;) {
      auto [ec, item] = co_await self->outbound_.async_receive(kTuple);
      if (ec) co_return;
      if (item.close) {
        co_await self->ws_.async_close(*item.close, kTuple);
        co_return;
      }
      self->queued_bytes_.fetch_sub(item.text.size());
      self->ws_.text(true);
      auto [write_ec, written] = co_await self->ws_.async_write(asio::buffer(item.text), kTuple);
      if (write_ec) co_return;  // the reading side ends on the same failure
    }
  }

  websocket::stream<Stream> ws_;
  ServerContext& context_;
  vantrel::async::Channel<Outbound> outbound_;
  std::atomic<std::size_t> queued_bytes_{0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> dropped_{false};
  FloodGuard flood_;
  ClientId id_ = ClientId::random();
};

}  // namespace

template <class Stream>
awaitable<void> run_websocket_client(Stream stream, http::request<http::string_body> upgrade,
                                     ServerContext& context) {
  auto running = vantrel::async::TaskCounter::start(context.websocket_tasks);
  auto client = std::make_shared<WebSocketClient<Stream>>(std::move(stream), context);
  co_await client->run(std::move(upgrade));
}

template awaitable<void> run_websocket_client<beast::tcp_stream>(
    beast::tcp_stream, http::request<http::string_body>, ServerContext&);
template awaitable<void> run_websocket_client<beast::ssl_stream<beast::tcp_stream>>(
    beast::ssl_stream<beast::tcp_stream>, http::request<http::string_body>, ServerContext&);

}  // namespace vantrel_signaling
