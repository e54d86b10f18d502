// Audio input through an AudioToolbox input queue. The queue calls back on a thread of its own
// with each filled buffer; the callback hands a copy to the reader's queue without waiting and
// gives the buffer back to the audio queue at once.
#include <fmt/format.h>

#include "platform/macos/block_queue.hpp"
#include "platform/macos/frameworks.hpp"
#include "platform/macos/macos_backend.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host::platform::macos {
namespace {

const vantrel::log::Logger kLog{"vantrel_host::audio::coreaudio"};

constexpr int kBufferCount = 3;
constexpr std::size_t kQueuedBlocks = 32;
// How long one read waits for a block: long enough for several 20 ms blocks, short enough for
// the reader to notice soon that it should stop.
constexpr std::chrono::milliseconds kReadWait{250};

AudioStreamBasicDescription stream_format(const AudioFormat& format) {
  AudioStreamBasicDescription d{};
  d.mSampleRate = format.sample_rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;  // interleaved: no non-interleaved flag
  d.mBytesPerPacket = format.bytes_per_frame();
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = format.bytes_per_frame();
  d.mChannelsPerFrame = format.channels;
  d.mBitsPerChannel = 32;
  return d;
}

void audio_input_callback(void* user_data, AudioQueueRef queue, AudioQueueBufferRef buffer, const AudioTimeStamp*,
                          UInt32, const AudioStreamPacketDescription*) {
  auto* blocks = static_cast<BlockQueue*>(user_data);
  if (buffer->mAudioDataByteSize > 0) blocks->offer(buffer->mAudioData, buffer->mAudioDataByteSize);
  AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
}

class AudioQueueRecorder final : public AudioRecorder {
 public:
  AudioQueueRecorder() : blocks_(std::make_unique<BlockQueue>(kQueuedBlocks)) {}

  ~AudioQueueRecorder() override {
    if (queue_ == nullptr) return;
    // Disposing at once ends the callbacks before the block queue they write to goes away.
    AudioQueueStop(queue_, true);
    AudioQueueDispose(queue_, true);
    kLog.debug("Audio queue disposed ({} blocks dropped while the reader was behind)", blocks_->dropped());
  }
  AudioQueueRecorder(const AudioQueueRecorder&) = delete;
  AudioQueueRecorder& operator=(const AudioQueueRecorder&) = delete;

  Status open(const AudioFormat& format) {
    const AudioStreamBasicDescription description = stream_format(format);
    AudioQueueRef queue = nullptr;
    const OSStatus created =
        AudioQueueNewInput(&description, audio_input_callback, blocks_.get(), nullptr, nullptr, 0, &queue);
    if (created != 0) return Error(fmt::format("Failed to create audio queue: {}", created));
    queue_ = queue;

    for (int i = 0; i < kBufferCount; ++i) {
      AudioQueueBufferRef buffer = nullptr;
      if (const OSStatus allocated = AudioQueueAllocateBuffer(queue_, format.buffer_bytes(), &buffer); allocated != 0) {
        kLog.warn("Failed to allocate audio buffer: {}", allocated);
        continue;
      }
      if (const OSStatus enqueued = AudioQueueEnqueueBuffer(queue_, buffer, 0, nullptr); enqueued != 0) {
        kLog.warn("Failed to enqueue audio buffer: {}", enqueued);
      }
    }
    if (const OSStatus started = AudioQueueStart(queue_, nullptr); started != 0) {
      return Error(fmt::format("Failed to start audio queue: {}", started));
    }
    kLog.debug("Recording from the default input device: {}Hz, {} channels, {} bytes per buffer", format.sample_rate,
               format.channels, format.buffer_bytes());
    return {};
  }

  Result<std::size_t> read_block(std::span<std::uint8_t> block) override { return blocks_->take(block, kReadWait); }

 private:
  std::unique_ptr<BlockQueue> blocks_;  // the callbacks' user data: outlives the queue
  AudioQueueRef queue_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<AudioRecorder>> open_audio_queue(const AudioFormat& format) {
  auto recorder = std::make_unique<AudioQueueRecorder>();
  // A recorder that failed to open disposes of what it created when it goes.
  if (auto opened = recorder->open(format); !opened) return opened.error();
  return std::unique_ptr<AudioRecorder>(std::move(recorder));
}

}  // namespace vantrel_host::platform::macos
