#include "websocket_client.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "frame_meter.hpp"
#include "json_cost.hpp"
#include "metered_stream.hpp"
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
using Clock = std::chrono::steady_clock;

const vantrel::log::Logger kLog{"vantrel_signaling"};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a host keeps the limits of remotes that left.
constexpr std::chrono::seconds kHostLimitGrace{30};

template <class Stream>
class WebSocketClient final : public ClientLink,
                              public SheddableQueue,
                              public ReadObserver,
                              public std::enable_shared_from_this<WebSocketClient<Stream>> {
 public:
  WebSocketClient(Stream stream, ServerContext& context, std::string address)
      : ws_(MeteredStream<Stream>(std::move(stream))),
        context_(context),
        limits_(context.limits()),
        address_(std::move(address)),
        outbound_(ws_.get_executor(), limits_.max_queued_frames),
        flood_(limits_.unjoined.flood),
        deadline_(ws_.get_executor()),
        meter_(limits_.unjoined.max_fragments),
        message_timer_(ws_.get_executor()) {}

  awaitable<void> run(http::request<http::string_body> upgrade) {
    auto self = this->shared_from_this();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(10);  // opening and closing handshakes
    timeout.idle_timeout = std::chrono::seconds(60);       // pings after 30 s of silence
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "vantrel-signaling"); }));
    ws_.read_message_max(limits_.unjoined.max_message_bytes);

    auto [accept_ec] = co_await ws_.async_accept(upgrade, kTuple);
    if (accept_ec) {
      kLog.debug("WebSocket handshake failed: {}", accept_ec.message());
      co_return;
    }
    ws_.next_layer().observe(this);
    while (!context_.registry.add_client(id_, self, address_)) id_ = ClientId::random();
    context_.output.attach(self);
    kLog.debug("Client {} connected from {}", id_, address_);
    asio::co_spawn(ws_.get_executor(), write_loop(self), [](std::exception_ptr error) {
      if (error) vantrel::async::report_task_exception(error);
    });
    asio::co_spawn(ws_.get_executor(), join_deadline_loop(self), [](std::exception_ptr error) {
      if (error) vantrel::async::report_task_exception(error);
    });
    asio::co_spawn(ws_.get_executor(), message_deadline_loop(self), [](std::exception_ptr error) {
      if (error) vantrel::async::report_task_exception(error);
    });
    co_await read_loop();
    context_.registry.remove_client(id_);
    context_.output.detach(this);
    {
      std::lock_guard lock(queue_mutex_);
      finished_ = true;
      release_queue_locked();
    }
    deadline_.cancel();
    message_timer_.cancel();
    outbound_.close();
    close_socket();
    kLog.debug("Client {} disconnected", id_);
  }

  void send(std::string text) override { enqueue(std::move(text), false); }
  bool offer(std::string text) override { return enqueue(std::move(text), true); }

  void close(std::uint16_t code, std::string reason) override {
    std::lock_guard lock(queue_mutex_);
    if (closing_ || dropped_ || finished_) return;
    closing_ = true;
    close_requested_.store(true);
    websocket::close_reason close_reason(static_cast<websocket::close_code>(code), reason);
    if (!outbound_.try_send(error_code{}, Outbound{{}, std::move(close_reason)})) drop_locked("its queue is full");
  }

  void set_role(ClientRole role, std::size_t remotes) override {
    std::lock_guard lock(role_mutex_);
    if (role == ClientRole::None && role_ != ClientRole::None) unjoined_since_ = Clock::now();
    role_ = role;
    remotes_ = remotes;
  }

  std::size_t queued_bytes() const override { return queued_bytes_.load(); }

  // Every byte the client sends, before the WebSocket layer parses it: control frames are
  // charged to its rates at once, and a message of too many fragments closes the connection.
  // Once the connection is closing, only the bytes are counted, up to the allowance.
  void bytes_read(std::span<const std::uint8_t> bytes) override {
    if (!read_after_close_ && close_requested_.load()) read_after_close_ = 0;
    if (read_after_close_) {
      *read_after_close_ += bytes.size();
      const std::size_t allowance = role_limits_.max_message_bytes + limits_.closing_read_allowance;
      if (*read_after_close_ > allowance && !ws_.next_layer().reading_stopped()) {
        context_.tally->add("connections that went on sending after being closed, no longer read");
        ws_.next_layer().stop_reading(limits_.closing_grace);
      }
      return;
    }
    const auto now = Clock::now();
    meter_.scan(bytes, now, scan_);
    for (const std::size_t frame : scan_.control_frames) {
      if (!admit(flood_.check(now, frame)) && closed_for_abuse_) return;
    }
    if (scan_.too_many_fragments && !closed_for_abuse_) {
      context_.tally->add(
          fmt::format("connections closed for a message in more than {} fragments", role_limits_.max_fragments));
      close_for_abuse(fmt::format("message in more than {} fragments", role_limits_.max_fragments));
    }
  }

  void shed() override {
    std::lock_guard lock(queue_mutex_);
    drop_locked("the server's output queues are full and it has the most waiting");
  }

 private:
  struct Outbound {
    std::string text;
    std::optional<websocket::close_reason> close;
  };

  // Sends that would take the queue past its limit drop the client; offers are refused instead
  // once the queue reaches the relay mark.
  bool enqueue(std::string text, bool refuse_when_backlogged) {
    const std::size_t size = text.size();
    {
      std::lock_guard lock(queue_mutex_);
      if (closing_ || dropped_ || finished_) return false;
      const std::size_t queued = queued_bytes_.load();
      if (refuse_when_backlogged && queued + size > limits_.relay_queue_mark) return false;
      if (queued + size > limits_.max_queued_bytes ||
          !outbound_.try_send(error_code{}, Outbound{std::move(text), std::nullopt})) {
        if (refuse_when_backlogged) return false;
        drop_locked("it does not keep up with its messages");
        return false;
      }
      queued_bytes_.fetch_add(size);
    }
    // Outside the lock: the budget may shed another client (or this one).
    context_.output.add(size);
    return true;
  }

  // A client that does not read what it is sent: the connection goes, the queue with it.
  void drop_locked(std::string_view why) {
    if (dropped_ || finished_) return;
    dropped_ = true;
    kLog.warn("Dropping client {}: {}", id_, why);
    release_queue_locked();
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->close_socket(); });
  }

  void release_queue_locked() { context_.output.release(queued_bytes_.exchange(0)); }

  // What a verdict of the flood guard means for a message or a control frame: true when it is
  // taken; a refusal is told to the client once per flood, and a flood that goes on closes it.
  bool admit(FloodGuard::Verdict verdict) {
    switch (verdict) {
      case FloodGuard::Verdict::Accept:
        return true;
      case FloodGuard::Verdict::RefuseAndWarn:
        kLog.info("Client {} exceeds the message rate limit ({} messages/s, {} bytes/s)", id_,
                  role_limits_.flood.messages_per_second, role_limits_.flood.bytes_per_second);
        send(error_message_text(ErrorCode::RateLimited, "Too many messages; slow down"));
        return false;
      case FloodGuard::Verdict::Refuse:
        return false;
      case FloodGuard::Verdict::Close:
        kLog.warn("Closing client {}: message flood", id_);
        close_for_abuse("rate limit exceeded");
        return false;
    }
    return false;
  }

  // Closes the connection for what it sends (1008): nothing it sends from now on is handled or
  // even read, and it is dropped once its close frame has had time to go out.
  void close_for_abuse(std::string reason) {
    if (closed_for_abuse_) return;
    closed_for_abuse_ = true;
    close(kClosePolicyViolation, std::move(reason));
    ws_.next_layer().stop_reading(limits_.closing_grace);
  }

  void close_socket() {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Takes up limits the registry set since the last message. A host keeps the limits of its
  // larger number of remotes for a while after some left: it still answers what they asked.
  void apply_role() {
    ClientRole role;
    std::size_t remotes;
    {
      std::lock_guard lock(role_mutex_);
      role = role_;
      remotes = remotes_;
    }
    const auto now = Clock::now();
    if (role == ClientRole::Host && applied_role_ == ClientRole::Host && remotes < applied_remotes_ &&
        now < keep_remotes_until_) {
      remotes = applied_remotes_;
    }
    if (role == applied_role_ && remotes == applied_remotes_) return;
    keep_remotes_until_ = now + kHostLimitGrace;
    applied_role_ = role;
    applied_remotes_ = remotes;
    role_limits_ = limits_.for_role(role, remotes);
    flood_.set_limits(role_limits_.flood, now);
    meter_.set_max_fragments(role_limits_.max_fragments);
    ws_.read_message_max(role_limits_.max_message_bytes);
  }

  std::optional<Clock::time_point> unjoined_since() {
    std::lock_guard lock(role_mutex_);
    if (role_ != ClientRole::None) return std::nullopt;
    return unjoined_since_;
  }

  // Closes the connection once it has spent `join_deadline` without a session.
  static awaitable<void> join_deadline_loop(std::shared_ptr<WebSocketClient> self) {
    const auto deadline = self->limits_.join_deadline;
    for (;;) {
      const auto since = self->unjoined_since();
      self->deadline_.expires_at((since ? *since : Clock::now()) + deadline);
      auto [ec] = co_await self->deadline_.async_wait(kTuple);
      if (ec) co_return;  // the connection ended
      const auto still = self->unjoined_since();
      if (still && Clock::now() >= *still + deadline) {
        self->context_.tally->add(fmt::format("connections closed for not registering or joining within {}s",
                                              deadline.count()));
        self->close(kClosePolicyViolation, fmt::format("register or join within {}s", deadline.count()));
        co_return;
      }
    }
  }

  // Closes the connection once a message (or a frame outside one) has been arriving for longer
  // than `message_deadline`: fragments that never end a message, or a frame that trickles in.
  static awaitable<void> message_deadline_loop(std::shared_ptr<WebSocketClient> self) {
    const auto deadline = self->limits_.message_deadline;
    for (;;) {
      if (self->close_requested_.load()) co_return;  // the closing handshake has its own time-out
      const auto since = self->meter_.open_since();
      const auto now = Clock::now();
      if (since && now >= *since + deadline) {
        self->context_.tally->add(
            fmt::format("connections closed for a message unfinished after {}s", deadline.count()));
        self->close_for_abuse(fmt::format("message not finished within {}s", deadline.count()));
        co_return;
      }
      self->message_timer_.expires_at(since ? *since + deadline : now + deadline);
      auto [ec] = co_await self->message_timer_.async_wait(kTuple);
      if (ec) co_return;  // the connection ended
    }
  }

  awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      apply_role();
      auto [ec, size] = co_await ws_.async_read(buffer, kTuple);
      if (ec) {
        if (ec == websocket::error::message_too_big) {
          context_.tally->add(fmt::format("connections closed for a message over {} bytes",
                                          role_limits_.max_message_bytes));
        } else {
          kLog.debug("Client {} connection ended: {}", id_, ec.message());
        }
        co_return;
      }
      const bool text = ws_.got_text();
      std::string message = text ? beast::buffers_to_string(buffer.data()) : std::string();
      buffer.consume(buffer.size());
      // Each frame counts as a message, and the bytes on the wire as its size. (Messages that
      // arrive after the connection began to close were not followed frame by frame.)
      const auto cost = meter_.take_finished().value_or(FrameMeter::MessageCost{1, size});
      if (closed_for_abuse_) continue;
      if (!admit(flood_.check(Clock::now(), cost.bytes, cost.frames))) continue;
      if (!text) {
        send(error_message_text(ErrorCode::InvalidMessage, "Binary frames are not supported"));
        continue;
      }
      if (auto over = json_over_budget(message, role_limits_.json)) {
        send(error_message_text(ErrorCode::InvalidMessage, fmt::format("Message too complex: {}", *over)));
        continue;
      }
      auto decoded = protocol::decode_client_message(message);
      if (!decoded) {
        kLog.debug("Client {} sent a message that does not decode", id_);
        send(error_message_text(ErrorCode::InvalidMessage,
                                fmt::format("Invalid message: {}", decoded.error().message())));
        continue;
      }
      context_.registry.handle(id_, std::move(*decoded), size);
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
      {
        std::lock_guard lock(self->queue_mutex_);
        if (!self->dropped_ && !self->finished_) {
          self->queued_bytes_.fetch_sub(item.text.size());
          self->context_.output.release(item.text.size());
        }
      }
      self->ws_.text(true);
      auto [write_ec, written] = co_await self->ws_.async_write(asio::buffer(item.text), kTuple);
      if (write_ec) co_return;  // the reading side ends on the same failure
    }
  }

  websocket::stream<MeteredStream<Stream>> ws_;
  ServerContext& context_;
  const ServerLimits& limits_;
  const std::string address_;
  vantrel::async::Channel<Outbound> outbound_;

  // Accounting of the outbound queue; the budget reads queued_bytes_ without the lock.
  std::mutex queue_mutex_;
  std::atomic<std::size_t> queued_bytes_{0};
  bool closing_ = false;
  bool dropped_ = false;
  bool finished_ = false;
  std::atomic<bool> close_requested_{false};  // closing_, for the reading side

  // Set by the registry from any thread, taken up by the read loop.
  std::mutex role_mutex_;
  ClientRole role_ = ClientRole::None;
  std::size_t remotes_ = 0;
  Clock::time_point unjoined_since_ = Clock::now();

  // Used by the read loop only.
  RoleLimits role_limits_ = limits_.unjoined;
  ClientRole applied_role_ = ClientRole::None;
  std::size_t applied_remotes_ = 0;
  Clock::time_point keep_remotes_until_{};
  FloodGuard flood_;
  asio::steady_timer deadline_;
  ClientId id_ = ClientId::random();

  // Used on the connection's strand only: by the read loop, the reads beneath it and the
  // message deadline.
  FrameMeter meter_;
  FrameMeter::Scan scan_;
  bool closed_for_abuse_ = false;  // what the client sends is no longer handled
  std::optional<std::size_t> read_after_close_;  // bytes read since the connection began to close
  asio::steady_timer message_timer_;
};

}  // namespace

template <class Stream>
awaitable<void> run_websocket_client(Stream stream, http::request<http::string_body> upgrade,
                                     ServerContext& context, std::string address) {
  auto running = vantrel::async::TaskCounter::start(context.websocket_tasks);
  auto client = std::make_shared<WebSocketClient<Stream>>(std::move(stream), context, std::move(address));
  co_await client->run(std::move(upgrade));
}

template awaitable<void> run_websocket_client<beast::tcp_stream>(
    beast::tcp_stream, http::request<http::string_body>, ServerContext&, std::string);
template awaitable<void> run_websocket_client<beast::ssl_stream<beast::tcp_stream>>(
    beast::ssl_stream<beast::tcp_stream>, http::request<http::string_body>, ServerContext&, std::string);

}  // namespace vantrel_signaling
