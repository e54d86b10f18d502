/*
 * Tests vantrel::log. Filter parsing picks the most specific target prefix. Loggers decide per
 * call against whichever output is installed, captured here through ScopedCapture. The tests also
 * cover the number, duration and quoting helpers, control-character escaping in both capture and
 * file sinks, and the daily file sink's naming, queue overflow, errors and file permissions. Tests
 * that replace the global output put the previous one back: ScopedCapture does this on scope exit,
 * the escaping test explicitly through install.
 */
#include <gtest/gtest.h>

#include "process.hpp"
#include "vantrel/core/log_capture.hpp"
#include "vantrel/core/log_setup.hpp"

namespace {

using namespace vantrel::log;
using namespace std::chrono_literals;

TEST(LogFilter, DirectivesAndSpecificity) {
  // A bare level ("warn") sets the fallback, and a bare target ("webrtc") gets Trace. An unknown
  // level, a span filter and an empty piece are skipped, which leaves four directives: warn, the
  // two vantrel_host ones and webrtc.
  const Filter filter = Filter::parse("warn, vantrel_host=info ,vantrel_host::network=debug,bogus=loud,,x[span]=info,webrtc");
  EXPECT_EQ(filter.level_for("vantrel_host"), Level::Info);
  EXPECT_EQ(filter.level_for("vantrel_host::config"), Level::Info);
  // The longest matching prefix on "::" boundaries wins: network=debug beats vantrel_host=info.
  EXPECT_EQ(filter.level_for("vantrel_host::network::signaling"), Level::Debug);
  EXPECT_EQ(filter.level_for("other"), Level::Warn);
  EXPECT_EQ(filter.level_for("webrtc"), Level::Trace);
  EXPECT_EQ(filter.directives().size(), 4u);  // "bogus=loud" and the span filter are skipped

  EXPECT_EQ(Filter::parse("").level_for("vantrel_host"), Level::Off);
  // An empty filter turns everything off, and level names are matched regardless of case.
  EXPECT_EQ(Filter::parse("vantrel_host=OFF").level_for("vantrel_host"), Level::Off);
}

TEST(LogFilter, AddedDirectiveReplacesTheSameTarget) {
  Filter filter = Filter::parse("vantrel_host=trace,vantrel_host::config=error");
  // This replaces the existing vantrel_host=trace entry; the more specific config=error still wins
  // for its own target.
  filter.add({"vantrel_host", Level::Warn});
  EXPECT_EQ(filter.level_for("vantrel_host::streaming"), Level::Warn);
  EXPECT_EQ(filter.level_for("vantrel_host::config"), Level::Error);
}

TEST(Logger, FollowsTheInstalledFilter) {
  // The logger is static and outlives both captures, yet it follows each newly installed filter.
  static const Logger log{"vantrel_host::test"};
  {
    ScopedCapture capture("vantrel_host=info");
    log.debug("hidden {}", 1);
    log.info("shown {}", 2);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"INFO vantrel_host::test: shown 2"});
  }
  ScopedCapture capture("vantrel_host::test=debug");
  log.debug("now {}", "visible");
  EXPECT_TRUE(capture.contains("DEBUG vantrel_host::test: now visible"));
}

TEST(LogFormatting, Helpers) {
  EXPECT_EQ(shortest_decimal(100.0), "100");
  EXPECT_EQ(shortest_decimal(312.5), "312.5");
  EXPECT_EQ(shortest_decimal(0.1), "0.1");
  EXPECT_EQ(shortest_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(shortest_decimal(-2.25), "-2.25");
  EXPECT_EQ(human_duration(1s), "1s");
  // Whole seconds print bare; above a second, milliseconds become a fraction with trailing zeros
  // dropped (1600 ms gives "1.6s"); below a second, milliseconds print as is.
  EXPECT_EQ(human_duration(1600ms), "1.6s");
  EXPECT_EQ(human_duration(200ms), "200ms");
  EXPECT_EQ(human_duration(1043ms), "1.043s");
  EXPECT_EQ(debug_quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");

  Record record{Level::Warn, "vantrel_host", "hello", std::source_location::current(),
                std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  // Plain lines carry a UTC timestamp with microseconds, then a level padded to five characters;
  // the coloured form adds an ANSI colour sequence for Warn.
  EXPECT_EQ(format_line(record, false), "2023-11-14T22:13:20.000000Z  WARN vantrel_host: hello");
  EXPECT_NE(format_line(record, true).find("\x1b[33m"), std::string::npos);
}

// Text from outside (SDP lines, candidate names, payloads) reaches log lines: whatever it holds,
// a record stays one line and cannot drive a terminal, in every sink.
TEST(Logger, EscapesControlCharactersForEverySink) {
  static const Logger log{"vantrel_host::test"};
  struct Case {
    std::string message, shown;
  };
  const std::vector<Case> cases = {
      {"forged\n2026-01-01T00:00:00Z  INFO vantrel_host: admin", "forged\\n2026-01-01T00:00:00Z  INFO vantrel_host: admin"},
      {"back\rover", "back\\rover"},
      {"a\tb", "a\\tb"},
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xc2\x9b" "31m", "c1 \\u{9b}31m"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // ordinary text stays as it is
  };
  vantrel_test::TempDir dir;
  auto file = make_daily_file_sink(dir.path(), "host");
  ASSERT_TRUE(file.ok());
  auto capture = std::make_shared<CaptureSink>();
  Output previous = install({Filter::parse("trace"), {capture, *file}});
  for (const auto& c : cases) log.info("{}", c.message);
  (*file)->flush();
  install(std::move(previous));

  const auto lines = capture->lines_of("vantrel_host::test");
  ASSERT_EQ(lines.size(), cases.size());
  std::string written;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) written += vantrel_test::read_file(entry.path());
  // One newline per message proves no payload split a record across lines.
  EXPECT_EQ(static_cast<std::size_t>(std::count(written.begin(), written.end(), '\n')), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i], "INFO " + cases[i].shown);
    EXPECT_NE(written.find(": " + cases[i].shown + "\n"), std::string::npos) << cases[i].shown;
  }
}

TEST(LogFormatting, ExcerptsAreCappedOnACharacterBoundary) {
  EXPECT_EQ(excerpt("short"), "short");
  // The default cap is 256 bytes, followed by the full original length. In the next case the
  // 3-byte cap falls inside the two-byte é at bytes 2 and 3, so only "ab" is kept.
  EXPECT_EQ(excerpt(std::string(300, 'x')), std::string(256, 'x') + "... (300 bytes)");
  // A two-byte character across the cut is left out whole.
  EXPECT_EQ(excerpt("ab\xc3\xa9z", 3), "ab... (5 bytes)");
}

TEST(DailyFileSink, NamesFilesByUtcDateAndCarriesSourceLines) {
  vantrel_test::TempDir dir;
  // Missing parent directories are created.
  auto sink = make_daily_file_sink(dir / "logs" / "nested", "host");
  ASSERT_TRUE(sink.ok()) << sink.error().message();
  const auto old_day = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  (*sink)->write(Record{Level::Info, "vantrel_host", "first", std::source_location::current(), old_day});
  (*sink)->write(Record{Level::Info, "vantrel_host", "second", std::source_location::current(), old_day + 24h});
  (*sink)->flush();
  // Files are named prefix.date by UTC date; the record stamped 24 h later goes to the next day's
  // file.
  const std::string day1 = vantrel_test::read_file(dir / "logs" / "nested" / "host.2023-11-14");
  const std::string day2 = vantrel_test::read_file(dir / "logs" / "nested" / "host.2023-11-15");
  EXPECT_NE(day1.find("INFO vantrel_host: "), std::string::npos);
  EXPECT_NE(day1.find("logging_test.cpp:"), std::string::npos);
  EXPECT_NE(day1.find(": first"), std::string::npos);
  EXPECT_NE(day2.find(": second"), std::string::npos);
  // File lines carry the source file from source_location and never contain colour escapes.
  EXPECT_EQ(day1.find("\x1b["), std::string::npos);
}

TEST(DailyFileSink, DropsLinesWhileTheQueueIsFull) {
  vantrel_test::TempDir dir;
  // The third argument makes the queue hold one line. write does not wait for room, so most of the
  // 2,000 lines are dropped, but at least one gets through.
  auto sink = make_daily_file_sink(dir.path(), "p", 1);
  ASSERT_TRUE(sink.ok());
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 2000; ++i) {
    (*sink)->write(Record{Level::Info, "t", "line", std::source_location::current(), now});
  }
  // Destroying the sink writes out whatever is still queued before the files are counted.
  sink->reset();  // destruction writes out what is queued
  std::size_t lines = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string text = vantrel_test::read_file(entry.path());
    lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LT(lines, 2000u);
}

TEST(DailyFileSink, UncreatableDirectoryIsAnError) {
  vantrel_test::TempDir dir;
  vantrel_test::write_file(dir / "file", "x");
  // A path beneath a regular file cannot be created, so the factory returns an error instead of a
  // sink.
  auto sink = make_daily_file_sink(dir / "file" / "sub", "p");
  ASSERT_FALSE(sink.ok());
  EXPECT_NE(sink.error().message().find("Failed to create log directory"), std::string::npos);
}

// Log files name sessions and clients: only their owner may read them, also files an older run
// left readable; a directory the sink creates is the owner's alone, one that existed is kept.
TEST(DailyFileSink, FilesAreTheOwnersAlone) {
  namespace fs = std::filesystem;
  vantrel_test::TempDir dir;
  const auto day = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const fs::path created = dir / "new" / "logs";
  auto sink = make_daily_file_sink(created, "host");
  ASSERT_TRUE(sink.ok()) << sink.error().message();
  (*sink)->write(Record{Level::Info, "vantrel_host", "x", std::source_location::current(), day});
  (*sink)->flush();
  // A directory the sink creates is owner-only (rwx for the owner, nothing for others).
  EXPECT_EQ(fs::status(created).permissions(), fs::perms::owner_all);

  vantrel_test::write_file(dir / "host.2023-11-15", "older run\n");
  fs::permissions(dir / "host.2023-11-15", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::others_read);
  const auto existing_dir_perms = fs::status(dir.path()).permissions();
  auto in_existing = make_daily_file_sink(dir.path(), "host");
  ASSERT_TRUE(in_existing.ok()) << in_existing.error().message();
  (*in_existing)->write(Record{Level::Info, "vantrel_host", "y", std::source_location::current(), day + 24h});
  (*in_existing)->flush();
  for (const fs::path& file : {created / "host.2023-11-14", dir / "host.2023-11-15"}) {
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
  }
  EXPECT_EQ(fs::status(dir.path()).permissions(), existing_dir_perms);
  // The older content survives, so the sink appends to an existing day's file rather than
  // truncating it.
  EXPECT_NE(vantrel_test::read_file(dir / "host.2023-11-15").find("older run"), std::string::npos);
}

}  // namespace
