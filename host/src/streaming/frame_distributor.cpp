/*
 * A coroutine loop that moves frames from the capture queue into the store, or back to the buffer
 * pool when nobody watches.
 */
#include "streaming/frame_distributor.hpp"

namespace vantrel_host::streaming {

vantrel::async::awaitable<void> run_frame_distributor(std::shared_ptr<vantrel::async::Channel<CapturedFrame>> frames,
                                                      std::shared_ptr<FrameStore> store,
                                                      std::shared_ptr<FrameBufferPool> buffers) {
  for (;;) {
    vantrel::async::error_code ec;
    CapturedFrame frame = co_await frames->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Any receive error, such as the channel closing, ends the loop.
    if (ec) co_return;
    // This is checked per frame; publish itself also drops frames while paused or for windows that
    // are not captured.
    if (!store->has_audience()) {
      if (buffers) buffers->give(std::move(frame.data));
      continue;
    }
    store->publish(std::move(frame));
  }
}

}  // namespace vantrel_host::streaming
