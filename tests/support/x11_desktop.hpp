// A private X11 desktop for tests: an Xvfb display of its own (a free display number picked by
// the server, no TCP), optionally the openbox window manager, and test windows with an exact
// title, class, size, position and pixel pattern that log the input they receive.
//
//   vantrel_test::X11Desktop desktop;                    // Xvfb + openbox, ready
//   auto window = desktop.open_window({.title = "Mixer", .width = 400, .height = 300});
//   X11WindowSource source(desktop.display());           // or DISPLAY=desktop.display() for a child
//   window->command("iconify");                          // waits until carried out
//   window->wait_for_event("button_press 1 ");           // the window's input log
//
// Everything is started as child processes and stopped by process id when its owner goes away,
// also when a test fails half-way. Failures to start throw std::runtime_error with the
// program's error output. Test executables that open windows must depend on the
// vantrel-test-window target (add_dependencies(<test> vantrel-test-window)).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process.hpp"

namespace vantrel_test {

struct TestWindowOptions {
  std::optional<std::string> title = "Vantrel test window";  // nothing: no title at all
  bool latin1_title = false;  // the title only as WM_NAME of type STRING (ISO 8859-1), no _NET_WM_NAME
  // WM_CLASS instance and class; nothing: no WM_CLASS.
  std::optional<std::pair<std::string, std::string>> wm_class =
      std::pair<std::string, std::string>{"vantrel-test-window", "VantrelTestWindow"};
  unsigned width = 320;
  unsigned height = 240;
  int x = 0;  // requested position (the window manager places its frame there)
  int y = 0;
  unsigned border = 0;  // X border width (a window manager sets its clients' to 0)
  unsigned seed = 0;    // pattern seed (test_pattern.h), to tell windows apart
  std::string type;     // _NET_WM_WINDOW_TYPE suffix ("normal", "dialog", "utility" ...); empty: none
  std::string state;    // a _NET_WM_STATE the window sets itself ("hidden" ...; a window manager replaces it)
  bool set_pid = true;  // _NET_WM_PID
  bool override_redirect = false;
  std::optional<std::uint64_t> transient_for;  // WM_TRANSIENT_FOR: the window it is a dialog of
  bool mapped = true;
  unsigned animate_fps = 0;  // repaint the whole window, the pattern moved on, this often; 0: still
  bool clock = false;        // with animate_fps: stamp each frame with the wall clock (clock_strip.h)
  bool text = false;         // the text pattern (coloured letters on white) instead of the gradients
};

// A window of the application `app` (its WM_CLASS class, which permission rules match).
TestWindowOptions app_window(std::string title, std::string app, unsigned seed, int x, int y,
                             unsigned width = 320, unsigned height = 240);

// One running vantrel-test-window.
class TestWindow {
 public:
  TestWindow(const std::string& display, const TestWindowOptions& options);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  std::uint64_t id() const { return id_; }
  pid_t pid() const { return process_->pid(); }
  const TestWindowOptions& options() const { return options_; }

  // Carries out one command (raise, lower, map, unmap, iconify, focus, "move X Y",
  // "resize W H", "title TEXT", "seed N", "popup X Y W H", destroy) and waits until the window
  // reports it done. Whatever the window manager does in response (iconify, raise) may still be
  // on its way.
  void command(const std::string& command);

  // The window's event log so far, one entry per line, from line `from` on.
  std::vector<std::string> events(std::size_t from = 0) const;
  std::size_t event_count() const { return events().size(); }
  // Waits for a log line from line `from` on that starts with `prefix`; returns it.
  std::optional<std::string> wait_for_event(const std::string& prefix, std::size_t from = 0,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Stops the program (its window disappears with its connection).
  void kill();

 private:
  TestWindowOptions options_;
  TempDir dir_;
  std::unique_ptr<Process> process_;
  int control_ = -1;
  std::uint64_t id_ = 0;
};

class X11Desktop {
 public:
  struct Options {
    std::string screen = "1920x1080x24";
    bool window_manager = true;
    // A display number of the test's choosing (to start a server again on the same display);
    // by default the server picks a free one.
    std::optional<int> display_number = std::nullopt;
    // More Xvfb arguments, for example {"-extension", "MIT-SHM"} to run without that extension.
    std::vector<std::string> server_arguments = {};
  };

  X11Desktop();
  explicit X11Desktop(Options options);
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // ":N", for DISPLAY or a backend's display option.
  const std::string& display() const { return display_; }
  // {"DISPLAY": display()}, for ProcessOptions::set_env.
  std::map<std::string, std::string> environment() const { return {{"DISPLAY", display_}}; }

  // Starts openbox and waits until it manages the display; stops it (SIGTERM, or SIGKILL with
  // `abruptly`), which leaves its last client lists behind on the root window.
  void start_window_manager();
  void stop_window_manager(bool abruptly = false);
  bool has_window_manager() const { return window_manager_ != nullptr; }

  // Starts a test window and waits until it is mapped and painted (or created, when not mapped).
  std::unique_ptr<TestWindow> open_window(const TestWindowOptions& options = {});

  // Stops the X server (SIGSTOP), so that every client's requests wait, and lets it go on.
  void pause_server();
  void resume_server();

  // Runs an X client tool (xprop, xdotool, xwininfo ...) on this display.
  RunResult run_tool(std::vector<std::string> argv) const;

 private:
  bool window_manager_ready() const;

  TempDir dir_;
  int display_lock_fd_ = -1;  // holds the display number reserved for this desktop
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> window_manager_;
  std::string display_;
};

}  // namespace vantrel_test
