// Console and daily-file sinks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "vantrel/core/log_setup.hpp"

namespace vantrel::log {
namespace {

std::tm utc_tm(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return tm;
}

// Always UTC, with microseconds. Example: "2024-01-02T03:04:05.000123Z" in shape.
std::string timestamp(std::chrono::system_clock::time_point time) {
  const std::tm tm = utc_tm(time);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          time.time_since_epoch()).count() % 1'000'000;
  // For a time before the epoch, % leaves a negative remainder; adding 1'000'000 turns -250000
  // into 750000.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     micros < 0 ? micros + 1'000'000 : micros);
}

std::string utc_date(std::chrono::system_clock::time_point time) {
  const std::tm tm = utc_tm(time);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
  }
  return "";
}

class ConsoleSink final : public Sink {
 public:
  explicit ConsoleSink(bool colour) : colour_(colour) {}

  // Formats before taking the lock and writes with one fwrite, so lines from several threads never
  // interleave.
  void write(const Record& record) override {
    std::string line = format_line(record, colour_);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    std::fflush(stdout);
  }

 private:
  bool colour_;
  std::mutex mutex_;
};

// Callers only format and enqueue; a single writer thread owns file_ and current_date_ once it has
// started.
class DailyFileSink final : public Sink {
 public:
  DailyFileSink(std::filesystem::path directory, std::string prefix, std::size_t capacity)
      : directory_(std::move(directory)), prefix_(std::move(prefix)), capacity_(capacity) {}

  // run leaves only once the queue is empty, so lines queued before destruction are still written.
  ~DailyFileSink() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  // Opens the file before starting the thread, so a failure is returned to make_daily_file_sink
  // and no writer thread exists.
  Status open_first_file() {
    current_date_ = utc_date(std::chrono::system_clock::now());
    if (auto status = open_file(); !status) return status;
    writer_ = std::thread([this] { run(); });
    return {};
  }

  // The file name comes from the record's own UTC date, not the time of writing, so a line stamped
  // just before midnight goes to that day's file.
  void write(const Record& record) override {
    std::string text = fmt::format("{} {:>5} {}: {}:{}: {}\n", timestamp(record.time),
                                   level_name(record.level), record.target,
                                   record.location.file_name(), record.location.line(),
                                   record.message);
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= capacity_) return;  // full: the line is dropped
      queue_.push_back({utc_date(record.time), std::move(text)});
    }
    wake_.notify_one();
  }

  void flush() override {
    std::unique_lock lock(mutex_);
    // Waits until the writer has taken the queue and also finished writing that batch, which
    // writing_ marks.
    drained_.wait(lock, [this] { return queue_.empty() && !writing_; });
  }

 private:
  struct Line {
    std::string date;
    std::string text;
  };

  Status open_file() {
    const auto path = directory_ / (prefix_ + "." + current_date_);
    // clear() resets the stream's failure state from an earlier failed open, so the next open can
    // succeed.
    file_.close();
    file_.clear();
    // Log lines name sessions and clients: the files are the user's alone (0600), also when an
    // older run created them more open.
    if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); fd >= 0) {
      (void)::fchmod(fd, 0600);
      ::close(fd);
    }
    // The file now exists with mode 0600; the stream appends to it.
    file_.open(path, std::ios::app | std::ios::binary);
    if (!file_) return Error(fmt::format("Failed to open log file {}", path.string()));
    return {};
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Only exits when nothing is left, so stopping still drains pending lines.
      if (queue_.empty() && stopping_) break;
      std::deque<Line> batch;
      // Takes the whole queue and unlocks, so callers can keep enqueueing during disk I/O.
      batch.swap(queue_);
      writing_ = true;
      lock.unlock();
      for (auto& line : batch) {
        if (line.date != current_date_) {
          current_date_ = line.date;
          (void)open_file();  // a file that cannot be opened loses its lines
        }
        file_ << line.text;
      }
      file_.flush();
      lock.lock();
      writing_ = false;
      // Wakes flush waiters after each batch; they check again whether the queue has refilled.
      drained_.notify_all();
    }
    // Releases any flush still waiting when the writer exits.
    drained_.notify_all();
  }

  std::filesystem::path directory_;
  std::string prefix_;
  std::size_t capacity_;
  std::string current_date_;
  std::ofstream file_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Line> queue_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace

std::string format_line(const Record& record, bool colour) {
  if (!colour) {
    return fmt::format("{} {:>5} {}: {}", timestamp(record.time), level_name(record.level),
                       record.target, record.message);
  }
  // Dims the timestamp and the target, colours the level, and resets after each part so the
  // message keeps the terminal's default style.
  return fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}",
                     timestamp(record.time), level_colour(record.level),
                     level_name(record.level), record.target, record.message);
}

std::shared_ptr<Sink> make_console_sink(bool colour) {
  return std::make_shared<ConsoleSink>(colour);
}

bool console_colour_from_env() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || value[0] == '\0';
}

Result<std::shared_ptr<Sink>> make_daily_file_sink(const std::filesystem::path& directory,
                                                   std::string prefix,
                                                   std::size_t max_queued_lines) {
  std::error_code ec;
  const bool created = std::filesystem::create_directories(directory, ec);
  if (ec) {
    return Error(fmt::format("Failed to create log directory {}: {}",
                             debug_quoted(directory.string()), ec.message()));
  }
  // A directory made here is the user's alone (0700); one that existed keeps its permissions.
  if (created) std::filesystem::permissions(directory, std::filesystem::perms::owner_all, ec);
  auto sink = std::make_shared<DailyFileSink>(directory, std::move(prefix), max_queued_lines);
  // On failure the sink is destroyed; its writer thread was never started, so the destructor finds
  // nothing to join.
  if (auto status = sink->open_first_file(); !status) return std::move(status).take_error();
  return std::shared_ptr<Sink>(std::move(sink));
}

}  // namespace vantrel::log
