/*
 * A Boost.Beast WebSocket server on loopback that a test steps through on its own thread. The
 * server's Impl accepts TCP connections and wraps each in a FakeConnection::Impl. A connection
 * whose handshake succeeds joins the opened queue, then reads frames in a loop: text frames and
 * pong payloads go into deques, and the error that ends reading is recorded. No thread runs the
 * io_context. Each public call pumps it through drive until its condition holds or the deadline
 * passes, so handlers run only while some call is waiting.
 */
#include "fake_signaling_server.hpp"

#include <deque>
#include <functional>
#include <random>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace vantrel_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

// Runs one handler at a time until done() is true, and returns false once the deadline passes.
// restart is needed because run_one_for leaves the context stopped whenever it runs out of work,
// and a stopped context would return at once on every later call. done() is checked before
// anything runs, so a condition that already holds returns true immediately.
bool drive(asio::io_context& context, const std::function<bool()>& done,
           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    context.restart();
    context.run_one_for(deadline - now);
  }
  return true;
}

// Replaces each x of a version-4 template with a random hex digit. The 4 and the 8 stay fixed, so
// the result has the version and variant digits of a random UUID.
std::string random_uuid() {
  std::random_device random;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id = "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx";
  for (char& c : id) {
    if (c == 'x') c = "0123456789abcdef"[digit(random)];
  }
  return id;
}

}  // namespace

// Kept alive by the server's all list and by the shared_from_this captures of pending handlers, so
// dropping a FakeConnection handle does not free a connection that still has a read in flight.
struct FakeConnection::Impl : std::enable_shared_from_this<FakeConnection::Impl> {
  explicit Impl(asio::io_context& context, asio::ip::tcp::socket socket)
      : context(context), ws(std::move(socket)) {}

  asio::io_context& context;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> texts;
  std::deque<std::string> pongs;
  bool open = false;
  // Set by the read loop to the error that ended it. After that no further read is started and
  // write returns at once.
  std::optional<error_code> ended;

  void start(std::function<void()> on_open) {
    // The callback only records pong payloads; Beast itself still answers the client's pings.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    // on_open runs only after a successful handshake, so next_connection never hands out a
    // connection that failed to upgrade. A failed one is simply left in all.
    ws.async_accept([self = shared_from_this(), on_open](error_code ec) {
      if (ec) return;
      self->open = true;
      on_open();
      self->read_next();
    });
  }

  void read_next() {
    ws.async_read(buffer, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        self->ended = ec;
        return;
      }
      // Binary messages are read but discarded. The buffer is emptied after each message so that
      // the next read starts from an empty buffer.
      if (self->ws.got_text()) self->texts.push_back(beast::buffers_to_string(self->buffer.data()));
      self->buffer.consume(self->buffer.size());
      self->read_next();
    });
  }

  // Blocks for up to 10 s by pumping the context until the write handler runs. The payload is
  // copied into a shared string captured by the handler, so the buffer lives as long as the write
  // does.
  void write(const std::string& data, bool text) {
    if (ended) return;
    bool done = false;
    // text() sets the opcode for this and every later message, so each write has to set it again.
    ws.text(text);
    auto copy = std::make_shared<std::string>(data);
    ws.async_write(asio::buffer(*copy), [&done, copy](error_code, std::size_t) { done = true; });
    drive(context, [&] { return done; }, std::chrono::seconds(10));
  }
};

struct FakeSignalingServer::Impl {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor{context};
  std::deque<std::shared_ptr<FakeConnection::Impl>> opened;
  // Every accepted connection, opened or not, so that the destructor can close all their sockets.
  std::vector<std::shared_ptr<FakeConnection::Impl>> all;

  // Each accepted socket is moved into a new connection before the next accept is queued. An
  // accept error, such as the one from closing the acceptor, ends the chain.
  void accept_next() {
    auto socket = std::make_shared<asio::ip::tcp::socket>(context);
    acceptor.async_accept(*socket, [this, socket](error_code ec) {
      if (ec) return;
      auto connection = std::make_shared<FakeConnection::Impl>(context, std::move(*socket));
      all.push_back(connection);
      connection->start([this, connection] { opened.push_back(connection); });
      accept_next();
    });
  }
};

// The acceptor listens during construction, so a client can connect at once; its connection waits
// in the backlog until some call drives the context. reuse_address lets a test bind again a port
// that a previous server has just released.
FakeSignalingServer::FakeSignalingServer(std::uint16_t port) : impl_(std::make_shared<Impl>()) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->accept_next();
}

// Closing the acceptor and every socket makes their pending operations finish with errors, and
// poll then runs the handlers that are ready without waiting for more.
FakeSignalingServer::~FakeSignalingServer() {
  error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto& connection : impl_->all) beast::get_lowest_layer(connection->ws).socket().close(ignored);
  impl_->context.restart();
  impl_->context.poll();
}

// With port 0 the system picks the port, so it is read back from the bound acceptor.
std::uint16_t FakeSignalingServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeSignalingServer::url() const { return fmt::format("ws://127.0.0.1:{}/ws", port()); }

// Returns nullptr if no handshake completes in time. Otherwise it wraps the oldest opened
// connection in a new handle and removes it from the queue, so each connection is handed out only
// once.
std::shared_ptr<FakeConnection> FakeSignalingServer::next_connection(std::chrono::milliseconds timeout) {
  if (!drive(impl_->context, [&] { return !impl_->opened.empty(); }, timeout)) return nullptr;
  auto connection = std::make_shared<FakeConnection>(impl_->opened.front());
  impl_->opened.pop_front();
  return connection;
}

FakeConnection::FakeConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeConnection::~FakeConnection() = default;

// Returns nothing on timeout, or once the connection has ended with no text left. Texts received
// before the end are still handed out in order.
std::optional<std::string> FakeConnection::next_text(std::chrono::milliseconds timeout) {
  drive(impl_->context, [&] { return !impl_->texts.empty() || impl_->ended.has_value(); }, timeout);
  if (impl_->texts.empty()) return std::nullopt;
  std::string text = std::move(impl_->texts.front());
  impl_->texts.pop_front();
  return text;
}

// client_id and session_id are two separate random UUIDs; only the session is returned, for the
// test to compare.
std::string FakeConnection::send_registered() {
  const std::string session = random_uuid();
  send_text(fmt::format(R"({{"type":"registered","client_id":"{}","session_id":"{}"}})", random_uuid(), session));
  return session;
}

void FakeConnection::send_text(const std::string& text) { impl_->write(text, true); }
void FakeConnection::send_binary(const std::string& data) { impl_->write(data, false); }

// Waits for up to 10 s for the ping to be written; the answering pong is checked separately with
// wait_pong.
void FakeConnection::send_ping(const std::string& payload) {
  bool done = false;
  impl_->ws.async_ping(websocket::ping_data(payload), [&](error_code) { done = true; });
  drive(impl_->context, [&] { return done; }, std::chrono::seconds(10));
}

// Pongs are never removed from the list, so an earlier pong with the same payload also satisfies
// the wait.
bool FakeConnection::wait_pong(const std::string& payload, std::chrono::milliseconds timeout) {
  return drive(
      impl_->context,
      [&] {
        for (const auto& pong : impl_->pongs) {
          if (pong == payload) return true;
        }
        return false;
      },
      timeout);
}

// Waits for up to 10 s for async_close to complete, ignoring its result.
void FakeConnection::close() {
  bool done = false;
  impl_->ws.async_close(websocket::close_code::normal, [&](error_code) { done = true; });
  drive(impl_->context, [&] { return done; }, std::chrono::seconds(10));
}

// Shutting down and closing the socket ends the TCP connection with no close frame. poll then runs
// the handlers that are ready, including the cancelled read, which records ended.
void FakeConnection::drop() {
  error_code ignored;
  auto& socket = beast::get_lowest_layer(impl_->ws).socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  impl_->context.restart();
  impl_->context.poll();
}

bool FakeConnection::wait_closed(std::chrono::milliseconds timeout) {
  return drive(impl_->context, [&] { return impl_->ended.has_value(); }, timeout);
}

// Beast reports websocket::error::closed when a read ends because the peer sent a close frame, so
// a reset or a plain end of stream gives false.
bool FakeConnection::client_sent_close() const {
  return impl_->ended && *impl_->ended == websocket::error::closed;
}

}  // namespace vantrel_test
