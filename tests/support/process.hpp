// Child processes for tests: started with a chosen environment and working directory, their
// output captured to files, stopped by process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace vantrel_test {

struct ProcessOptions {
  std::filesystem::path working_directory;            // empty: the test's own
  std::map<std::string, std::string> set_env;         // added or replaced
  std::vector<std::string> unset_env;                 // removed
  bool clear_env = false;                             // start from an empty environment
  std::optional<std::filesystem::path> stdout_file;   // default: a temporary file
  std::optional<std::filesystem::path> stderr_file;
  std::optional<std::string> stdin_text;
};

class Process {
 public:
  Process(std::vector<std::string> argv, ProcessOptions options = {});
  ~Process();  // kills the process (and its process group) if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit; nothing if the time runs out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void signal(int sig);
  // SIGTERM, then SIGKILL after `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

  std::string stdout_text() const;
  std::string stderr_text() const;
  const std::filesystem::path& stdout_path() const { return stdout_path_; }

  // Waits until the output (stdout, or stderr when `from_stderr`) contains `text`.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       bool from_stderr = false);
  // Number of times `text` appears in stdout.
  std::size_t count_in_stdout(const std::string& text) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
  std::filesystem::path owned_dir_;
};

// Runs a command to completion and returns its exit status (-1 on timeout, killed).
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult run(std::vector<std::string> argv, ProcessOptions options = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A fresh directory under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& contents);

// Polls `condition` every 20 ms until it holds or the time runs out.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace vantrel_test
