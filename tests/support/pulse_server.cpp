/*
 * Runs a private PulseAudio daemon for tests and plays tones into it. The constructor writes a
 * startup script into its TempDir, starts the daemon with an environment pointed at that folder,
 * and polls pactl until the daemon answers. Every later call reaches the daemon through address_,
 * and the signal methods act on the same Process. PulseTone owns one shell pipeline and ends its
 * whole process group. ScopedPulseServerEnv swaps this process's PULSE_SERVER for a scope.
 */
#include "pulse_server.hpp"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace vantrel_test {
namespace {

// The client side of a sink's format, shared by the server's script and the tone pipeline.
std::string sample_args(const PulseServerOptions& o) {
  // With the default options this gives "--format=float32le --rate=48000 --channels=2", the same
  // format the constructor's script loads the null sink with.
  return "--format=float32le --rate=" + std::to_string(o.sample_rate) +
         " --channels=" + std::to_string(o.channels);
}

// Wraps text in single quotes for /bin/sh, closing and reopening them around each embedded quote:
// a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

PulseTone::~PulseTone() { stop(); }

bool PulseTone::wait(std::chrono::milliseconds timeout) { return pipeline_->wait(timeout).has_value(); }

void PulseTone::stop() {
  // sox and pacat run in the shell's process group, whose id is the shell's pid; the shell may
  // already be gone while they still run.
  ::kill(-pipeline_->pid(), SIGTERM);
  if (!pipeline_->wait(std::chrono::seconds(3))) ::kill(-pipeline_->pid(), SIGKILL);
  // After the SIGKILL it waits again, then kills the group once more to reach pipeline stages that
  // outlived the shell.
  pipeline_->wait(std::chrono::seconds(5));
  ::kill(-pipeline_->pid(), SIGKILL);
}

// dir_ is declared before address_ and server_, so the temporary folder already exists when the
// body runs.
PulseServer::PulseServer(PulseServerOptions options) : options_(std::move(options)) {
  const auto runtime_dir = dir_ / "runtime";
  const auto home_dir = dir_ / "home";
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::create_directories(home_dir);
  const auto socket = dir_ / "native";
  address_ = "unix:" + socket.string();

  const std::string& sink = options_.sink_name;
  std::ostringstream script;
  script << "load-module module-native-protocol-unix socket=" << socket.string() << " auth-anonymous=1\n"
         << "load-module module-null-sink sink_name=" << sink << " rate=" << options_.sample_rate
         << " channels=" << options_.channels << " format=float32le\n"
         << "set-default-sink " << sink << "\n"
         << "set-default-source " << sink << ".monitor\n";
  write_file(dir_ / "server.pa", script.str());

  ProcessOptions process_options;
  process_options.set_env = {
      {"XDG_RUNTIME_DIR", runtime_dir.string()},
      {"HOME", home_dir.string()},
      // No session bus: keeps the server from starting one through the X display.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
  };
  process_options.unset_env = {"PULSE_SERVER", "DISPLAY", "WAYLAND_DISPLAY"};
  process_options.stderr_file = dir_ / "server.log";
  server_ = std::make_unique<Process>(
      std::vector<std::string>{"pulseaudio", "-n", "-F", (dir_ / "server.pa").string(),
                               "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                               "--system=no", "--realtime=no", "--high-priority=no",
                               "--log-target=stderr"},
      process_options);

  // The condition also turns true when the daemon exits, so a crash ends the wait at once instead
  // of after ready_timeout; the check below tells the two cases apart.
  const bool ready = eventually(
      [&] { return !server_->running() || pactl({"info"}).status == 0; }, options_.ready_timeout);
  if (!ready || !server_->running()) {
    // The log is read before stop(). The destructor does not run when a constructor throws, so the
    // daemon is stopped here.
    std::string log = log_text();
    stop();
    throw std::runtime_error("PulseAudio did not start:\n" + log);
  }
}

PulseServer::~PulseServer() { stop(); }

std::unique_ptr<PulseTone> PulseServer::play_tone(double frequency_hz,
                                                  std::optional<std::chrono::milliseconds> length,
                                                  double amplitude) {
  // Without a length the tone lasts an hour: far longer than any test, and still bounded.
  const double seconds = length ? std::chrono::duration<double>(*length).count() : 3600.0;
  // With a 6 s length and the defaults the command reads "sox ... synth 6 sine 1000 vol 0.5 |
  // pacat ...". sox writes raw 32-bit float at the sink's rate and channel count, and the pipe
  // needs a shell.
  std::ostringstream command;
  command << "sox -q -n -r " << options_.sample_rate << " -c " << options_.channels
          << " -b 32 -e floating-point -t raw - synth " << seconds << " sine " << frequency_hz
          << " vol " << amplitude << " | pacat --playback --raw -d " << shell_quote(options_.sink_name)
          << " " << sample_args(options_) << " --client-name=vantrel-test-tone";
  ProcessOptions process_options;
  process_options.set_env = client_env();
  return std::make_unique<PulseTone>(
      std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", command.str()}, process_options));
}

RunResult PulseServer::pactl(std::vector<std::string> args) {
  std::vector<std::string> argv{"pactl", "--server=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  // The status is -1 when pactl does not finish within 10 s.
  return run(argv, {}, std::chrono::seconds(10));
}

std::size_t PulseServer::recording_streams() {
  const RunResult listed = pactl({"list", "short", "source-outputs"});
  std::size_t lines = 0;
  std::istringstream in(listed.out);
  // The short listing gives one line per source output, so a pactl that printed nothing counts as
  // 0.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ++lines;
  }
  return lines;
}

void PulseServer::kill() {
  server_->signal(SIGKILL);
  // Waiting lets running() report the exit afterwards.
  server_->wait(std::chrono::seconds(10));
}

void PulseServer::pause() { server_->signal(SIGSTOP); }
void PulseServer::resume() { server_->signal(SIGCONT); }

void PulseServer::stop() {
  if (!server_) return;
  server_->signal(SIGCONT);  // a paused server cannot act on SIGTERM
  server_->stop();
}

ScopedPulseServerEnv::ScopedPulseServerEnv(const std::string& address) {
  // previous_ stays empty when the variable was unset, so the destructor unsets it instead of
  // setting it to an empty string.
  if (const char* previous = ::getenv("PULSE_SERVER")) previous_ = previous;
  ::setenv("PULSE_SERVER", address.c_str(), 1);
}

ScopedPulseServerEnv::~ScopedPulseServerEnv() {
  if (previous_) {
    ::setenv("PULSE_SERVER", previous_->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

}  // namespace vantrel_test
