// Closing the engine's bounded queues (capture task -> frame distributor, audio task -> audio
// distributor).
#pragma once

#include "vantrel/core/async.hpp"

namespace vantrel_host::streaming {

// A plain close() completes only the receivers that wait: a sender that waits for room in a
// full queue (the capture task behind a slow distributor) would stay suspended for good, and
// whoever waits for that task to end would wait for ever. Waiting senders are cancelled first
// (they see an error and end), then the queue is closed for everyone else. `Queue` is a
// vantrel::async::Channel of any value type.
template <class Queue>
void close_queue(Queue& queue) {
  queue.cancel();
  queue.close();
}

}  // namespace vantrel_host::streaming
