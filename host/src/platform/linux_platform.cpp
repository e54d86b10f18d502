// The Linux desktop: X11 windows, images and input.
#include "platform/platform.hpp"
#include "platform/x11/x11_backend.hpp"

namespace vantrel_host::platform {

Platform native_platform() {
  Platform p;
  p.windows = std::make_shared<x11::X11WindowSource>();
  p.privacy = x11::make_privacy_probe();
  p.open_input = []() { return x11::open_input(); };
  p.open_audio = [](const AudioFormat&) -> Result<std::unique_ptr<AudioRecorder>> {
    return Error("no audio backend in this build");
  };
  return p;
}

}  // namespace vantrel_host::platform
