// Stopping the tasks at the two ends of one of the engine's bounded queues (capture task ->
// frame distributor, audio task -> audio distributor).
#pragma once

#include <atomic>

#include "vantrel/core/async.hpp"

namespace vantrel_host::streaming {

// Channel::close() completes only the receivers that wait: a sender that waits for room in a
// full queue (the capture task behind a slow distributor) would stay suspended for good, and
// whoever waits for that task to end would wait for ever. So the sending task is first told to
// send nothing more (`stop`, which it reads before every send), then the queue is emptied, which
// completes a send that waits for room, and only then closed: after the emptying the sender can
// make at most one more send, into an empty queue, which does not wait. What the queue held is
// dropped, as close() drops it. `Queue` is a vantrel::async::Channel of any value type.
template <class Queue>
void stop_queue(Queue& queue, std::atomic<bool>& stop) {
  stop.store(true);
  while (queue.try_receive([](auto&&...) {})) {
  }
  queue.close();
}

}  // namespace vantrel_host::streaming
