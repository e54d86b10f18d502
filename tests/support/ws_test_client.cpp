/*
 * Wraps a Boost.Beast WebSocket on one io_context that runs only inside drive(), which every
 * waiting method calls. After the handshake, a read loop keeps re-arming itself. Text frames are
 * queued in `texts`, binary frames are dropped, and the first read error is stored in `ended`,
 * which ends the loop. Writes, reads and close all advance this same loop, so frames that arrive
 * while a write waits are queued too. http_request stands apart, with a fresh io_context per call.
 */
#include "ws_test_client.hpp"

#include <cctype>
#include <deque>
#include <functional>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vantrel_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

// Runs `context` until `done` holds or the time is up.
bool drive(asio::io_context& context, const std::function<bool()>& done,
           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Once run_one_for finds no work, the context stays stopped, and restart() is needed before it
    // can run again.
    context.restart();
    // If no handler ran and the context stopped for lack of work, nothing can change any more, so
    // the current value of done() is final.
    if (context.run_one_for(deadline - now) == 0 && context.stopped() && !done()) {
      // Nothing left to run: nothing can change any more.
      return done();
    }
  }
  return true;
}

}  // namespace

struct WsTestClient::Impl {
  asio::io_context context;
  websocket::stream<beast::tcp_stream> ws{context};
  beast::flat_buffer buffer;
  std::deque<std::string> texts;
  std::optional<error_code> ended;

  void read_next() {
    // Every error ends the loop, including a completed close handshake, which reports
    // websocket::error::closed (see close_code()).
    ws.async_read(buffer, [this](error_code ec, std::size_t) {
      if (ec) {
        ended = ec;
        return;
      }
      if (ws.got_text()) texts.push_back(beast::buffers_to_string(buffer.data()));
      // The buffer is emptied so the next frame does not append to this one.
      buffer.consume(buffer.size());
      read_next();
    });
  }

  bool write(std::string_view data, bool text) {
    if (ended) return false;
    bool done = false;
    error_code result;
    // This sets the frame type for this write and for any later one.
    ws.text(text);
    ws.async_write(asio::buffer(data.data(), data.size()), [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    // The read loop runs in the same drive, so frames received during the write are queued.
    if (!drive(context, [&] { return done; }, std::chrono::seconds(10))) return false;
    return !result;
  }
};

WsTestClient::WsTestClient(std::uint16_t port, std::string path) : impl_(std::make_unique<Impl>()) {
  bool done = false;
  error_code failure;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  beast::get_lowest_layer(impl_->ws).async_connect(endpoint, [&](error_code ec) {
    if (ec) {
      failure = ec;
      done = true;
      return;
    }
    // The handshake is chained inside the connect handler, so it starts only after the TCP
    // connection exists.
    impl_->ws.async_handshake("127.0.0.1:" + std::to_string(port), path, [&](error_code ec2) {
      failure = ec2;
      done = true;
    });
  });
  // Both a time-out and a connect or handshake error throw.
  if (!drive(impl_->context, [&] { return done; }, std::chrono::seconds(10)) || failure) {
    throw std::runtime_error("WebSocket connection failed: " + (failure ? failure.message() : "time-out"));
  }
  // Reading starts only after the handshake, and only from here on are frames queued.
  impl_->read_next();
}

WsTestClient::~WsTestClient() {
  error_code ignored;
  // The socket is closed without a close handshake. poll() then runs the handlers this makes
  // ready, such as the pending read's, before Impl is destroyed.
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
  impl_->context.restart();
  impl_->context.poll();
}

bool WsTestClient::send_text(std::string_view text) { return impl_->write(text, true); }
bool WsTestClient::send_binary(std::string_view data) { return impl_->write(data, false); }

std::optional<std::string> WsTestClient::next_text(std::chrono::milliseconds timeout) {
  // The result of drive() is ignored. A text queued before the connection ended is still returned.
  drive(impl_->context, [&] { return !impl_->texts.empty() || impl_->ended.has_value(); }, timeout);
  if (impl_->texts.empty()) return std::nullopt;
  std::string text = std::move(impl_->texts.front());
  impl_->texts.pop_front();
  return text;
}

std::optional<nlohmann::json> WsTestClient::next_json(std::chrono::milliseconds timeout) {
  auto text = next_text(timeout);
  if (!text) return std::nullopt;
  // With exceptions off, invalid JSON gives a discarded value instead of throwing, and this
  // returns nullopt.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<nlohmann::json> WsTestClient::next_of_type(std::string_view type,
                                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The remaining time is computed again on each pass, so skipped messages all count against one
    // deadline. A text that is not valid JSON ends the search with nullopt.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = next_json(left);
    if (!message) return std::nullopt;
    if (message->is_object() && message->value("type", "") == type) return message;
  }
}

bool WsTestClient::wait_closed(std::chrono::milliseconds timeout) {
  return drive(impl_->context, [&] { return impl_->ended.has_value(); }, timeout);
}

bool WsTestClient::closed() const { return impl_->ended.has_value(); }

std::optional<std::uint16_t> WsTestClient::close_code() const {
  // A close code is reported only when the connection ended by a received close frame
  // (error::closed); any other error gives nullopt.
  if (!impl_->ended || *impl_->ended != websocket::error::closed) return std::nullopt;
  return static_cast<std::uint16_t>(impl_->ws.reason().code);
}

void WsTestClient::close() {
  if (impl_->ended) return;
  bool done = false;
  impl_->ws.async_close(websocket::close_code::normal, [&](error_code) { done = true; });
  // The wait also needs `ended`, because the read loop completes with error::closed only once the
  // close handshake has finished.
  drive(impl_->context, [&] { return done && impl_->ended.has_value(); }, std::chrono::seconds(10));
}

HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       std::chrono::milliseconds timeout, const std::map<std::string, std::string>& headers) {
  asio::io_context context;
  beast::tcp_stream stream(context);
  // The version 11 means HTTP/1.1.
  http::request<http::empty_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) request.set(name, value);
  // This asks the server to close the connection after the one response.
  request.keep_alive(false);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A HEAD response may declare a Content-Length with no body following, and skip keeps the parser
  // from waiting for one.
  parser.skip(http::string_to_verb(method) == http::verb::head);  // no body follows
  bool done = false;
  error_code failure;
  stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](error_code ec) {
    if (ec) {
      failure = ec;
      done = true;
      return;
    }
    http::async_write(stream, request, [&](error_code ec2, std::size_t) {
      if (ec2) {
        failure = ec2;
        done = true;
        return;
      }
      http::async_read(stream, buffer, parser, [&](error_code ec3, std::size_t) {
        failure = ec3;
        done = true;
      });
    });
  });
  if (!drive(context, [&] { return done; }, timeout) || failure) {
    throw std::runtime_error("HTTP request failed: " + (failure ? failure.message() : "time-out"));
  }
  const auto& response = parser.get();
  HttpReply reply;
  reply.status = static_cast<int>(response.result_int());
  reply.content_type = std::string(response[http::field::content_type]);
  reply.cache_control = std::string(response[http::field::cache_control]);
  reply.body = response.body();
  for (const auto& field : response) {
    std::string name(field.name_string());
    // Names are lower-cased, so a header repeated in the response keeps only its last value in the
    // map.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  return reply;
}

}  // namespace vantrel_test
