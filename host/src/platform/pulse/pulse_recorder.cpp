#include "platform/pulse/pulse_recorder.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include "vantrel/core/log.hpp"

namespace vantrel_host::platform::pulse {
namespace {

const vantrel::log::Logger kLog{"vantrel_host::audio::pulse"};

constexpr const char* kClientName = "Vantrel";
constexpr const char* kStreamName = "Host audio";

class PulseRecorder final : public AudioRecorder {
 public:
  explicit PulseRecorder(pa_simple* stream) : stream_(stream) {}
  ~PulseRecorder() override { pa_simple_free(stream_); }
  PulseRecorder(const PulseRecorder&) = delete;
  PulseRecorder& operator=(const PulseRecorder&) = delete;

  Result<std::size_t> read_block(std::span<std::uint8_t> block) override {
    if (block.empty()) return std::size_t{0};
    int error = 0;
    if (pa_simple_read(stream_, block.data(), block.size(), &error) < 0) {
      kLog.debug("Recording stream failed: {}", pa_strerror(error));
      return Error(pa_strerror(error));
    }
    return block.size();
  }

 private:
  pa_simple* stream_;
};

}  // namespace

Result<std::unique_ptr<AudioRecorder>> open_recorder(const AudioFormat& format) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = format.sample_rate;
  spec.channels = static_cast<std::uint8_t>(format.channels);
  if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec) || format.buffer_bytes() == 0) {
    return Error(fmt::format("Unsupported audio format: {}Hz, {} channels, {}ms blocks",
                             format.sample_rate, format.channels, format.buffer_ms));
  }

  // The fragment size makes the server hand over one whole block per read, at the block rate;
  // without it reads arrive in bursts. The other fields keep the server's defaults.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = format.buffer_bytes();

  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, kClientName, PA_STREAM_RECORD, nullptr, kStreamName,
                                    &spec, nullptr, &attr, &error);
  if (stream == nullptr) {
    kLog.debug("Cannot open a recording stream: {}", pa_strerror(error));
    return Error(pa_strerror(error));
  }
  kLog.debug("Recording from the default source: {}Hz, {} channels, {} bytes per block",
             format.sample_rate, format.channels, format.buffer_bytes());
  return std::unique_ptr<AudioRecorder>(std::make_unique<PulseRecorder>(stream));
}

}  // namespace vantrel_host::platform::pulse
