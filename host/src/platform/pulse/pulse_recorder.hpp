// Audio input on Linux: a recording stream from the PulseAudio server's default source.
#pragma once

#include <memory>

#include "platform/platform.hpp"

namespace vantrel_host::platform::pulse {

// Opens a recording stream of `format` (32-bit float little-endian, interleaved) from the default
// source of the server that PULSE_SERVER names, or of the user's own server when it is unset.
// The server delivers one block of `format.buffer_bytes()` at a time. Errors carry the server's
// own text: "Connection refused" (no server), "No such entity" (no source), and, from a read,
// "Connection terminated" (the server went away).
Result<std::unique_ptr<AudioRecorder>> open_recorder(const AudioFormat& format);

}  // namespace vantrel_host::platform::pulse
