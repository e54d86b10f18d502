/*
 * Starts child programs in a process group of their own, with stdout and stderr sent to files, by
 * default in a temporary directory owned by the Process. `running` reaps the child and caches its
 * status. `wait`, `stop` and the destructor build on it, and a group-wide SIGKILL reaches
 * grandchildren too. `run` is the start-wait-collect form, and TempDir is a directory deleted with
 * its owner.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vantrel_test {
namespace {

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of `pattern` in place, so the returned path is the created
  // directory.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  // The search goes on from one past each hit, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

TempDir::TempDir() : path_(make_temp_dir()) {}
TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

Process::Process(std::vector<std::string> argv, ProcessOptions options) {
  owned_dir_ = make_temp_dir();
  stdout_path_ = options.stdout_file.value_or(owned_dir_ / "stdout");
  stderr_path_ = options.stderr_file.value_or(owned_dir_ / "stderr");

  std::map<std::string, std::string> env;
  if (!options.clear_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  // Unsetting comes before setting, so a name in both lists ends up set. Entries without '=' are
  // dropped, and the map collapses duplicate names.
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.set_env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);

  int stdin_pipe[2] = {-1, -1};
  if (options.stdin_text && pipe(stdin_pipe) != 0) throw std::runtime_error("pipe failed");

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child and the parent (below) both call setpgid, so the group exists before either
    // `kill(-pid_)` can run, whichever process is scheduled first.
    setpgid(0, 0);
    // A test that dies without running its destructors takes its children with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) _exit(126);
    // Opened after chdir, so a relative output path resolves against the working directory.
    // O_TRUNC empties output left by an earlier run.
    int out = open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 for setup failure and 127 for a failed exec follow the shell's codes, so `run` callers
    // see them as the exit status.
    if (out < 0 || err < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    if (options.stdin_text) {
      dup2(stdin_pipe[0], 0);
      close(stdin_pipe[1]);
    } else {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
    }
    std::vector<char*> args;
    // `argv` is the constructor's own copy, so these pointers stay valid up to execvpe.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
  if (options.stdin_text) {
    close(stdin_pipe[0]);
    const std::string& text = *options.stdin_text;
    ssize_t written = write(stdin_pipe[1], text.data(), text.size());
    (void)written;
    // Closing the write end gives the child end-of-file after the text.
    close(stdin_pipe[1]);
  }
}

Process::~Process() {
  if (running()) {
    // The group is killed for grandchildren and the pid as well, in case the child has left its
    // group.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  std::error_code ec;
  std::filesystem::remove_all(owned_dir_, ec);
}

bool Process::running() {
  if (exit_status_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // A signal death reads as 128 + signal, e.g. SIGKILL gives 137. Once stored, later calls
    // return at once without calling waitpid again.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // A waitpid error also reads as not running, with no status stored.
  return r == 0;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polls every 10 ms. The result is empty on timeout, or when the child ended without a status
    // being stored.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

void Process::signal(int sig) {
  if (running()) kill(pid_, sig);
}

void Process::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  // SIGTERM goes to the leader only; the rest of the group is killed only after the grace period
  // runs out.
  kill(pid_, SIGTERM);
  if (!wait(grace)) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

std::string Process::stdout_text() const { return read_file(stdout_path_); }
std::string Process::stderr_text() const { return read_file(stderr_path_); }

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout,
                              bool from_stderr) {
  // The whole file is read again on every poll.
  return eventually(
      [&] { return (from_stderr ? stderr_text() : stdout_text()).find(text) != std::string::npos; },
      timeout);
}

std::size_t Process::count_in_stdout(const std::string& text) const {
  return count_of(stdout_text(), text);
}

RunResult run(std::vector<std::string> argv, ProcessOptions options, std::chrono::milliseconds timeout) {
  Process p(std::move(argv), std::move(options));
  auto status = p.wait(timeout);
  if (!status) {
    // On timeout the status is -1, and the output written up to the kill is still returned.
    p.stop(std::chrono::milliseconds(200));
    return {-1, p.stdout_text(), p.stderr_text()};
  }
  return {*status, p.stdout_text(), p.stderr_text()};
}

}  // namespace vantrel_test
