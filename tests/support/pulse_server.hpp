// A private PulseAudio server for tests: its own runtime folder and socket, one null sink whose
// monitor is the default source, tones played into that sink, and ways to make the server vanish
// or hang mid-stream. Everything it starts is stopped by process id when it goes.
//
//   vantrel_test::PulseServer server;                      // ready when the constructor returns
//   vantrel_test::ScopedPulseServerEnv env(server.address());  // in-process libpulse clients
//   auto tone = server.play_tone(1000, std::chrono::seconds(6));
//   // child processes: ProcessOptions{.set_env = server.client_env()}
//
// The server accepts any local client (no cookie), so clients need only PULSE_SERVER.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace vantrel_test {

struct PulseServerOptions {
  std::string sink_name = "vantrel_test_sink";
  std::uint32_t sample_rate = 48000;  // the sink records float32le at this rate
  std::uint16_t channels = 2;
  std::chrono::milliseconds ready_timeout = std::chrono::seconds(20);
};

// A sine tone playing into a server's sink (`sox synth | pacat`, one process group). Stopped
// when destroyed.
class PulseTone {
 public:
  explicit PulseTone(std::unique_ptr<Process> pipeline) : pipeline_(std::move(pipeline)) {}
  ~PulseTone();
  PulseTone(const PulseTone&) = delete;
  PulseTone& operator=(const PulseTone&) = delete;

  bool running() { return pipeline_->running(); }
  // Waits for a tone of limited length to end; false if it still plays when the time runs out.
  bool wait(std::chrono::milliseconds timeout);
  // Stops both processes of the pipeline.
  void stop();
  std::string error_text() const { return pipeline_->stderr_text(); }

 private:
  std::unique_ptr<Process> pipeline_;
};

class PulseServer {
 public:
  // Starts the server and waits until it answers; throws std::runtime_error (with the server's
  // log) when it does not come up.
  explicit PulseServer(PulseServerOptions options = {});
  ~PulseServer();  // stop()
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // The PULSE_SERVER value that reaches this server: "unix:<private folder>/native".
  const std::string& address() const { return address_; }
  // Environment for child processes that should use this server (PULSE_SERVER).
  std::map<std::string, std::string> client_env() const { return {{"PULSE_SERVER", address_}}; }
  const std::string& sink_name() const { return options_.sink_name; }
  std::string monitor_source() const { return options_.sink_name + ".monitor"; }
  pid_t pid() const { return server_->pid(); }
  bool running() { return server_ && server_->running(); }
  // What the server wrote to its log (stderr).
  std::string log_text() const { return server_->stderr_text(); }

  // Plays a sine of `frequency_hz` at `amplitude` (0..1) into the sink on every channel, for
  // `length` or, without one, until the tone is stopped.
  std::unique_ptr<PulseTone> play_tone(double frequency_hz,
                                       std::optional<std::chrono::milliseconds> length = std::nullopt,
                                       double amplitude = 0.5);

  // Runs `pactl` against this server.
  RunResult pactl(std::vector<std::string> args);
  // Recording streams connected now (the server's source outputs).
  std::size_t recording_streams();

  // SIGKILL: the server vanishes mid-stream; its clients see "Connection terminated".
  void kill();
  // SIGSTOP / SIGCONT: the server hangs (client calls block) and comes back.
  void pause();
  void resume();
  // SIGTERM, SIGKILL after a grace period; waits for the exit. Safe to call twice.
  void stop();

 private:
  PulseServerOptions options_;
  TempDir dir_;
  std::string address_;
  std::unique_ptr<Process> server_;
};

// Points this process's PULSE_SERVER at `address` for the scope and restores the previous value
// afterwards. libpulse reads it when a client connects.
class ScopedPulseServerEnv {
 public:
  explicit ScopedPulseServerEnv(const std::string& address);
  ~ScopedPulseServerEnv();
  ScopedPulseServerEnv(const ScopedPulseServerEnv&) = delete;
  ScopedPulseServerEnv& operator=(const ScopedPulseServerEnv&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace vantrel_test
