/*
 * Logs both permission states and requests both permissions through any PrivacyProbe; it has no
 * platform calls of its own.
 */
#include "platform/privacy.hpp"

#include "vantrel/core/log.hpp"

namespace vantrel_host::platform {
namespace {
const vantrel::log::Logger kLog{"vantrel_host::platform"};
}

void log_status(const PermissionSummary& summary) {
  switch (summary.screen_recording) {
    case PermissionStatus::Granted:
      kLog.info("Screen recording permission: granted");
      break;
    case PermissionStatus::Denied:
      // A denied screen recording permission is logged as an error. A denied accessibility
      // permission, and Unavailable for either permission, are logged as warnings.
      kLog.error("Screen recording permission: DENIED - enable in System Preferences > Privacy > Screen Recording");
      break;
    case PermissionStatus::Unavailable:
      kLog.warn("Screen recording permission: unavailable on this system");
      break;
  }
  switch (summary.accessibility) {
    case PermissionStatus::Granted:
      kLog.info("Accessibility permission: granted");
      break;
    case PermissionStatus::Denied:
      kLog.warn("Accessibility permission: DENIED - input injection will not work. Enable in System Preferences > Privacy > Accessibility");
      break;
    case PermissionStatus::Unavailable:
      kLog.warn("Accessibility permission: unavailable on this system");
      break;
  }
}

PermissionStatus request_all_permissions(PrivacyProbe& probe) {
  const PermissionStatus screen = probe.request_screen_recording_permission();
  // request_accessibility_permission returns nothing and only logs, so the caller learns just the
  // screen-recording status.
  probe.request_accessibility_permission();
  return screen;
}

}  // namespace vantrel_host::platform
