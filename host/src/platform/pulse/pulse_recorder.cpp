/*
 * Records the default PulseAudio source as interleaved float32 little-endian blocks. open_recorder
 * validates the format, sets the fragment size to one block and opens a PulseRecorder, which runs
 * the context and stream on a threaded mainloop. open waits on that loop until both are READY or a
 * deadline passes. Every callback only signals the mainloop's condition. read_block and interrupt
 * take the mainloop lock, wait on that condition and re-check state after each wake. read_block
 * keeps a peeked fragment between calls, copies it out in parts and drops it only once it is fully
 * consumed.
 */
#include "platform/pulse/pulse_recorder.hpp"

#include <pulse/error.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "vantrel/core/log.hpp"

namespace vantrel_host::platform::pulse {
namespace {

const vantrel::log::Logger kLog{"vantrel_host::audio::pulse"};

constexpr const char* kClientName = "Vantrel";
constexpr const char* kStreamName = "Host audio";
// A server that does not answer the opening within this time fails it, so the opening thread
// always ends (the capture gives up waiting for it a little earlier).
constexpr std::chrono::seconds kOpenDeadline{6};

// A recording stream on a mainloop thread of its own. Reads wait on the mainloop's condition,
// so `interrupt` can end a read that waits for a source that delivers nothing, and closing
// never waits for the server.
class PulseRecorder final : public AudioRecorder {
 public:
  PulseRecorder() = default;
  ~PulseRecorder() override {
    // The loop thread is stopped first so that no callback runs during teardown. The callbacks,
    // which point at this object, are cleared before the disconnects.
    if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    // The mainloop is freed last because the context was created on its API.
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }
  PulseRecorder(const PulseRecorder&) = delete;
  PulseRecorder& operator=(const PulseRecorder&) = delete;

  // Connects and starts recording; the error text is the server's.
  Status open(const pa_sample_spec& spec, const pa_buffer_attr& attr) {
    // An early return leaves whatever was already created in the members, and the destructor frees
    // it when open_recorder discards the recorder.
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return Error("Cannot create the sound server's event loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (context_ == nullptr) return Error("Cannot create a sound server context");
    // The state callback only signals, which wakes the waits in connect_locked whenever the
    // context changes state.
    pa_context_set_state_callback(context_, &PulseRecorder::signal, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return context_error();
    // Until the loop thread starts, the context can be set up without the mainloop lock.
    if (pa_threaded_mainloop_start(loop_) < 0) return Error("Cannot start the sound server's event loop");

    // The lock is held to the end of open. pa_threaded_mainloop_wait releases it while waiting,
    // which lets the loop thread run callbacks.
    Locked locked(loop_);
    // The timer fires on the loop thread kOpenDeadline after now (6 s, that is 6000000 µs). It
    // sets timed_out_ and wakes the waits, which then fail with the timeout error.
    pa_time_event* deadline = pa_context_rttime_new(
        context_, pa_rtclock_now() + std::chrono::microseconds(kOpenDeadline).count(),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
          auto* recorder = static_cast<PulseRecorder*>(self);
          recorder->timed_out_ = true;
          pa_threaded_mainloop_signal(recorder->loop_, 0);
        },
        this);
    auto status = connect_locked(spec, attr);
    // The timer is freed under the lock whether connecting succeeded or not, so it cannot fire
    // once open has returned.
    if (deadline != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(deadline);
    return status;
  }

  Result<std::size_t> read_block(std::span<std::uint8_t> block) override {
    Locked locked(loop_);
    std::size_t filled = 0;
    // The loop only ends when the block is full, so a successful read returns block.size() bytes
    // (0 for an empty block).
    while (filled < block.size()) {
      // This is checked before every wait and after every wake, so interrupt ends a read that is
      // waiting.
      if (interrupted_) return Error("Recording interrupted");
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) ||
          !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        Error error = context_error();
        kLog.debug("Recording stream failed: {}", error.message());
        return error;
      }
      // A new fragment is peeked only when none is pending. A hole has a null pointer but a
      // non-zero length, so both fields must be tested.
      if (fragment_ == nullptr && fragment_length_ == 0) {
        if (pa_stream_readable_size(stream_) == 0) {
          // The wait releases the lock. It wakes on the read callback, a stream or context state
          // change, or interrupt, and the loop then re-checks everything.
          pa_threaded_mainloop_wait(loop_);
          continue;
        }
        const void* data = nullptr;
        std::size_t length = 0;
        if (pa_stream_peek(stream_, &data, &length) < 0) return context_error();
        // A zero-length peek has nothing to drop, so the loop goes back to checking the readable
        // size.
        if (length == 0) continue;  // nothing yet after all
        fragment_ = static_cast<const std::uint8_t*>(data);  // nullptr: a hole, read as silence
        fragment_length_ = length;
        fragment_offset_ = 0;
      }
      // Copies as much as fits. With a 7680-byte block and a 10000-byte fragment, this read takes
      // 7680 bytes, and the next read starts at offset 7680 with the remaining 2320.
      const std::size_t count = std::min(block.size() - filled, fragment_length_ - fragment_offset_);
      if (fragment_ != nullptr) {
        std::memcpy(block.data() + filled, fragment_ + fragment_offset_, count);
      } else {
        std::memset(block.data() + filled, 0, count);
      }
      filled += count;
      fragment_offset_ += count;
      if (fragment_offset_ == fragment_length_) {
        // The fragment is dropped only once it is fully consumed, because a drop discards the
        // whole fragment.
        pa_stream_drop(stream_);
        fragment_ = nullptr;
        fragment_length_ = 0;
      }
    }
    return filled;
  }

  void interrupt() override {
    Locked locked(loop_);
    // The flag is set under the lock, and the signal wakes a read that is waiting so it sees the
    // flag.
    interrupted_ = true;
    pa_threaded_mainloop_signal(loop_, 0);
  }

 private:
  struct Locked {
    // Holds the mainloop lock for its scope, so every early return unlocks.
    explicit Locked(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
    ~Locked() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  static void signal(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseRecorder*>(self)->loop_, 0);
  }
  static void stream_signal(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseRecorder*>(self)->loop_, 0);
  }
  static void stream_readable(pa_stream*, std::size_t, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseRecorder*>(self)->loop_, 0);
  }

  Error context_error() const { return Error(pa_strerror(pa_context_errno(context_))); }

  Status connect_locked(const pa_sample_spec& spec, const pa_buffer_attr& attr) {
    // Waits for the context to become READY. It fails when the context enters a failed or
    // terminated state, or when the deadline timer has fired.
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return context_error();
      if (timed_out_) return Error(pa_strerror(PA_ERR_TIMEOUT));
      pa_threaded_mainloop_wait(loop_);
    }
    // A null channel map makes the server use its default map for this channel count.
    stream_ = pa_stream_new(context_, kStreamName, &spec, nullptr);
    if (stream_ == nullptr) return context_error();
    pa_stream_set_state_callback(stream_, &PulseRecorder::stream_signal, this);
    pa_stream_set_read_callback(stream_, &PulseRecorder::stream_readable, this);
    // ADJUST_LATENCY makes the server set the source's latency from the requested fragsize.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, nullptr, &attr, flags) < 0) return context_error();
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return context_error();
      if (timed_out_) return Error(pa_strerror(PA_ERR_TIMEOUT));
      pa_threaded_mainloop_wait(loop_);
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  // Guarded by the mainloop's lock.
  bool interrupted_ = false;
  // Set by the deadline timer on the loop thread; read under the lock by connect_locked.
  bool timed_out_ = false;
  const std::uint8_t* fragment_ = nullptr;  // the peeked fragment being read, until dropped
  std::size_t fragment_length_ = 0;
  // The bytes of the current fragment already copied out.
  std::size_t fragment_offset_ = 0;
};

}  // namespace

Result<std::unique_ptr<AudioRecorder>> open_recorder(const AudioFormat& format) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = format.sample_rate;
  spec.channels = static_cast<std::uint8_t>(format.channels);
  // The channel count is checked on the original value because the cast above wraps: 300 channels
  // would become 44. A zero block size, from buffer_ms 0 or from sample_rate * buffer_ms below
  // 1000, is rejected too.
  if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec) || format.buffer_bytes() == 0) {
    return Error(fmt::format("Unsupported audio format: {}Hz, {} channels, {}ms blocks",
                             format.sample_rate, format.channels, format.buffer_ms));
  }

  // The fragment size makes the server hand over one whole block at a time, at the block rate;
  // without it reads arrive in bursts. The other fields keep the server's defaults.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  // With the defaults, 48000 Hz * 20 ms / 1000 gives 960 frames, and 960 frames * 8 bytes gives
  // 7680 bytes per fragment.
  attr.fragsize = format.buffer_bytes();

  auto recorder = std::make_unique<PulseRecorder>();
  if (auto opened = recorder->open(spec, attr); !opened) {
    // The failure is logged only at debug level; the server's text is returned for the caller to
    // report.
    kLog.debug("Cannot open a recording stream: {}", opened.error().message());
    return opened.error();
  }
  kLog.debug("Recording from the default source: {}Hz, {} channels, {} bytes per block",
             format.sample_rate, format.channels, format.buffer_bytes());
  return std::unique_ptr<AudioRecorder>(std::move(recorder));
}

}  // namespace vantrel_host::platform::pulse
