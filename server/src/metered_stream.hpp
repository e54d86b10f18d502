// A stream layer beneath the WebSocket of one client: it shows every byte read from the client
// to an observer before the WebSocket layer parses it (frames that complete no message are
// invisible above), and it can stop reading, so that a client being closed for what it sends
// cannot go on sending while the closing handshake waits for its reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vantrel_signaling {

class ReadObserver {
 public:
  // The next bytes read from the client, in order.
  virtual void bytes_read(std::span<const std::uint8_t> bytes) = 0;

 protected:
  ~ReadObserver() = default;
};

template <class NextLayer>
class MeteredStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;
  using error_code = boost::system::error_code;

  explicit MeteredStream(NextLayer&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  // Bytes read from now on go to `observer` (which must outlive the reads).
  void observe(ReadObserver* observer) { observer_ = observer; }

  // Reads nothing more from the client. After `grace` (time for what is being written, a close
  // frame, to go out) the sending side is shut down, so that the client sees the end of the
  // stream after what it was sent; after twice `grace` (time for the client to end its side
  // in order) reads from now on fail, and a read still waiting for the client's bytes is
  // cancelled.
  void stop_reading(std::chrono::steady_clock::duration grace) {
    if (drop_timer_) return;
    end_timer_.emplace(get_executor(), grace);
    drop_timer_.emplace(get_executor(), 2 * grace);
    end_timer_->async_wait([this](error_code ec) {
      if (ec) return;  // the stream is gone
      error_code ignored;
      boost::beast::get_lowest_layer(next_).socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
    });
    drop_timer_->async_wait([this](error_code ec) {
      if (ec) return;
      error_code ignored;
      boost::beast::get_lowest_layer(next_).socket().cancel(ignored);
    });
  }
  bool reading_stopped() const { return drop_timer_.has_value(); }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return boost::asio::async_initiate<ReadHandler, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& buffers) {
          ReadOp<std::decay_t<decltype(handler)>, MutableBufferSequence>(std::move(handler), *this, buffers);
        },
        handler, buffers);
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
  }

 private:
  template <class Handler, class Buffers>
  class ReadOp : public boost::beast::async_base<Handler, executor_type> {
   public:
    ReadOp(Handler&& handler, MeteredStream& stream, const Buffers& buffers)
        : boost::beast::async_base<Handler, executor_type>(std::move(handler), stream.get_executor()),
          stream_(stream),
          buffers_(buffers) {
      if (stream_.drop_timer_) {
        stream_.drop_timer_->async_wait(std::move(*this));
      } else {
        stream_.next_.async_read_some(buffers_, std::move(*this));
      }
    }

    // The read from the next layer.
    void operator()(error_code ec, std::size_t bytes) {
      if (stream_.observer_ != nullptr) {
        std::size_t left = bytes;
        for (auto it = boost::asio::buffer_sequence_begin(buffers_);
             left > 0 && it != boost::asio::buffer_sequence_end(buffers_); ++it) {
          const boost::asio::mutable_buffer buffer = *it;
          const std::size_t n = std::min(left, buffer.size());
          stream_.observer_->bytes_read({static_cast<const std::uint8_t*>(buffer.data()), n});
          left -= n;
        }
      }
      this->complete_now(ec, bytes);
    }

    // The connection is dropped.
    void operator()(error_code) { this->complete_now(boost::asio::error::connection_aborted, 0); }

   private:
    MeteredStream& stream_;
    Buffers buffers_;
  };

  NextLayer next_;
  ReadObserver* observer_ = nullptr;
  std::optional<boost::asio::steady_timer> end_timer_;
  std::optional<boost::asio::steady_timer> drop_timer_;
};

// The closing handshake's end is the next layer's.
template <class NextLayer>
void teardown(boost::beast::role_type role, MeteredStream<NextLayer>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, MeteredStream<NextLayer>& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace vantrel_signaling
