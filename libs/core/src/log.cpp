/*
 * Implements the log's filtering, its dispatch to sinks and its text helpers. A single Dispatcher
 * holds the installed Output behind a shared mutex, together with a generation counter that
 * install bumps on every swap. Each Logger caches its threshold under that generation and calls
 * Filter::level_for again only after an install. Logger::write escapes control characters, then
 * hands one Record to every sink while holding the shared lock, so an install waits for writes
 * already in progress. ScopedCapture installs a CaptureSink and puts the previous Output back on
 * destruction, so nested captures must end in reverse order.
 */
#include "vantrel/core/log.hpp"

#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "vantrel/core/log_capture.hpp"
#include "vantrel/core/log_setup.hpp"

namespace vantrel::log {
namespace {

// The one process-wide log output. Loggers read it under a shared lock; installing replaces it.
struct Dispatcher {
  // Shared by write, flush_all and the cache refresh in enabled; held exclusively only by install.
  std::shared_mutex mutex;
  Output output;
  // Starts at 1 while Logger::cached_ starts at 0, so a logger's first enabled call never takes
  // the cached threshold for real.
  std::atomic<std::uint64_t> generation{1};
};

Dispatcher& dispatcher() {
  static Dispatcher instance;
  return instance;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Case-insensitive: "WARN" and "Warn" both parse to Level::Warn; any other word gives nullopt.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

// Rejects empty targets, so an "=info" entry cannot become a catch-all directive.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    // Span and field filters ("target[span]", "{field}") are not supported.
    if (c == '[' || c == ']' || c == '{' || c == '}' || c == ' ' || c == '"') return false;
  }
  return true;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  // Reached only for a value outside the enumerators, such as one cast from a stray byte.
  return "OFF";
}

// Example: "warn, vantrel_host::config=debug, x=loud" gives {"" warn} and {"vantrel_host::config"
// debug}; "x=loud" is dropped because its level is unknown. A bare "bogus" would instead become a
// target at trace.
Filter Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view entry = trim_ascii(directives.substr(0, comma));
    // A trailing or doubled comma leaves an empty entry, which the next line skips.
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(entry)) {
        filter.add({"", *level});
      } else if (valid_target(entry)) {
        filter.add({std::string(entry), Level::Trace});
      }
      continue;
    }
    std::string_view target = trim_ascii(entry.substr(0, eq));
    auto level = parse_level(trim_ascii(entry.substr(eq + 1)));
    if (!level || !valid_target(target)) continue;
    filter.add({std::string(target), *level});
  }
  return filter;
}

// Keeps one directive per target, so with "info,warn" the later "warn" wins.
void Filter::add(Directive directive) {
  for (auto& existing : directives_) {
    if (existing.target == directive.target) {
      existing.level = directive.level;
      return;
    }
  }
  directives_.push_back(std::move(directive));
}

// Matching is a plain byte prefix, not by path segment. With "info,vantrel_host=debug",
// "vantrel_host::config" gets Debug (longest match), while "other" gets Info through the empty
// target.
Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() > best->target.size()) best = &d;
  }
  return best == nullptr ? Level::Off : best->level;
}

Output install(Output output) {
  auto& d = dispatcher();
  std::unique_lock lock(d.mutex);
  std::swap(d.output, output);
  // Bumping after the swap, still under the lock, makes every logger re-read the filter on its
  // next enabled call.
  d.generation.fetch_add(1);
  return output;
}

void flush_all() {
  auto& d = dispatcher();
  std::shared_lock lock(d.mutex);
  for (auto& sink : d.output.sinks) sink->flush();
}

// Lock-free after the first call per generation; the shared lock is taken only to recompute.
bool Logger::enabled(Level level) const {
  auto& d = dispatcher();
  const std::uint64_t generation = d.generation.load(std::memory_order_acquire);
  std::uint64_t cached = cached_.load(std::memory_order_relaxed);
  // The upper 56 bits hold the generation. Example: generation 3 with Info gives 0x302, and 0x302
  // >> 8 == 3 means the cache is current.
  if ((cached >> 8) != generation) {
    Level computed;
    {
      std::shared_lock lock(d.mutex);
      computed = d.output.filter.level_for(target_);
    }
    // Two threads may both recompute and store; they store the same value, so relaxed ordering is
    // enough.
    cached = (generation << 8) | static_cast<std::uint64_t>(computed);
    cached_.store(cached, std::memory_order_relaxed);
  }
  const auto threshold = static_cast<Level>(cached & 0xff);
  // Off as a threshold suppresses everything, even Error (Off never reaches write as a level
  // through the named methods).
  return threshold != Level::Off && level >= threshold;
}

namespace {

// Whether the byte at `i` starts a character that must be escaped, and its length.
std::size_t control_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) return 1;
  // The C1 range U+0080..U+009F is encoded as 0xC2 followed by 0x80..0x9F. A lone 0xC2 at the end
  // of the text is kept as is.
  if (c == 0xc2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;
  }
  return 0;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = control_length(text, i);
    if (length == 0) {
      out.push_back(text[i++]);
      continue;
    }
    const unsigned code = length == 1 ? static_cast<unsigned char>(text[i])
                                      : static_cast<unsigned char>(text[i + 1]);
    switch (code) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{{{:x}}}", code);
    }
    i += length;
  }
  return out;
}

// The cut stays at or below limit. Example: with limit 256 and text[256] a continuation byte, it
// backs up to the lead byte, so the kept part ends before that character.
std::string excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back up to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

// Sinks get a view of the message that lives only until this call returns; a sink that keeps it
// must copy it.
void Logger::write(Level level, std::source_location location, std::string_view message) const {
  std::string escaped;
  // Scans first, so text without control characters is passed on with no copy.
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (control_length(message, i) != 0) {
      escaped = escape_controls(message);
      message = escaped;
      break;
    }
  }
  Record record{level, target_, message, location, std::chrono::system_clock::now()};
  auto& d = dispatcher();
  // Every sink is called in installed order, on the caller's thread.
  std::shared_lock lock(d.mutex);
  for (auto& sink : d.output.sinks) sink->write(record);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Example: 100.0 gives "100" and 0.1 gives "0.1".
std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // 400 characters fit any finite double: the largest needs 309 integer digits, and the smallest
  // subnormal about 326 characters in fixed form.
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  // Shortest round-trip digits in fixed notation; "-0" is kept as "-0" like other languages do.
  return text;
}

std::string human_duration(std::chrono::nanoseconds duration) {
  using namespace std::chrono;
  const auto ns = duration.count();
  // Used only on fixed-precision text, which always has a '.', so "200.000000" becomes "200".
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  // Example: 1'600'000'000 ns gives "1.600000000", trimmed to "1.6s"; 200'000'000 ns gives
  // "200ms". Negative durations fall through to the ns form.
  if (ns >= 1'000'000'000) return trim(fmt::format("{:.9f}", static_cast<double>(ns) / 1e9)) + "s";
  if (ns >= 1'000'000) return trim(fmt::format("{:.6f}", static_cast<double>(ns) / 1e6)) + "ms";
  if (ns >= 1'000) return trim(fmt::format("{:.3f}", static_cast<double>(ns) / 1e3)) + "µs";
  return fmt::format("{}ns", ns);
}

// --- capture for tests ---

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  // Copies target and message, because the Record's views do not outlive the write call.
  entries_.push_back({record.level, std::string(record.target), std::string(record.message)});
}

std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    out.push_back(fmt::format("{} {}: {}", level_name(e.level), e.target, e.message));
  }
  return out;
}

std::vector<std::string> CaptureSink::lines_of(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.target == target) out.push_back(fmt::format("{} {}", level_name(e.level), e.message));
  }
  return out;
}

bool CaptureSink::contains(std::string_view text) const { return count(text) > 0; }

// Builds the full line list under the lock in lines(), then matches substrings against "LEVEL
// target: message", so text can match the level or the target too.
std::size_t CaptureSink::count(std::string_view text) const {
  std::size_t n = 0;
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

ScopedCapture::ScopedCapture(std::string_view directives)
    : sink_(std::make_shared<CaptureSink>()) {
  // The capture becomes the only sink; the previous console or file sinks receive nothing until
  // the destructor runs.
  previous_ = install({Filter::parse(directives), {sink_}});
}

ScopedCapture::~ScopedCapture() { install(std::move(previous_)); }

}  // namespace vantrel::log
