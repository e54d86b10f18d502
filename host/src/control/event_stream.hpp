// Live updates for the control page: server-sent events. Each open stream waits on a wake
// signal of its own; the session rings all of them when something changed, and a stream looks
// again once a second anyway (the clients' figures move by themselves).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/core/wake_signal.hpp"

namespace vantrel_host::control {

class ChangeNotifier {
 public:
  // A signal that `notify` wakes for as long as the caller holds it.
  std::shared_ptr<vantrel::async::WakeSignal> subscribe();
  // Any thread.
  void notify();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<vantrel::async::WakeSignal>> subscribers_;
};

// One event of the stream: "event: NAME", a "data:" line per line of `data`, a blank line.
std::string sse_message(std::string_view event, std::string_view data);

}  // namespace vantrel_host::control
