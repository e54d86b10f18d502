/*
 * Holds only weak references to each subscriber's wake signal, so a stream stops being woken once
 * it drops its signal. notify wakes every live signal, and sse_message formats one server-sent
 * event.
 */
#include "control/event_stream.hpp"

namespace vantrel_host::control {

std::shared_ptr<vantrel::async::WakeSignal> ChangeNotifier::subscribe() {
  auto signal = std::make_shared<vantrel::async::WakeSignal>();
  std::lock_guard lock(mutex_);
  // Expired entries are pruned here, on subscribe, so the list does not grow with closed streams.
  std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
  subscribers_.push_back(signal);
  return signal;
}

void ChangeNotifier::notify() {
  std::vector<std::shared_ptr<vantrel::async::WakeSignal>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : subscribers_) {
      if (auto signal = weak.lock()) live.push_back(std::move(signal));
    }
  }
  // Signals are woken after the lock is released, so a woken stream that subscribes again cannot
  // deadlock on mutex_.
  for (const auto& signal : live) signal->notify();
}

std::string sse_message(std::string_view event, std::string_view data) {
  std::string out = "event: ";
  out.append(event).append("\n");
  // Each line of data gets its own "data: " prefix, e.g. "a\nb" gives "data: a\ndata: b\n"; empty
  // data still yields one "data: " line.
  while (true) {
    const auto newline = data.find('\n');
    out.append("data: ").append(data.substr(0, newline)).append("\n");
    if (newline == std::string_view::npos) break;
    data.remove_prefix(newline + 1);
  }
  out.append("\n");
  return out;
}

}  // namespace vantrel_host::control
