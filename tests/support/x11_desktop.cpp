/*
 * Runs an Xvfb server on a display number reserved by a file lock. An optional Openbox window
 * manager gets its own configuration and home folder in a temporary directory. Each TestWindow
 * runs the helper window program on that display. A window takes commands through a FIFO and
 * writes events to a log file. command() waits for a "done <command>" line among the lines logged
 * after the command was sent. run_tool runs X clients with DISPLAY set, and window_property uses
 * it to tell when the window manager is ready. The destructor removes the window manager, then the
 * server, then the display lock.
 */
#include "x11_desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace vantrel_test {
namespace {

const std::string kTestWindowProgram = VANTREL_BINARY_DIR "/tests/tools/vantrel-test-window";
constexpr std::chrono::seconds kStartTimeout{20};

// No key or mouse bindings (a test's Super+key must reach the window), one desktop, new
// windows focused.
constexpr const char* kOpenboxConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <keyboard></keyboard>
  <mouse></mouse>
</openbox_config>
)";

[[noreturn]] void fail(const std::string& what, const Process* process) {
  std::string message = what;
  // The process's standard error is added to the message, so the cause of a failed start shows in
  // the test output.
  if (process != nullptr) message += ": " + process->stderr_text();
  throw std::runtime_error(message);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A line still being written has no newline yet.
  if (!text.empty() && text.back() != '\n' && !lines.empty()) lines.pop_back();
  return lines;
}

// The window id that `xprop` prints for a WINDOW property ("... window id # 0x400001").
std::optional<std::string> window_property(const X11Desktop& desktop, const std::string& window,
                                           const std::string& property) {
  std::vector<std::string> argv = {"xprop"};
  // The name "root" selects the root window; any other value is passed to -id.
  if (window == "root") {
    argv.push_back("-root");
  } else {
    argv.insert(argv.end(), {"-id", window});
  }
  argv.push_back(property);
  const RunResult r = desktop.run_tool(argv);
  std::smatch m;
  static const std::regex id(R"(window id # (0x[0-9a-fA-F]+))");
  if (r.status != 0 || !std::regex_search(r.out, m, id)) return std::nullopt;
  return m[1].str();
}

}  // namespace

// --- TestWindow ---

TestWindowOptions app_window(std::string title, std::string app, unsigned seed, int x, int y, unsigned width,
                             unsigned height) {
  TestWindowOptions options;
  options.title = std::move(title);
  // WM_CLASS is the pair ("test", app), passed to the program as "test,app".
  options.wm_class = std::pair<std::string, std::string>{"test", std::move(app)};
  options.seed = seed;
  options.x = x;
  options.y = y;
  options.width = width;
  options.height = height;
  return options;
}

TestWindow::TestWindow(const std::string& display, const TestWindowOptions& options) : options_(options) {
  const auto control_path = dir_ / "control";
  // The FIFO sits in the window's own temporary folder, readable only by its owner.
  if (mkfifo(control_path.c_str(), 0600) != 0) fail(std::string("mkfifo failed: ") + std::strerror(errno), nullptr);
  // Read-write, so that opening never waits for the other end.
  control_ = ::open(control_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (control_ < 0) fail(std::string("opening the control FIFO failed: ") + std::strerror(errno), nullptr);

  std::vector<std::string> argv = {kTestWindowProgram, "--log", (dir_ / "events").string(), "--control",
                                   control_path.string()};
  // latin1_title only chooses which flag carries the title.
  if (options.title) argv.insert(argv.end(), {options.latin1_title ? "--latin1-title" : "--title", *options.title});
  if (options.wm_class) {
    argv.insert(argv.end(), {"--class", options.wm_class->first + "," + options.wm_class->second});
  } else {
    argv.push_back("--no-class");
  }
  argv.insert(argv.end(), {"--size", std::to_string(options.width) + "x" + std::to_string(options.height), "--pos",
                           std::to_string(options.x) + "," + std::to_string(options.y), "--border",
                           std::to_string(options.border), "--seed", std::to_string(options.seed)});
  if (!options.type.empty()) argv.insert(argv.end(), {"--type", options.type});
  if (!options.state.empty()) argv.insert(argv.end(), {"--state", options.state});
  if (!options.set_pid) argv.push_back("--no-pid");
  if (options.override_redirect) argv.push_back("--override-redirect");
  if (options.transient_for) argv.insert(argv.end(), {"--transient-for", std::to_string(*options.transient_for)});
  if (!options.mapped) argv.push_back("--unmapped");
  if (options.animate_fps > 0) argv.insert(argv.end(), {"--animate", std::to_string(options.animate_fps)});
  if (options.clock) argv.push_back("--clock");
  if (options.text) argv.push_back("--text");

  ProcessOptions process_options;
  process_options.set_env = {{"DISPLAY", display}};
  process_ = std::make_unique<Process>(argv, process_options);
  // The wait ends at the first complete output line or when the program exits, whichever comes
  // first.
  const bool ready = eventually(
      [&] { return process_->stdout_text().find('\n') != std::string::npos || !process_->running(); }, kStartTimeout);
  std::smatch m;
  const std::string out = process_->stdout_text();
  // For example, "ready 0x400001" makes id_ 4194305.
  static const std::regex ready_line(R"(ready (0x[0-9a-f]+))");
  if (!ready || !std::regex_search(out, m, ready_line)) {
    std::string log;
    // The event log is put into the error so a failed start can be traced.
    for (const auto& line : events()) log += " [" + line + "]";
    fail("vantrel-test-window did not get ready (" + std::string(process_->running() ? "running" : "exited") +
             ", events:" + log + ")",
         process_.get());
  }
  id_ = std::stoull(m[1].str(), nullptr, 16);
}

TestWindow::~TestWindow() {
  kill();
  if (control_ >= 0) ::close(control_);
}

void TestWindow::command(const std::string& command) {
  // The event count is taken before writing, so an earlier "done" line for the same command is not
  // mistaken for this one.
  const std::size_t from = event_count();
  const std::string line = command + "\n";
  // Because the descriptor is non-blocking, a full FIFO makes the write fail here instead of
  // waiting.
  if (::write(control_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    fail("writing to the test window's control FIFO failed", nullptr);
  }
  if (!wait_for_event("done " + command, from)) fail("the test window did not carry out: " + command, process_.get());
}

std::vector<std::string> TestWindow::events(std::size_t from) const {
  auto lines = lines_of(read_file(dir_ / "events"));
  // A `from` at or past the end gives an empty list.
  if (from >= lines.size()) return {};
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(from));
  return lines;
}

std::optional<std::string> TestWindow::wait_for_event(const std::string& prefix, std::size_t from,
                                                      std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  eventually(
      [&] {
        for (const auto& line : events(from)) {
          // rfind at position 0 tests for a prefix, and the first matching line at or after `from`
          // wins.
          if (line.rfind(prefix, 0) == 0) {
            found = line;
            return true;
          }
        }
        return false;
      },
      timeout);
  // On time-out `found` stays empty, so nullopt tells the caller no such event came.
  return found;
}

void TestWindow::kill() {
  // kill() allows the process 2 seconds to stop; the destructor calls it too.
  if (process_) process_->stop(std::chrono::seconds(2));
}

// --- X11Desktop ---

namespace {

// A display number no other test desktop uses, held by a lock on a file in /tmp until `fd` is
// closed. Xvfb's own choice (-displayfd) only avoids numbers whose server it can reach, and test
// runs in other network namespaces (their abstract sockets are private) would get the same
// number and replace each other's socket in /tmp/.X11-unix.
std::optional<int> reserve_display_number(int& fd) {
  // Numbers from 20 to 999 are tried in order. A number is skipped when its lock is held or an X
  // socket or lock file for it already exists.
  for (int number = 20; number < 1000; ++number) {
    const std::string lock = "/tmp/vantrel-test-display-" + std::to_string(number) + ".lock";
    const int candidate = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (candidate < 0) continue;
    // The non-blocking flock fails at once when another run holds this number.
    if (::flock(candidate, LOCK_EX | LOCK_NB) != 0 ||
        std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
        std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
      ::close(candidate);
      continue;
    }
    // The descriptor stays open and keeps the lock; the destructor closes it, which releases the
    // number.
    fd = candidate;
    return number;
  }
  return std::nullopt;
}

}  // namespace

X11Desktop::X11Desktop() : X11Desktop(Options{}) {}

X11Desktop::X11Desktop(Options options) {
  // A number is reserved only when the caller gave none. If none is free, the number stays empty
  // and Xvfb chooses one itself.
  if (!options.display_number) options.display_number = reserve_display_number(display_lock_fd_);
  // The server writes the display number it picked (or was given) to standard output.
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-screen", "0", options.screen, "-nolisten", "tcp",
                                   "-noreset"};
  // The display argument goes right after the program name.
  if (options.display_number) argv.insert(argv.begin() + 1, ":" + std::to_string(*options.display_number));
  argv.insert(argv.end(), options.server_arguments.begin(), options.server_arguments.end());
  server_ = std::make_unique<Process>(argv);
  const bool started = eventually(
      [&] { return server_->stdout_text().find('\n') != std::string::npos || !server_->running(); }, kStartTimeout);
  const std::string number = server_->stdout_text();
  // The output must be only digits and newlines. For example, "21\n" becomes display ":21".
  if (!started || number.empty() || number.find_first_not_of("0123456789\n") != std::string::npos) {
    fail("Xvfb did not start", server_.get());
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  // The configuration is written now, so start_window_manager() can run at any later time.
  write_file(dir_ / "rc.xml", kOpenboxConfig);
  if (options.window_manager) start_window_manager();
}

X11Desktop::~X11Desktop() {
  resume_server();  // a stopped server cannot act on SIGTERM
  // The window manager is removed before the server stops, while its display still exists.
  window_manager_.reset();
  if (server_) server_->stop();
  if (display_lock_fd_ >= 0) ::close(display_lock_fd_);
}

// A stopped server handles no requests until resume_server() sends SIGCONT.
void X11Desktop::pause_server() { server_->signal(SIGSTOP); }
void X11Desktop::resume_server() {
  if (server_) server_->signal(SIGCONT);
}

void X11Desktop::start_window_manager() {
  // When a window manager already runs, nothing happens.
  if (window_manager_) return;
  ProcessOptions process_options;
  // HOME and the XDG folders point into the temporary folder, so Openbox reads no configuration of
  // the user's.
  process_options.set_env = {{"DISPLAY", display_},
                             {"HOME", dir_.path().string()},
                             {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                             {"XDG_CACHE_HOME", (dir_ / "cache").string()}};
  // Openbox announces itself (_NET_SUPPORTING_WM_CHECK) before it has finished starting, and a
  // window mapped in that time may never be managed: its start-up command runs once it has.
  const auto started = dir_ / "openbox-started";
  // A marker left from an earlier start is removed, so this start waits for its own marker.
  std::filesystem::remove(started);
  window_manager_ = std::make_unique<Process>(
      std::vector<std::string>{"openbox", "--sm-disable", "--config-file", (dir_ / "rc.xml").string(), "--startup",
                               "touch " + started.string()},
      process_options);
  const auto ready = [&] { return std::filesystem::exists(started) && window_manager_ready(); };
  // This fails both on time-out and when Openbox exited during the wait.
  if (!eventually([&] { return ready() || !window_manager_->running(); }, kStartTimeout) ||
      !window_manager_->running()) {
    fail("openbox did not start", window_manager_.get());
  }
}

bool X11Desktop::window_manager_ready() const {
  const auto check = window_property(*this, "root", "_NET_SUPPORTING_WM_CHECK");
  // The window named on the root must name itself. For example, root → 0x600001 and 0x600001 →
  // 0x600001 means the manager is ready.
  return check && window_property(*this, *check, "_NET_SUPPORTING_WM_CHECK") == check;
}

void X11Desktop::stop_window_manager(bool abruptly) {
  if (!window_manager_) return;
  if (abruptly) {
    // SIGKILL gives Openbox no chance to shut down cleanly, which lets tests see a window manager
    // vanish.
    window_manager_->signal(SIGKILL);
    window_manager_->wait(std::chrono::seconds(10));
  } else {
    window_manager_->stop(std::chrono::seconds(10));
  }
  // Clearing the pointer lets start_window_manager() start a new one later.
  window_manager_.reset();
}

std::unique_ptr<TestWindow> X11Desktop::open_window(const TestWindowOptions& options) {
  return std::make_unique<TestWindow>(display_, options);
}

RunResult X11Desktop::run_tool(std::vector<std::string> argv) const {
  ProcessOptions process_options;
  process_options.set_env = {{"DISPLAY", display_}};
  // Each tool gets at most 20 seconds.
  return run(std::move(argv), process_options, std::chrono::seconds(20));
}

}  // namespace vantrel_test
