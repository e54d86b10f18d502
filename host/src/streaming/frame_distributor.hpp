// The frame distributor: takes the captured frames off the capture task's queue and publishes
// each in the frame store as its window's latest, which wakes every client's sender. A frame
// that no client can receive (no data channel is open) is dropped.
#pragma once

#include <memory>

#include "streaming/captured_frame.hpp"
#include "streaming/frame_buffers.hpp"
#include "streaming/frame_store.hpp"
#include "vantrel/core/async.hpp"

namespace vantrel_host::streaming {

// Takes frames off the queue until it is closed. A dropped frame's buffer goes back to
// `buffers`, when given.
vantrel::async::awaitable<void> run_frame_distributor(std::shared_ptr<vantrel::async::Channel<CapturedFrame>> frames,
                                                      std::shared_ptr<FrameStore> store,
                                                      std::shared_ptr<FrameBufferPool> buffers);

}  // namespace vantrel_host::streaming
