// Installing the log output: the filter and the sinks that every `Logger` writes to.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/core/log.hpp"
#include "vantrel/core/result.hpp"

namespace vantrel::log {

// The environment variable whose directives filter the log (see Filter::parse).
inline constexpr const char* kFilterVariable = "VANTREL_LOG";

struct Directive {
  std::string target;  // empty: applies to every target
  Level level;
  friend bool operator==(const Directive&, const Directive&) = default;
};

// A list of directives. A record passes when its level is at least as severe as the level of
// the most specific directive whose target is a prefix of the record's target; a record that no
// directive covers is dropped.
class Filter {
 public:
  // Comma-separated directives: "level", "target" (everything from that target) or
  // "target=level". Levels are trace, debug, info, warn, error and off, in any case. Invalid
  // entries are skipped.
  static Filter parse(std::string_view directives);

  // Adds a directive, replacing one for the same target.
  void add(Directive directive);

  Level level_for(std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

struct Output {
  Filter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Replaces the process-wide filter and sinks; returns the previous ones.
Output install(Output output);
void flush_all();

// Console lines on standard output: UTC timestamp, level, target, message; ANSI colours when
// `colour` is set.
std::shared_ptr<Sink> make_console_sink(bool colour);

// Whether the console should use colour: NO_COLOR unset or empty.
bool console_colour_from_env();

// Files "<prefix>.YYYY-MM-DD" (UTC date) in `directory`, which is created when missing, written
// by a background thread through a queue of at most `max_queued_lines`; lines that arrive while
// the queue is full are dropped. A new file is started when the UTC date changes. Lines carry the
// record's source file and line and no colour. The queue is drained when the sink is flushed or
// destroyed.
Result<std::shared_ptr<Sink>> make_daily_file_sink(const std::filesystem::path& directory,
                                                   std::string prefix,
                                                   std::size_t max_queued_lines = 128000);

// One formatted line, as the console writes it without colour (no trailing newline).
std::string format_line(const Record& record, bool colour);

}  // namespace vantrel::log
