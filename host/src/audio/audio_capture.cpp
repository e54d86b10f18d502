#include "audio/audio_capture.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vantrel/core/log.hpp"

namespace vantrel_host::audio {

namespace asio = vantrel::async::asio;
using vantrel::Error;
using vantrel::Status;

namespace {
const vantrel::log::Logger kLog{"vantrel_host::audio"};
}  // namespace

// The receiving end of the blocks. The channel holds one place more than the queue's capacity:
// at most kQueueCapacity blocks are ever in it (counted by `queued`), so the end-of-stream
// marker (an empty optional) always fits, even when the receiver has stopped reading.
struct AudioCapture::Delivery {
  explicit Delivery(const vantrel::async::Executor& executor)
      : channel(executor, kQueueCapacity + 1) {}

  vantrel::async::Channel<std::optional<AudioFrame>> channel;
  std::atomic<std::size_t> queued{0};  // blocks sent and not yet taken by `receive`
  std::atomic<std::uint64_t> position{0};
  std::atomic<bool> end_taken{false};  // `receive` has seen the end marker

  mutable std::mutex error_mutex;
  std::optional<Error> error;
};

// Shared by the capture and one reader thread. The reader reaches the capture's Delivery only
// under `mutex` and only while `delivery` is set; `stop` clears it, so a reader that outlives
// its capture never touches it again.
struct AudioCapture::Run {
  enum class Open { Pending, Succeeded, Failed };

  explicit Run(Delivery* target) : delivery(target) {}

  std::mutex mutex;
  std::condition_variable changed;
  Delivery* delivery;
  // The open recorder while the reader reads from it: `stop` interrupts its read, so that a
  // source that delivers nothing does not keep the thread and its stream for ever.
  platform::AudioRecorder* recorder = nullptr;
  Open open = Open::Pending;
  std::optional<Error> open_error;
  bool end_sent = false;
  bool finished = false;

  bool stopped() {
    std::lock_guard lock(mutex);
    return delivery == nullptr;
  }

  void opened(std::optional<Error> error) {
    {
      std::lock_guard lock(mutex);
      open = error ? Open::Failed : Open::Succeeded;
      open_error = std::move(error);
    }
    changed.notify_all();
  }

  void finish() {
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    changed.notify_all();
  }

  // Offers one block without waiting; the position advances whether or not it is queued.
  void deliver(std::shared_ptr<const std::vector<std::uint8_t>> data, std::uint32_t frames) {
    std::lock_guard lock(mutex);
    if (delivery == nullptr) return;
    const std::uint64_t position = delivery->position.fetch_add(frames);
    if (end_sent) return;
    if (delivery->queued.fetch_add(1) >= kQueueCapacity ||
        !delivery->channel.try_send(vantrel::async::error_code{},
                                    std::optional<AudioFrame>(AudioFrame{std::move(data), position, frames}))) {
      delivery->queued.fetch_sub(1);
    }
  }

  // The stream failed: keep its error and let the receiver end after the queued blocks.
  void fail(const Error& error) {
    std::lock_guard lock(mutex);
    if (delivery == nullptr) return;
    kLog.warn("Audio input ended: {}", error.message());
    {
      std::lock_guard error_lock(delivery->error_mutex);
      delivery->error = error;
    }
    send_end_locked();
  }

  // Ends the stream for the receiver and cuts the reader off from the capture.
  void stop() {
    {
      std::lock_guard lock(mutex);
      if (delivery != nullptr) send_end_locked();
      delivery = nullptr;
      if (recorder != nullptr) recorder->interrupt();
    }
    changed.notify_all();
  }

  // The reader reads from `r` from now on (nullptr: no more). False when the capture has
  // already stopped.
  bool reading_from(platform::AudioRecorder* r) {
    std::lock_guard lock(mutex);
    recorder = r;
    return delivery != nullptr;
  }

  // Cuts the reader off without ending the stream: used when the stream never started.
  void abandon() {
    std::lock_guard lock(mutex);
    delivery = nullptr;
    if (recorder != nullptr) recorder->interrupt();
  }

  void send_end_locked() {
    if (end_sent) return;
    end_sent = true;
    delivery->channel.try_send(vantrel::async::error_code{}, std::optional<AudioFrame>());
  }
};

AudioCapture::AudioCapture(vantrel::async::Executor executor, RecorderOpener open_recorder)
    : open_recorder_(std::move(open_recorder)), delivery_(std::make_unique<Delivery>(executor)) {}

AudioCapture::~AudioCapture() { stop(); }

void AudioCapture::read_audio(std::shared_ptr<Run> run, RecorderOpener open_recorder,
                              platform::AudioFormat format) {
  auto opened = open_recorder(format);
  if (!opened) {
    run->opened(opened.error());
    run->finish();
    return;
  }
  run->opened(std::nullopt);
  std::unique_ptr<platform::AudioRecorder> recorder = std::move(opened).value();

  const std::uint32_t bytes_per_frame = format.bytes_per_frame();
  bool reading = run->reading_from(recorder.get());
  while (reading && !run->stopped()) {
    auto block = std::make_shared<std::vector<std::uint8_t>>(format.buffer_bytes());
    auto read = recorder->read_block(*block);
    if (!read) {
      run->fail(read.error());
      break;
    }
    // A short read carries fewer frames; a read of nothing carries none and is not counted.
    const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(read.value(), block->size()) / bytes_per_frame);
    if (frames == 0) continue;
    block->resize(std::size_t{frames} * bytes_per_frame);
    run->deliver(std::move(block), frames);
  }
  // Closes the stream here, also when the capture has stopped waiting for this thread.
  run->reading_from(nullptr);
  recorder.reset();
  run->finish();
}

void AudioCapture::discard_queued() {
  while (delivery_->channel.try_receive([](vantrel::async::error_code, std::optional<AudioFrame>) {})) {
  }
  delivery_->queued = 0;
  delivery_->end_taken = false;
  std::lock_guard lock(delivery_->error_mutex);
  delivery_->error.reset();
}

Status AudioCapture::start() {
  if (run_) return vantrel::ok_status();
  kLog.info("Starting audio capture: {}Hz, {} channels", format_.sample_rate, format_.channels);
  if (!open_recorder_) return Error("Failed to open audio input: no audio backend in this build");
  discard_queued();

  auto run = std::make_shared<Run>(delivery_.get());
  std::thread reader;
  try {
    reader = std::thread(&AudioCapture::read_audio, run, open_recorder_, format_);
  } catch (const std::system_error& e) {
    return Error(fmt::format("Failed to open audio input: cannot start the reader thread: {}", e.what()));
  }

  std::unique_lock lock(run->mutex);
  const bool answered =
      run->changed.wait_for(lock, kOpenTimeout, [&] { return run->open != Run::Open::Pending; });
  if (!answered) {
    lock.unlock();
    // The opener is still waiting for the server: let it close whatever it opens on its own.
    run->abandon();
    reader.detach();
    return Error(fmt::format("Failed to open audio input: no answer from the sound server within {}",
                             vantrel::log::human_duration(kOpenTimeout)));
  }
  if (run->open == Run::Open::Failed) {
    Error error = *run->open_error;
    lock.unlock();
    reader.join();
    return Error(fmt::format("Failed to open audio input: {}", error.message()));
  }
  lock.unlock();

  run_ = std::move(run);
  reader_ = std::move(reader);
  kLog.info("Audio capture started");
  return vantrel::ok_status();
}

void AudioCapture::stop() {
  if (!run_) return;
  std::shared_ptr<Run> run = std::move(run_);
  run->stop();
  bool finished = false;
  {
    std::unique_lock lock(run->mutex);
    finished = run->changed.wait_for(lock, kStopTimeout, [&] { return run->finished; });
  }
  if (finished) {
    reader_.join();
  } else {
    kLog.warn("Audio input did not stop within {}; it will close when the sound server answers",
              vantrel::log::human_duration(kStopTimeout));
    reader_.detach();
  }
  kLog.info("Audio capture stopped");
}

std::uint64_t AudioCapture::position() const { return delivery_->position.load(); }

std::optional<Error> AudioCapture::stream_error() const {
  std::lock_guard lock(delivery_->error_mutex);
  return delivery_->error;
}

vantrel::async::awaitable<std::optional<AudioFrame>> AudioCapture::receive() {
  if (delivery_->end_taken) co_return std::nullopt;
  // A cancelled wait (a timeout beside it, say) throws operation_aborted and takes nothing.
  std::optional<AudioFrame> item = co_await delivery_->channel.async_receive(asio::use_awaitable);
  if (!item) {
    delivery_->end_taken = true;
    co_return std::nullopt;
  }
  delivery_->queued.fetch_sub(1);
  co_return item;
}

}  // namespace vantrel_host::audio
