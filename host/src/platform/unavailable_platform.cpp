// A platform with no desktop: every window operation fails. Used where no backend exists.
#include "platform/platform.hpp"

namespace vantrel_host::platform {
namespace {

class NoWindows final : public WindowSource {
 public:
  Result<std::vector<WindowInfo>> enumerate_windows() override { return unavailable("Failed to get window list"); }
  Result<CapturedImage> capture_window(std::uint64_t) override {
    return unavailable("Failed to capture window (permission denied?)");
  }
  Result<WindowPosition> get_window_position(std::uint64_t) override {
    return unavailable("Failed to get window list");
  }

 private:
  static Error unavailable(const char* message) {
    return Error("no window system backend in this build").context(message);
  }
};

class NoPrivacy final : public PrivacyProbe {
 public:
  PermissionSummary check() override { return {}; }
  PermissionStatus request_screen_recording_permission() override { return PermissionStatus::Unavailable; }
  void request_accessibility_permission() override {}
};

}  // namespace

Platform native_platform(const PlatformOptions&) {
  Platform p;
  p.windows = std::make_shared<NoWindows>();
  p.privacy = std::make_shared<NoPrivacy>();
  p.open_input = []() -> Result<std::unique_ptr<InputBackend>> { return Error("no input backend in this build"); };
  p.open_audio = [](const AudioFormat&) -> Result<std::unique_ptr<AudioRecorder>> {
    return Error("no audio backend in this build");
  };
  return p;
}

}  // namespace vantrel_host::platform
