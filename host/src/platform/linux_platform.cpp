// The Linux desktop: X11 windows, images and input; PulseAudio input.
#include "platform/platform.hpp"
#include "platform/pulse/pulse_recorder.hpp"
#include "platform/x11/x11_backend.hpp"

namespace vantrel_host::platform {

// Builds the platform from X11 and PulseAudio parts. open_input captures a copy of the input
// options, so each call opens a new X11 input with the chosen command key; any key other than
// Control maps to Super.
Platform native_platform(const PlatformOptions& options) {
  Platform p;
  p.windows = std::make_shared<x11::X11WindowSource>();
  p.privacy = x11::make_privacy_probe();
  x11::InputOptions input;
  input.command_key = options.command_key == CommandKey::Control ? x11::CommandKey::Control : x11::CommandKey::Super;
  p.open_input = [input]() { return x11::open_input(input); };
  p.open_audio = pulse::open_recorder;
  return p;
}

}  // namespace vantrel_host::platform
