// The X11 window list against a real display: which windows are listed, in which order, with
// which details, with and without a window manager.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "platform/x11/x11_backend.hpp"
#include "x11_desktop.hpp"

namespace {

using vantrel_host::platform::WindowInfo;
using vantrel_host::platform::x11::X11WindowSource;
using vantrel_shared::types::PermissionLevel;
using vantrel_test::TestWindowOptions;
using vantrel_test::X11Desktop;

std::vector<std::string> titles(const std::vector<WindowInfo>& windows) {
  std::vector<std::string> out;
  for (const auto& w : windows) out.push_back(w.title);
  return out;
}

// Waits until the listed titles are `expected`; returns the last list.
std::vector<std::string> eventually_titles(X11WindowSource& source, const std::vector<std::string>& expected) {
  std::vector<std::string> last;
  // eventually's own result is ignored. The caller compares the returned list with what it
  // expected, so a timeout shows the last list, or the error, in the failure message.
  vantrel_test::eventually([&] {
    auto windows = source.enumerate_windows();
    // An enumeration error becomes a one-entry list holding its message, so it fails the
    // comparison and shows up in the output.
    last = windows ? titles(*windows) : std::vector<std::string>{"error: " + windows.error().message()};
    return last == expected;
  });
  return last;
}

TestWindowOptions titled(std::string title, int x = 20, int y = 20) {
  TestWindowOptions o;
  o.title = std::move(title);
  o.x = x;
  o.y = y;
  return o;
}

TEST(X11WindowList, ListsApplicationWindowsFrontToBackWithTheirDetails) {
  X11Desktop desktop;
  X11WindowSource source(desktop.display());
  auto alpha_options = titled("Alpha", 10, 10);
  alpha_options.wm_class = {{"alpha", "AlphaApp"}};
  alpha_options.width = 300;
  alpha_options.height = 200;
  auto alpha = desktop.open_window(alpha_options);
  auto beta_options = titled("Beta", 400, 10);
  beta_options.type = "dialog";
  auto beta = desktop.open_window(beta_options);
  auto gamma_options = titled("Gamma", 800, 10);
  gamma_options.type = "normal";
  auto gamma = desktop.open_window(gamma_options);

  // Windows opened Alpha, Beta, Gamma come out in reverse, frontmost first. The dialog and normal
  // types are listed like an untyped window.
  EXPECT_EQ(eventually_titles(source, {"Gamma", "Beta", "Alpha"}), (std::vector<std::string>{"Gamma", "Beta", "Alpha"}));
  auto windows = source.enumerate_windows();
  ASSERT_TRUE(windows) << windows.error().message();
  // Alpha was opened first, so it is at the back, the last entry.
  const WindowInfo& a = windows->back();
  EXPECT_EQ(a.window_id, alpha->id());
  EXPECT_EQ(a.pid, static_cast<std::uint32_t>(alpha->pid()));
  EXPECT_EQ(a.app_name, "AlphaApp");
  EXPECT_EQ(a.width, 300u);
  EXPECT_EQ(a.height, 200u);
  // A newly listed window starts at the Observe permission level.
  EXPECT_EQ(a.permission, PermissionLevel::Observe);

  alpha->command("raise");
  EXPECT_EQ(eventually_titles(source, {"Alpha", "Gamma", "Beta"}), (std::vector<std::string>{"Alpha", "Gamma", "Beta"}));
}

TEST(X11WindowList, LeavesOutWhatIsNotAShareableApplicationWindow) {
  X11Desktop desktop;
  X11WindowSource source(desktop.display());
  struct Case {
    std::string title;
    bool listed;
    TestWindowOptions options;
  };
  std::vector<Case> cases;
  auto add = [&](std::string title, bool listed, auto tweak) {
    // Each case opens 60 pixels right of the one before, so windows don't stack at one spot.
    TestWindowOptions o = titled(title, 20 + 60 * static_cast<int>(cases.size()), 20);
    tweak(o);
    cases.push_back({title, listed, o});
  };
  // 100x100 is the smallest listed size: a window one pixel narrower or shorter is left out.
  add("exactly 100x100", true, [](TestWindowOptions& o) { o.width = o.height = 100; });
  add("99 wide", false, [](TestWindowOptions& o) { o.width = 99, o.height = 100; });
  add("99 high", false, [](TestWindowOptions& o) { o.width = 100, o.height = 99; });
  add("override-redirect", false, [](TestWindowOptions& o) { o.override_redirect = true; });
  add("utility", false, [](TestWindowOptions& o) { o.type = "utility"; });
  add("dock", false, [](TestWindowOptions& o) { o.type = "dock"; });
  add("splash", false, [](TestWindowOptions& o) { o.type = "splash"; });
  add("dialog", true, [](TestWindowOptions& o) { o.type = "dialog"; });
  add("never mapped", false, [](TestWindowOptions& o) { o.mapped = false; });
  add("minimised", false, [](TestWindowOptions&) {});
  add("", false, [](TestWindowOptions&) {});  // empty title
  add("untitled", false, [](TestWindowOptions& o) { o.title.reset(); });

  std::vector<std::unique_ptr<vantrel_test::TestWindow>> windows;
  for (const Case& c : cases) windows.push_back(desktop.open_window(c.options));
  // Index 9 is the "minimised" case, counting from "exactly 100x100" at 0.
  windows[9]->command("iconify");

  std::vector<std::string> expected;
  // Walked in reverse because the last window opened is frontmost. This leaves "dialog" then
  // "exactly 100x100".
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) {
    if (it->listed) expected.push_back(it->title);
  }
  EXPECT_EQ(eventually_titles(source, expected), expected);
}

TEST(X11WindowList, TitlesAreUtf8AndAppNameAndPidHaveFallbacks) {
  X11Desktop desktop;
  X11WindowSource source(desktop.display());
  auto latin1 = titled("Café Überblick", 10, 10);
  // The title is set in Latin-1 but must be listed as the UTF-8 string given.
  latin1.latin1_title = true;
  auto unicode = titled("Mixer 🎛 ミキサー", 400, 10);
  unicode.set_pid = false;
  auto anonymous = titled("No class, no pid", 800, 10);
  anonymous.set_pid = false;
  anonymous.wm_class.reset();
  auto w1 = desktop.open_window(latin1);
  auto w2 = desktop.open_window(unicode);
  auto w3 = desktop.open_window(anonymous);

  const std::vector<std::string> expected = {"No class, no pid", "Mixer 🎛 ミキサー", "Café Überblick"};
  ASSERT_EQ(eventually_titles(source, expected), expected);
  auto windows = source.enumerate_windows();
  ASSERT_TRUE(windows);
  // Without _NET_WM_PID the X-Resource extension names the owning process.
  EXPECT_EQ((*windows)[0].pid, static_cast<std::uint32_t>(w3->pid()));
  EXPECT_EQ((*windows)[1].pid, static_cast<std::uint32_t>(w2->pid()));
  EXPECT_EQ((*windows)[2].pid, static_cast<std::uint32_t>(w1->pid()));
  // Without WM_CLASS the process name stands in (the kernel keeps 15 characters of it).
  EXPECT_EQ((*windows)[0].app_name, "vantrel-test-wi");
  // The window without _NET_WM_PID still has its WM_CLASS, so its class name is used rather than
  // the process name.
  EXPECT_EQ((*windows)[1].app_name, "VantrelTestWindow");
}

TEST(X11WindowList, WithoutWindowManagerTheWindowTreeGivesTheOrder) {
  X11Desktop desktop({.window_manager = false});
  X11WindowSource source(desktop.display());
  auto one = desktop.open_window(titled("One"));
  auto two = desktop.open_window(titled("Two", 200, 200));
  // Minimised by its own account while still mapped, as some window managers leave them.
  auto hidden_options = titled("Hidden", 400, 400);
  hidden_options.state = "hidden";
  auto hidden = desktop.open_window(hidden_options);
  // "Hidden" is mapped but says it is hidden, so it is left out even without a window manager.
  EXPECT_EQ(eventually_titles(source, {"Two", "One"}), (std::vector<std::string>{"Two", "One"}));
  one->command("raise");
  EXPECT_EQ(eventually_titles(source, {"One", "Two"}), (std::vector<std::string>{"One", "Two"}));
}

TEST(X11WindowList, ClientListLeftBehindByAnExitedWindowManagerIsNotTrusted) {
  X11Desktop desktop;
  X11WindowSource source(desktop.display());
  auto first = desktop.open_window(titled("First"));
  auto second = desktop.open_window(titled("Second", 300, 100));
  ASSERT_EQ(eventually_titles(source, {"Second", "First"}), (std::vector<std::string>{"Second", "First"}));

  // Killed abruptly, the window manager can't clear the root's client list. The list is checked
  // below to make sure it is still there.
  desktop.stop_window_manager(/*abruptly=*/true);
  const auto stale = desktop.run_tool({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
  ASSERT_NE(stale.out.find("window id #"), std::string::npos) << "the list should still be on the root: " << stale.out;

  // Neither change reaches the stale list.
  auto third = desktop.open_window(titled("Third", 600, 200));
  first->command("raise");
  // The order matches the live window tree: "Third" is present and "First" was raised, neither of
  // which the stale list knows.
  EXPECT_EQ(eventually_titles(source, {"First", "Third", "Second"}),
            (std::vector<std::string>{"First", "Third", "Second"}));
}

TEST(X11WindowList, UnreachableDisplayIsAnErrorThatNamesIt) {
  // The test relies on no server running at :4242.
  X11WindowSource nowhere(":4242");
  auto windows = nowhere.enumerate_windows();
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().message(), "Failed to get window list");
  ASSERT_EQ(windows.error().causes().size(), 1u);
  EXPECT_NE(windows.error().causes()[0].find("\":4242\""), std::string::npos) << windows.error().causes()[0];
  // Looking up a position goes through the window list, so it fails with the same message.
  auto position = nowhere.get_window_position(1);
  ASSERT_FALSE(position);
  EXPECT_EQ(position.error().message(), "Failed to get window list");

  // From here on the process has no DISPLAY, so the default-constructed source has no display to
  // connect to.
  unsetenv("DISPLAY");
  X11WindowSource from_environment;
  auto unset = from_environment.enumerate_windows();
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "Failed to get window list");
  EXPECT_NE(unset.error().causes().at(0).find("DISPLAY is not set"), std::string::npos);
}

TEST(X11WindowList, ConnectsAgainAfterTheDisplayWentAway) {
  // A number of its own: a server of a test running alongside would take the lowest free one
  // as soon as this one is gone.
  const int number = 600 + static_cast<int>(getpid() % 5000);
  auto desktop = std::make_unique<X11Desktop>(X11Desktop::Options{.window_manager = false, .display_number = number});
  const std::string display = desktop->display();
  X11WindowSource source(display);
  auto window = desktop->open_window(titled("Before"));
  ASSERT_EQ(eventually_titles(source, {"Before"}), std::vector<std::string>{"Before"});

  // The window's client is closed before its server is torn down.
  window.reset();
  desktop.reset();
  // The source fails once the server is gone, and the failure names the display in quotes.
  auto lost = source.enumerate_windows();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "Failed to get window list");
  EXPECT_NE(lost.error().causes().at(0).find("\"" + display + "\""), std::string::npos) << lost.error().causes()[0];

  X11Desktop again({.window_manager = false, .display_number = number});
  auto after = again.open_window(titled("After"));
  // The same source reaches the new server at the same display without being recreated.
  EXPECT_EQ(eventually_titles(source, {"After"}), std::vector<std::string>{"After"});
}

TEST(X11WindowList, PositionIsTheClientAreaInRootCoordinates) {
  X11Desktop desktop({.window_manager = false});
  X11WindowSource source(desktop.display());
  auto options = titled("Bordered", 120, 80);
  options.border = 7;
  auto window = desktop.open_window(options);
  auto position = source.get_window_position(window->id());
  ASSERT_TRUE(position) << position.error().message();
  // Inside the border, which is not part of the image either.
  EXPECT_EQ(position->x, 127);
  EXPECT_EQ(position->y, 87);

  auto hidden = desktop.open_window([] {
    TestWindowOptions o;
    o.mapped = false;
    return o;
  }());
  // An unmapped window, an arbitrary id and an id beyond 32 bits all get the same "not found"
  // message naming the id.
  for (const std::uint64_t id : {hidden->id(), std::uint64_t{0x7fffff}, std::uint64_t{1} << 40}) {
    auto missing = source.get_window_position(id);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().message(), fmt::format("Window {} not found", id));
  }
}

}  // namespace
