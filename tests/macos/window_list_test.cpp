// Window enumeration and positions from the window server's list: which entries are shareable,
// how a WindowInfo is filled, and the errors.
#include <gtest/gtest.h>

#include <limits>

#include "fake_desktop.hpp"
#include "platform/macos/macos_backend.hpp"
#include "platform/macos/window_imager.hpp"

namespace {

using macos_test::FakeMac;
using macos_test::window;
using vantrel_host::platform::WindowInfo;
using vantrel_host::platform::macos::MacWindowSource;
namespace fake = fake_macos;

// Each call builds a fresh source whose imager has no capture function; these tests only enumerate
// and look up positions, which read the faked window list.
MacWindowSource source() { return MacWindowSource(vantrel_host::platform::macos::make_window_list_imager(nullptr)); }

class MacWindowList : public FakeMac {};

TEST_F(MacWindowList, KeepsTitledNormalWindowsOfAtLeast100By100Points) {
  // The base entry is exactly 100 x 100 points and is listed, so each case below changes or
  // removes one key and that key alone decides whether the window is kept.
  const fake::Value base = window(42, 501, "Logic Pro", "Mix", 10, 20, 100, 100).entry;
  struct Case {
    std::string name;
    fake::Value entry;
    bool listed;
  };
  // Bounds are built from real values here, while the whole-number case uses integer numbers, so
  // both kinds of number must be read as coordinates.
  const auto bounds = [](double x, double y, double w, double h) {
    return fake::dictionary({{"X", fake::real(x)}, {"Y", fake::real(y)}, {"Width", fake::real(w)},
                             {"Height", fake::real(h)}});
  };
  // Worked edges: 99.5 high is under 100 and dropped, while a missing layer or owner name still
  // lists the window; a missing title, number or owner process drops it.
  const std::vector<Case> cases = {
      {"100 x 100", base, true},
      {"99 wide", fake::with(base, "kCGWindowBounds", bounds(10, 20, 99, 100)), false},
      {"99.5 high", fake::with(base, "kCGWindowBounds", bounds(10, 20, 100, 99.5)), false},
      {"whole-number bounds",
       fake::with(base, "kCGWindowBounds",
                  fake::dictionary({{"X", fake::number(-20)}, {"Y", fake::number(0)}, {"Width", fake::number(100)},
                                    {"Height", fake::number(100)}})),
       true},
      {"fractional position and size (scaled display)",
       fake::with(base, "kCGWindowBounds", bounds(10.5, 20.25, 100.5, 300.75)), true},
      {"bounds without Height",
       fake::with(base, "kCGWindowBounds", fake::dictionary({{"X", fake::real(1)}, {"Y", fake::real(1)},
                                                             {"Width", fake::real(200)}})),
       false},
      {"no bounds", fake::with(base, "kCGWindowBounds", {}), false},
      {"bounds of the wrong type", fake::with(base, "kCGWindowBounds", fake::text("0 0 200 200")), false},
      {"no title", fake::with(base, "kCGWindowName", {}), false},
      {"empty title", fake::with(base, "kCGWindowName", fake::text("")), false},
      {"null title", fake::with(base, "kCGWindowName", fake::null()), false},
      {"no owner name", fake::with(base, "kCGWindowOwnerName", {}), true},
      {"layer 3 (floating)", fake::with(base, "kCGWindowLayer", fake::number(3)), false},
      {"layer -1", fake::with(base, "kCGWindowLayer", fake::number(-1)), false},
      {"no layer", fake::with(base, "kCGWindowLayer", {}), true},
      {"no number", fake::with(base, "kCGWindowNumber", {}), false},
      {"fractional number", fake::with(base, "kCGWindowNumber", fake::real(42.5)), false},
      {"number beyond a CGWindowID", fake::with(base, "kCGWindowNumber", fake::number(-2)), false},
      {"no owner process", fake::with(base, "kCGWindowOwnerPID", {}), false},
  };
  for (const Case& c : cases) {
    // A one-entry list per case, so a size of 1 or 0 tells whether that entry was listed.
    fake::set_windows({{c.entry}});
    auto windows = source().enumerate_windows();
    ASSERT_TRUE(windows) << c.name;
    EXPECT_EQ(windows->size(), c.listed ? 1u : 0u) << c.name;
  }
}

TEST_F(MacWindowList, FillsWindowInfoInListOrder) {
  fake::Window plugin;
  plugin.number = 0xfffffffe;  // the largest window numbers keep their id
  // The owner pid is 2^32 + 77, and the expected info holds 77, so only its low 32 bits reach the
  // WindowInfo.
  plugin.pid = (std::int64_t{1} << 32) + 77;
  plugin.owner = "FabFilter";
  plugin.title = "Pro-Q 3 — Bus 1";
  plugin.x = 100.5;
  plugin.width = 640.75;
  // A width of 640.75 and a height of 480.25 are expected as 640 and 480, so the fractions are
  // dropped.
  plugin.height = 480.25;
  // The third entry lacks its owner name and still appears, with an empty owner in the expected
  // info.
  fake::set_windows({window(42, 501, "Logic Pro", "Mix", 0, 0, 1200, 800), {fake::entry(plugin)},
                     {fake::with(window(43, 9, "Reaper", "Project", 0, 0, 300, 200).entry, "kCGWindowOwnerName", {})}});

  auto windows = source().enumerate_windows();
  ASSERT_TRUE(windows) << windows.error().message();
  using vantrel_shared::types::PermissionLevel;
  // Every listed window carries the Observe level here, and the order follows the faked list.
  const std::vector<WindowInfo> expected = {
      {42, 501, "Mix", "Logic Pro", PermissionLevel::Observe, 1200, 800},
      {0xfffffffe, 77, "Pro-Q 3 — Bus 1", "FabFilter", PermissionLevel::Observe, 640,
       480},
      {43, 9, "Project", "", PermissionLevel::Observe, 300, 200},
  };
  EXPECT_EQ(*windows, expected);
  // On-screen windows without desktop elements, relative to no window.
  EXPECT_EQ(fake::window_list_calls(), std::vector<std::string>{"17 0"});
}

TEST_F(MacWindowList, PositionIsTheFirstMatchingEntrysTopLeftCorner) {
  // Window 7 appears twice, and its first entry's corner (312.5, 40.25) is expected. Window 8 has
  // bounds holding only X, so its lookup must fail on the bounds rather than as an unknown window.
  fake::set_windows({window(7, 1, "Logic Pro", "Mix", 312.5, 40.25, 800, 600),
                     window(7, 1, "Logic Pro", "Mix again", 1, 1, 800, 600),
                     {fake::with(window(8, 1, "Logic Pro", "Broken", 0, 0, 800, 600).entry, "kCGWindowBounds",
                                 fake::dictionary({{"X", fake::real(5)}}))}});
  auto position = source().get_window_position(7);
  ASSERT_TRUE(position) << position.error().message();
  EXPECT_EQ(position->x, 312.5);
  EXPECT_EQ(position->y, 40.25);

  // Window 9 is not in the list at all, which gives the not-found error.
  auto missing = source().get_window_position(9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Window 9 not found");
  auto unbounded = source().get_window_position(8);
  ASSERT_FALSE(unbounded);
  EXPECT_EQ(unbounded.error().message(), "Failed to get bounds for window 8");
}

TEST_F(MacWindowList, NoListFromTheWindowServerIsAnError) {
  // With the list call failing, enumeration and position lookup report the same error, so neither
  // falls back to an empty result.
  fake::fail_window_list(true);
  auto windows = source().enumerate_windows();
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().message(), "Failed to get window list");
  auto position = source().get_window_position(1);
  ASSERT_FALSE(position);
  EXPECT_EQ(position.error().message(), "Failed to get window list");
}

}  // namespace
