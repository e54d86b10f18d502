// Records the host's default audio input in 20 ms blocks and hands them to the async side.
//
// A reader thread of the capture's own reads one block at a time from the platform's recorder
// and offers each one, without waiting, to a queue of 32 blocks; when the queue is full the
// block is dropped but still counted in the positions. `receive` takes the blocks in order and
// returns nothing once the stream has ended and every queued block has been taken.
//
//   AudioCapture capture(executor, platform.open_audio);
//   if (auto started = capture.start(); !started) { ... started.error() ... }
//   while (auto frame = co_await capture.receive()) { ... }
//
// `start`, `stop` and destruction belong to one owner; `receive` is awaited by one task at a
// time and the capture must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "audio/audio_frame.hpp"
#include "platform/platform.hpp"
#include "vantrel/core/async.hpp"
#include "vantrel/core/result.hpp"

namespace vantrel_host::audio {

class AudioCapture {
 public:
  using RecorderOpener = std::function<vantrel::Result<std::unique_ptr<platform::AudioRecorder>>(
      const platform::AudioFormat&)>;

  // Blocks that may wait for the receiver; later ones are dropped until it takes some.
  static constexpr std::size_t kQueueCapacity = 32;
  // How long `start` waits for the sound server to open the stream.
  static constexpr std::chrono::seconds kOpenTimeout{5};
  // How long `stop` waits for the reader to finish its current read. A reader stuck in a hung
  // sound server is left to close its stream on its own when the read returns.
  static constexpr std::chrono::seconds kStopTimeout{2};

  // 48000 Hz, 2 channels, 20 ms blocks. Makes no system call: the recorder is opened by `start`.
  AudioCapture(vantrel::async::Executor executor, RecorderOpener open_recorder);
  ~AudioCapture();  // stops
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  std::uint32_t sample_rate() const { return format_.sample_rate; }
  std::uint32_t buffer_ms() const { return format_.buffer_ms; }
  std::uint16_t channels() const { return format_.channels; }
  std::uint32_t frames_per_buffer() const { return format_.frames_per_buffer(); }  // 960
  std::uint32_t buffer_size() const { return format_.buffer_bytes(); }             // 7680 bytes
  const platform::AudioFormat& format() const { return format_; }

  // Opens the recorder and starts the reader. Does nothing when already started (also when the
  // stream has ended since: `stop` first). Error: "Failed to open audio input: {}" with the
  // sound server's text. A start after `stop` discards the blocks still queued; the positions
  // go on counting.
  vantrel::Status start();

  // Ends the stream: no block is queued after it returns, and `receive` returns the blocks
  // already queued, then nothing. Does nothing when not started. Returns within about
  // `kStopTimeout` even when the sound server hangs.
  void stop();

  // Started and not stopped (the stream itself may have ended: see `stream_error`).
  bool started() const { return run_ != nullptr; }

  // Sample frames recorded so far, dropped blocks included.
  std::uint64_t position() const;

  // The error that ended the stream (the sound server's text), once it has ended that way.
  std::optional<vantrel::Error> stream_error() const;

  // The next recorded block, or nothing once the stream has ended (an error or `stop`) and
  // every queued block has been taken. Waits while the queue is empty.
  vantrel::async::awaitable<std::optional<AudioFrame>> receive();


 private:
  struct Delivery;  // the queue that the reader thread writes to
  struct Run;       // what one start's reader thread shares with the capture

  static void read_audio(std::shared_ptr<Run> run, RecorderOpener open_recorder,
                         platform::AudioFormat format);
  void discard_queued();

  platform::AudioFormat format_;
  RecorderOpener open_recorder_;
  std::unique_ptr<Delivery> delivery_;
  std::shared_ptr<Run> run_;
  std::thread reader_;
};

}  // namespace vantrel_host::audio
