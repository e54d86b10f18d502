// Counts of events that would flood the log if each wrote a line (wrong passwords, refused
// connections): callers add to a count, and the server logs the counts every few seconds.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vantrel_signaling {

class EventTally {
 public:
  // `what` reads after a count: "wrong passwords for session 3f2a...".
  void add(std::string what, std::uint64_t count = 1) {
    std::lock_guard lock(mutex_);
    counts_[std::move(what)] += count;
  }
  // The counts since the last call, and zero again.
  std::vector<std::pair<std::string, std::uint64_t>> take() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::uint64_t>> out(counts_.begin(), counts_.end());
    counts_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> counts_;
};

}  // namespace vantrel_signaling
