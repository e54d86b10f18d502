// AudioToolbox input queues: buffers enqueued by the code are filled and handed to its callback
// when a test delivers audio.
#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <memory>

#include "fake_objects.hpp"

// The object behind an AudioQueueRef. `storage` owns the sample bytes and `buffers` owns the
// buffer headers, both in allocation order, so a header's index plus one is the buffer number used
// in the call log. `enqueued` holds the buffers waiting for delivery, with the oldest at the
// front.
struct OpaqueAudioQueue {
  AudioQueueInputCallback callback = nullptr;
  void* user_data = nullptr;
  // Set only when the queue was created with no run loop, no run loop mode and flags 0.
  bool own_thread = false;
  // A disposed queue stays in AudioSystem::queues. This flag makes current_queue skip it and makes
  // AudioQueueEnqueueBuffer refuse it.
  bool disposed = false;
  std::vector<std::unique_ptr<std::uint8_t[]>> storage;
  std::vector<std::unique_ptr<AudioQueueBuffer>> buffers;
  std::deque<AudioQueueBufferRef> enqueued;
};

namespace fake_macos {
namespace {

// The one AudioToolbox state, read and written under state_mutex. The two call counters give each
// allocate or enqueue call its position in the script.
struct AudioSystem {
  AudioScript script;
  std::size_t allocate_calls = 0;
  std::size_t enqueue_calls = 0;
  std::vector<std::string> calls;
  std::optional<AudioStreamBasicDescription> format;
  std::vector<std::unique_ptr<OpaqueAudioQueue>> queues;  // kept until reset, so late calls are seen
};

AudioSystem& audio() {
  static AudioSystem a;
  return a;
}

// Searches from the newest queue back, so a test talks to the most recently created queue that is
// not disposed. It returns nullptr when there is no queue or every queue is disposed.
OpaqueAudioQueue* current_queue() {
  for (auto it = audio().queues.rbegin(); it != audio().queues.rend(); ++it) {
    if (!(*it)->disposed) return it->get();
  }
  return nullptr;
}

// Gives the buffer's 1-based position in the queue's allocation order, or 0 for a buffer this
// queue never allocated.
std::size_t buffer_number(OpaqueAudioQueue* queue, AudioQueueBufferRef buffer) {
  for (std::size_t i = 0; i < queue->buffers.size(); ++i) {
    if (queue->buffers[i].get() == buffer) return i + 1;
  }
  return 0;
}

// Returns the scripted status for this call and advances the counter even when the call fails.
// With {0, -108}, the first call gets 0, the second -108, and the third and later calls get 0.
OSStatus scripted(const std::vector<OSStatus>& statuses, std::size_t& calls) {
  const std::size_t i = calls++;
  return i < statuses.size() ? statuses[i] : 0;
}

}  // namespace

// Replacing the whole state destroys every queue and its buffers and clears the script, the
// counters, the log and the format.
void reset_audio() {
  std::lock_guard lock(state_mutex());
  audio() = AudioSystem{};
}

void set_audio(AudioScript script) {
  std::lock_guard lock(state_mutex());
  audio().script = std::move(script);
}

std::vector<std::string> audio_calls() {
  std::lock_guard lock(state_mutex());
  return audio().calls;
}

std::optional<AudioStreamBasicDescription> audio_format() {
  std::lock_guard lock(state_mutex());
  return audio().format;
}

// Looks only at the newest queue, even if it has been disposed.
bool audio_callback_on_own_thread() {
  std::lock_guard lock(state_mutex());
  return !audio().queues.empty() && audio().queues.back()->own_thread;
}

// Works on the current queue only. The buffer leaves `enqueued` before the callback runs, so a
// buffer re-enqueued from inside the callback goes to the back. The recursive mutex, still held,
// lets the callback call AudioQueueEnqueueBuffer on this thread. Delivery does not require
// AudioQueueStart.
bool deliver_audio(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(state_mutex());
  OpaqueAudioQueue* queue = current_queue();
  if (queue == nullptr || queue->enqueued.empty()) return false;
  AudioQueueBufferRef buffer = queue->enqueued.front();
  queue->enqueued.pop_front();
  // Input longer than the buffer is cut: 10000 bytes into a 7680-byte buffer gives
  // mAudioDataByteSize 7680. Empty input delivers a buffer of size 0.
  const std::size_t n = std::min<std::size_t>(bytes.size(), buffer->mAudioDataBytesCapacity);
  if (n > 0) std::memcpy(buffer->mAudioData, bytes.data(), n);
  buffer->mAudioDataByteSize = static_cast<UInt32>(n);
  queue->callback(queue->user_data, queue, buffer, nullptr, 0, nullptr);
  return true;
}

std::size_t audio_buffers_enqueued() {
  std::lock_guard lock(state_mutex());
  OpaqueAudioQueue* queue = current_queue();
  return queue != nullptr ? queue->enqueued.size() : 0;
}

std::size_t audio_queues_alive() {
  std::lock_guard lock(state_mutex());
  std::size_t alive = 0;
  for (const auto& q : audio().queues) alive += q->disposed ? 0 : 1;
  return alive;
}

}  // namespace fake_macos

using namespace fake_macos;

extern "C" {

OSStatus AudioQueueNewInput(const AudioStreamBasicDescription* inFormat, AudioQueueInputCallback inCallbackProc,
                            void* inUserData, CFRunLoopRef inCallbackRunLoop, CFStringRef inCallbackRunLoopMode,
                            UInt32 inFlags, AudioQueueRef* outAQ) {
  std::lock_guard lock(state_mutex());
  // The call and its format are recorded before the scripted status is checked, so a failed
  // creation still shows in audio_calls and audio_format.
  audio().calls.push_back("new-input");
  audio().format = *inFormat;
  // On a scripted failure no queue is made and *outAQ is left unchanged.
  if (audio().script.new_input != 0) return audio().script.new_input;
  auto queue = std::make_unique<OpaqueAudioQueue>();
  queue->callback = inCallbackProc;
  queue->user_data = inUserData;
  queue->own_thread = inCallbackRunLoop == nullptr && inCallbackRunLoopMode == nullptr && inFlags == 0;
  *outAQ = queue.get();
  audio().queues.push_back(std::move(queue));
  return 0;
}

// The size is logged first. On a scripted failure nothing is allocated and *outBuffer is left
// unchanged.
OSStatus AudioQueueAllocateBuffer(AudioQueueRef inAQ, UInt32 inBufferByteSize, AudioQueueBufferRef* outBuffer) {
  std::lock_guard lock(state_mutex());
  audio().calls.push_back(fmt::format("allocate {}", inBufferByteSize));
  if (const OSStatus status = scripted(audio().script.allocate, audio().allocate_calls); status != 0) return status;
  auto data = std::make_unique<std::uint8_t[]>(inBufferByteSize);
  auto buffer = std::unique_ptr<AudioQueueBuffer>(
      new AudioQueueBuffer{inBufferByteSize, data.get(), 0, nullptr, 0, nullptr, 0});
  *outBuffer = buffer.get();
  // The queue keeps the bytes and the header until reset_audio. Disposing the queue does not free
  // them.
  inAQ->storage.push_back(std::move(data));
  inAQ->buffers.push_back(std::move(buffer));
  return 0;
}

OSStatus AudioQueueEnqueueBuffer(AudioQueueRef inAQ, AudioQueueBufferRef inBuffer, UInt32,
                                 const AudioStreamPacketDescription*) {
  std::lock_guard lock(state_mutex());
  // Logged before any check, so calls on disposed queues and with foreign buffers (logged as
  // "enqueue 0") show too.
  audio().calls.push_back(fmt::format("enqueue {}", buffer_number(inAQ, inBuffer)));
  if (inAQ->disposed) {
    record_misuse("AudioQueueEnqueueBuffer on a disposed queue");
    // A disposed queue takes no scripted status, so the enqueue script's counter does not advance.
    return -50;
  }
  if (const OSStatus status = scripted(audio().script.enqueue, audio().enqueue_calls); status != 0) return status;
  inAQ->enqueued.push_back(inBuffer);
  return 0;
}

OSStatus AudioQueueStart(AudioQueueRef, const AudioTimeStamp* inStartTime) {
  std::lock_guard lock(state_mutex());
  audio().calls.push_back(inStartTime == nullptr ? "start" : "start at a time");
  // The scripted start status is returned but changes nothing else.
  return audio().script.start;
}

OSStatus AudioQueueStop(AudioQueueRef, Boolean inImmediate) {
  std::lock_guard lock(state_mutex());
  // Only logs. Buffers already enqueued stay deliverable.
  audio().calls.push_back(inImmediate ? "stop immediate" : "stop");
  return 0;
}

OSStatus AudioQueueDispose(AudioQueueRef inAQ, Boolean inImmediate) {
  std::lock_guard lock(state_mutex());
  audio().calls.push_back(inImmediate ? "dispose immediate" : "dispose");
  // A second dispose is recorded as misuse but still marks the queue disposed and returns 0.
  if (inAQ->disposed) record_misuse("AudioQueueDispose of a disposed queue");
  inAQ->disposed = true;
  // Clearing the pending buffers makes deliver_audio and audio_buffers_enqueued see nothing on
  // this queue.
  inAQ->enqueued.clear();
  return 0;
}

}  // extern "C"
