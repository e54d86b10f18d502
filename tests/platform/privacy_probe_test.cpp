// X11 has no privacy permissions: the probe says so, and the start-up sequence goes on.
#include <gtest/gtest.h>

#include "platform/privacy.hpp"
#include "platform/x11/x11_backend.hpp"
#include "vantrel/core/log_capture.hpp"

namespace {

using vantrel_host::platform::PermissionStatus;

TEST(X11PrivacyProbe, BothPermissionsAreUnavailableAndRequestsSayWhy) {
  vantrel::log::ScopedCapture logs;
  auto probe = vantrel_host::platform::x11::make_privacy_probe();
  // check only reports the two statuses; the assertion below shows it neither prompts nor logs.
  const auto summary = probe->check();
  EXPECT_EQ(summary.screen_recording, PermissionStatus::Unavailable);
  EXPECT_EQ(summary.accessibility, PermissionStatus::Unavailable);
  EXPECT_TRUE(logs.lines().empty()) << "checking neither prompts nor logs";

  // Logging the summary and requesting permissions both run before the log checks, so the lines
  // below come from these two calls together: WARN lines under vantrel_host::platform and INFO
  // lines under vantrel_host::platform::x11.
  vantrel_host::platform::log_status(summary);
  // The combined request result is Unavailable as well, since neither permission can be granted
  // here.
  EXPECT_EQ(vantrel_host::platform::request_all_permissions(*probe), PermissionStatus::Unavailable);
  EXPECT_EQ(logs.sink().lines_of("vantrel_host::platform"),
            (std::vector<std::string>{"WARN Screen recording permission: unavailable on this system",
                                      "WARN Accessibility permission: unavailable on this system"}));
  EXPECT_EQ(logs.sink().lines_of("vantrel_host::platform::x11"),
            (std::vector<std::string>{
                "INFO Screen recording needs no permission on X11: every client of the display may read window images",
                "INFO Input injection needs no permission on X11: the XTEST extension accepts synthetic input from "
                "every client of the display"}));
}

}  // namespace
