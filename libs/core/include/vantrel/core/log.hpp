// Logging: one `Logger` per target (the module path of the code that writes, such as
// "vantrel_host::config"), a process-wide filter of `target=level` directives, and the sinks
// installed by the program (console, daily files) or by a test (in-memory capture).
//
//   inline const vantrel::log::Logger kLog{"vantrel_host::config"};
//   kLog.info("Loaded configuration from {}", path);
//
// Messages are formatted with fmt and checked at compile time; the call site's source file and
// line travel with the record (file sinks print them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace vantrel::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR" or "OFF".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::source_location location;
  std::chrono::system_clock::time_point time;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// A format string that also remembers where it was written.
template <class... Args>
struct FormatWithLocation {
  fmt::format_string<Args...> format;
  std::source_location location;

  template <class S>
  consteval FormatWithLocation(const S& s,  // NOLINT: implicit by design
                               std::source_location l = std::source_location::current())
      : format(s), location(l) {}
};

class Logger {
 public:
  explicit constexpr Logger(std::string_view target) : target_(target) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  std::string_view target() const { return target_; }
  bool enabled(Level level) const;

  template <class... Args>
  void trace(FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(Level::Trace, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void debug(FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(Level::Debug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(Level::Info, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(Level::Warn, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) const {
    log(Level::Error, f, std::forward<Args>(args)...);
  }

  template <class... Args>
  void log(Level level, FormatWithLocation<std::type_identity_t<Args>...> f,
           Args&&... args) const {
    if (!enabled(level)) return;
    write(level, f.location, fmt::format(f.format, std::forward<Args>(args)...));
  }

  // For messages built elsewhere (for example by a library's own logging).
  void write(Level level, std::source_location location, std::string_view message) const;

 private:
  std::string_view target_;
  // Filter generation (upper bits) and the level it gave (low byte); recomputed when the
  // installed filter changes.
  mutable std::atomic<std::uint64_t> cached_{0};
};

// The rendering that a debug form gives a text or a path: inside double quotes, with quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

// The message as every sink shows it: control characters (C0, DEL and the C1 range) written as
// escapes (\n, \r, \t, \u{1b}, \u{9b}), so that text from outside can neither forge a log
// line nor drive a terminal. Everything else is kept as it is.
std::string escape_controls(std::string_view text);

// At most `limit` bytes of `text` (never cutting a UTF-8 sequence), followed by
// "... (N bytes)" when something was left out: for quoting outside input in a log line.
inline constexpr std::size_t kExcerptLimit = 256;
std::string excerpt(std::string_view text, std::size_t limit = kExcerptLimit);

// Shortest decimal text that reads back to the same double, never with an exponent, so an
// integral value has no fractional part (100 rather than 100.0).
std::string shortest_decimal(double value);

// Durations as "1s", "1.6s", "200ms", "1.043s": seconds with a fraction from one second up,
// milliseconds below.
std::string human_duration(std::chrono::nanoseconds duration);

}  // namespace vantrel::log
