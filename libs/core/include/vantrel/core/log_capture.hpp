// In-memory log capture for tests: installs a filter and a sink that keeps every record as
// "LEVEL target: message", and restores the previous output when it goes out of scope.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/core/log_setup.hpp"

namespace vantrel::log {

class CaptureSink : public Sink {
 public:
  void write(const Record& record) override;

  std::vector<std::string> lines() const;
  // Lines of one target, as "LEVEL message".
  std::vector<std::string> lines_of(std::string_view target) const;
  bool contains(std::string_view text) const;
  std::size_t count(std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  struct Entry {
    Level level;
    std::string target;
    std::string message;
  };
  std::vector<Entry> entries_;
};

class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view directives = "trace");
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& sink() { return *sink_; }
  std::vector<std::string> lines() const { return sink_->lines(); }
  bool contains(std::string_view text) const { return sink_->contains(text); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  Output previous_;
};

}  // namespace vantrel::log
