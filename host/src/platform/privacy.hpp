// Reporting and requesting the privacy permissions, on top of a platform's probe.
#pragma once

#include "platform/platform.hpp"

namespace vantrel_host::platform {

// One log record per permission, screen recording first.
void log_status(const PermissionSummary& summary);

// Asks for screen recording, then for accessibility; returns the screen-recording status.
PermissionStatus request_all_permissions(PrivacyProbe& probe);

}  // namespace vantrel_host::platform
