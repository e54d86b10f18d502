/*
 * Reports both permissions as Unavailable on X11 and, when either is requested, only logs why none
 * is needed; make_privacy_probe returns a new shared instance on each call.
 */
#include "platform/x11/x11_backend.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host::platform::x11 {
namespace {

const vantrel::log::Logger kLog{"vantrel_host::platform::x11"};

class X11PrivacyProbe final : public PrivacyProbe {
 public:
  // Both fields are Unavailable, the same status that request_screen_recording_permission returns.
  PermissionSummary check() override { return {PermissionStatus::Unavailable, PermissionStatus::Unavailable}; }

  PermissionStatus request_screen_recording_permission() override {
    kLog.info("Screen recording needs no permission on X11: every client of the display may read window images");
    return PermissionStatus::Unavailable;
  }

  void request_accessibility_permission() override {
    kLog.info("Input injection needs no permission on X11: the XTEST extension accepts synthetic input from every client of the display");
  }
};

}  // namespace

std::shared_ptr<PrivacyProbe> make_privacy_probe() { return std::make_shared<X11PrivacyProbe>(); }

}  // namespace vantrel_host::platform::x11
