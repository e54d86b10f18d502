// Installs the program's log output from the command line and the environment.
#pragma once

#include <utility>

#include "main/cli.hpp"
#include "vantrel/core/result.hpp"

namespace vantrel_host {

// Keeps the log output installed; on destruction queued file lines are written out.
class LogOutputGuard {
 public:
  LogOutputGuard() = default;
  LogOutputGuard(LogOutputGuard&& other) noexcept
      : installed_(std::exchange(other.installed_, false)) {}
  LogOutputGuard& operator=(LogOutputGuard&& other) noexcept {
    std::swap(installed_, other.installed_);
    return *this;
  }
  ~LogOutputGuard();

 private:
  bool installed_ = false;
  friend vantrel::Result<LogOutputGuard> install_log_output(const Cli& cli);
};

// Console on standard output, plus daily files when --log-dir is given. The filter is the
// directives of VANTREL_LOG followed by the level chosen by -q/-v for the program's own modules.
vantrel::Result<LogOutputGuard> install_log_output(const Cli& cli);

}  // namespace vantrel_host
