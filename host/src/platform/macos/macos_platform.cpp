#include "platform/macos/macos_backend.hpp"
#include "platform/macos/window_imager.hpp"

namespace vantrel_host::platform::macos {

Platform make_platform(std::shared_ptr<WindowImager> imager) {
  Platform p;
  p.windows = std::make_shared<MacWindowSource>(std::move(imager));
  p.privacy = make_privacy_probe();
  p.open_input = [] { return open_input(); };
  p.open_audio = open_audio_queue;
  return p;
}

}  // namespace vantrel_host::platform::macos

#if defined(__APPLE__)
namespace vantrel_host::platform {

// Command is the Mac's own key: the command-key option of other desktops does not apply.
Platform native_platform(const PlatformOptions&) { return macos::make_platform(macos::make_system_window_imager()); }

}  // namespace vantrel_host::platform
#endif
