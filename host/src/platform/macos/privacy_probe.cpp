/*
 * Implements the platform's privacy probe with the macOS system calls. Screen recording is checked
 * with CGPreflightScreenCaptureAccess and requested with CGRequestScreenCaptureAccess.
 * Accessibility is checked with AXIsProcessTrusted and requested with
 * AXIsProcessTrustedWithOptions and its prompt option. The probe keeps no state, so
 * make_privacy_probe returns a new instance that callers may share.
 */
#include "platform/macos/cf_ref.hpp"
#include "platform/macos/macos_backend.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host::platform::macos {
namespace {

const vantrel::log::Logger kLog{"vantrel_host::platform::macos"};

PermissionStatus status_of(bool granted) { return granted ? PermissionStatus::Granted : PermissionStatus::Denied; }

class MacPrivacyProbe final : public PrivacyProbe {
 public:
  PermissionSummary check() override {
    // Both calls only read the current grants, so check never prompts. A false from either maps to
    // Denied; this probe never reports Unavailable.
    return {status_of(CGPreflightScreenCaptureAccess()), status_of(AXIsProcessTrusted())};
  }

  PermissionStatus request_screen_recording_permission() override {
    if (CGRequestScreenCaptureAccess()) {
      kLog.info("Screen recording permission granted");
      return PermissionStatus::Granted;
    }
    kLog.warn("Screen recording permission denied. Enable in System Preferences > Security & Privacy > Privacy > Screen Recording");
    return PermissionStatus::Denied;
  }

  void request_accessibility_permission() override {
    // A one-entry dictionary with the prompt option set to true asks the system to show its
    // accessibility prompt when the process is not trusted yet. The logged outcome is the trust
    // state at the moment of the call.
    const void* keys[] = {kAXTrustedCheckOptionPrompt};
    const void* values[] = {kCFBooleanTrue};
    const CfRef<CFDictionaryRef> options(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                            &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks));
    if (AXIsProcessTrustedWithOptions(options.get())) {
      kLog.info("Accessibility permission granted");
    } else {
      kLog.warn("Accessibility permission denied. Enable in System Preferences > Security & Privacy > Privacy > Accessibility");
    }
  }
};

}  // namespace

std::shared_ptr<PrivacyProbe> make_privacy_probe() { return std::make_shared<MacPrivacyProbe>(); }

}  // namespace vantrel_host::platform::macos
