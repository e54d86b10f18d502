// The privacy probe on the Mac: checks that never prompt, requests that do, and what the
// start-up sequence logs and asks in each situation.
#include <gtest/gtest.h>

#include "fake_desktop.hpp"
#include "platform/macos/macos_backend.hpp"
#include "platform/privacy.hpp"
#include "vantrel/core/log_capture.hpp"

namespace {

using macos_test::FakeMac;
using vantrel_host::platform::PermissionStatus;
namespace fake = fake_macos;
namespace platform = vantrel_host::platform;
using Lines = std::vector<std::string>;

// Adds nothing to FakeMac's reset and its checks for leaks and misuse.
class MacPrivacy : public FakeMac {};

// What start-up does: check and log; request both only when screen recording is not granted.
PermissionStatus start_up(platform::PrivacyProbe& probe) {
  // check() only queries both permissions, and log_status writes the summary under
  // vantrel_host::platform.
  const auto summary = probe.check();
  platform::log_status(summary);
  // Granted screen recording skips every request, even with accessibility denied, as the second
  // case shows.
  if (summary.screen_recording == PermissionStatus::Granted) return PermissionStatus::Granted;
  // Otherwise both requests run, screen recording first, and the screen recording answer alone
  // becomes the result: the last case is Denied although accessibility is granted at its prompt.
  return platform::request_all_permissions(probe);
}

TEST_F(MacPrivacy, StartUpPromptsOnlyWithoutScreenRecordingAndReportsScreenRecordingAlone) {
  struct Case {
    std::string name;
    fake::Privacy privacy;
    PermissionStatus result;
    Lines summary_lines;  // vantrel_host::platform
    Lines calls;
    Lines request_lines;  // vantrel_host::platform::macos
  };
  const Lines checks = {"CGPreflightScreenCaptureAccess", "AXIsProcessTrusted"};
  const Lines requests = {"CGPreflightScreenCaptureAccess", "AXIsProcessTrusted", "CGRequestScreenCaptureAccess",
                          "AXIsProcessTrustedWithOptions prompt=true"};
  // Privacy fields are, in order, the screen recording and accessibility check answers, then the
  // answers of the two requests; {false, true, true, false} checks as denied and granted, then the
  // screen prompt grants and the accessibility prompt refuses.
  const std::vector<Case> cases = {
      {"both granted",
       {true, true, false, false},
       PermissionStatus::Granted,
       {"INFO Screen recording permission: granted", "INFO Accessibility permission: granted"},
       checks,
       {}},
      {"accessibility missing: no prompt at all",
       {true, false, false, false},
       PermissionStatus::Granted,
       {"INFO Screen recording permission: granted",
        "WARN Accessibility permission: DENIED - input injection will not work. Enable in System Preferences > "
        "Privacy > Accessibility"},
       checks,
       {}},
      {"screen recording missing, granted at the prompt; accessibility refused",
       {false, true, true, false},
       PermissionStatus::Granted,
       {"ERROR Screen recording permission: DENIED - enable in System Preferences > Privacy > Screen Recording",
        "INFO Accessibility permission: granted"},
       requests,
       {"INFO Screen recording permission granted",
        "WARN Accessibility permission denied. Enable in System Preferences > Security & Privacy > Privacy > "
        "Accessibility"}},
      {"screen recording refused at the prompt",
       {false, false, false, true},
       PermissionStatus::Denied,
       {"ERROR Screen recording permission: DENIED - enable in System Preferences > Privacy > Screen Recording",
        "WARN Accessibility permission: DENIED - input injection will not work. Enable in System Preferences > "
        "Privacy > Accessibility"},
       requests,
       {"WARN Screen recording permission denied. Enable in System Preferences > Security & Privacy > Privacy > "
        "Screen Recording",
        "INFO Accessibility permission granted"}},
  };
  // Each case resets the fake and makes a new probe and log capture, so calls and lines belong to
  // that case alone.
  for (const Case& c : cases) {
    fake::reset();
    fake::set_privacy(c.privacy);
    vantrel::log::ScopedCapture logs;
    auto probe = platform::macos::make_privacy_probe();
    EXPECT_EQ(start_up(*probe), c.result) << c.name;
    EXPECT_EQ(fake::privacy_calls(), c.calls) << c.name;
    EXPECT_EQ(logs.sink().lines_of("vantrel_host::platform"), c.summary_lines) << c.name;
    EXPECT_EQ(logs.sink().lines_of("vantrel_host::platform::macos"), c.request_lines) << c.name;
  }
}

TEST_F(MacPrivacy, CheckNeitherPromptsNorLogs) {
  fake::set_privacy({true, false, false, false});
  vantrel::log::ScopedCapture logs;
  const auto summary = platform::macos::make_privacy_probe()->check();
  EXPECT_EQ(summary.screen_recording, PermissionStatus::Granted);
  EXPECT_EQ(summary.accessibility, PermissionStatus::Denied);
  // check() alone writes no line under any log target.
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
