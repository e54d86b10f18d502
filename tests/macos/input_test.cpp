// Input on the Mac: the events that remote input becomes, and where the window server would
// deliver them (the input window, its own menus and sheets, or something else, which must not
// get them).
#include <gtest/gtest.h>

#include "fake_desktop.hpp"
#include "input/input_injector.hpp"
#include "platform/macos/macos_backend.hpp"
#include "vantrel/core/log_capture.hpp"

namespace {

using macos_test::FakeMac;
using macos_test::window;
using vantrel_host::input::InputInjector;
using vantrel_host::platform::InputBackend;
using vantrel_host::platform::InputTargetKind;
namespace fake = fake_macos;
namespace types = vantrel_shared::types;
using types::InputEvent;
using types::MouseButton;
using Lines = std::vector<std::string>;

// Number of the window remote input is aimed at; the first window in the scripted desktop carries
// it.
constexpr std::uint64_t kInputWindow = 10;
// Process id of the application owning the input window, which has focus unless a case says
// otherwise.
constexpr std::int64_t kDaw = 501;

// The input window at (100, 200), 800 x 600 points, its application focused on it.
class MacInput : public FakeMac {
 protected:
  // The desktop is the input window in front of a full-screen Finder desktop window at a negative
  // layer; list order is front to back.
  void SetUp() override {
    FakeMac::SetUp();
    desktop = {window(kInputWindow, kDaw, "Logic Pro", "Mix", 100, 200, 800, 600),
               window(1, 90, "Finder", "", 0, 0, 1920, 1080, -2147483603)};
    fake::set_windows(desktop);
    fake::set_focus(fake::Focus{kDaw, true, 100, 200, 800, 600, "Mix"});
  }

  // Opens the macOS input backend against the fake; a failed open is reported as a test failure.
  std::unique_ptr<InputBackend> backend() {
    auto opened = vantrel_host::platform::macos::open_input();
    EXPECT_TRUE(opened);
    return std::move(opened).value();
  }

  // The injector as the tests use it: remote coordinates are offset by the input window's origin
  // (100, 200), targets are checked against window 10, and it is enabled before any inject.
  std::unique_ptr<InputInjector> injector() {
    auto i = std::make_unique<InputInjector>(backend());
    i->set_window_origin(100, 200);
    i->set_input_window(kInputWindow);
    i->enable();
    return i;
  }

  // Puts `w` in front of everything else.
  void in_front(fake::ListedWindow w) {
    // Copies the base desktop so each call starts from it, and inserts at the front because the
    // list is read front to back.
    auto windows = desktop;
    windows.insert(windows.begin(), std::move(w));
    fake::set_windows(windows);
  }

  std::vector<fake::ListedWindow> desktop;
};

TEST_F(MacInput, RemoteEventsBecomeTheseEventsAtTheWindowsOrigin) {
  struct Case {
    std::string name;
    std::vector<InputEvent> events;
    Lines posted;
  };
  // The key case expects this set as flags 0x120000, the sum of the CGEventFlags masks for shift
  // (0x20000) and command (0x100000).
  const types::Modifiers command_shift{true, false, false, true};
  // Worked case: MouseDown at (10.5, 20) plus the origin posts left-down at (110.5, 220); a move
  // while left is held is left-dragged, and after the up it is a plain move. Scroll{0, 2.9, 5, 6}
  // first warps to (105, 206), then posts delta -2, the truncation of -2.9; dy -0.5 gives 0.5 and
  // so delta 0.
  const std::vector<Case> cases = {
      {"left drag, then a plain move",
       {types::MouseDown{MouseButton::Left, 10.5, 20}, types::MouseMove{11, 21}, types::MouseUp{MouseButton::Left, 12, 22},
        types::MouseMove{13, 23}},
       {"left-down (110.5, 220) button 0", "left-dragged (111, 221) button 0", "left-up (112, 222) button 0",
        "moved (113, 223) button 0"}},
      {"right drag, and left wins over right",
       {types::MouseDown{MouseButton::Right, 1, 1}, types::MouseMove{2, 2}, types::MouseDown{MouseButton::Left, 2, 2},
        types::MouseMove{3, 3}},
       {"right-down (101, 201) button 1", "right-dragged (102, 202) button 0", "left-down (102, 202) button 0",
        "left-dragged (103, 203) button 0"}},
      {"middle is other button 2 and never drags",
       {types::MouseDown{MouseButton::Middle, 1, 1}, types::MouseMove{2, 2}, types::MouseUp{MouseButton::Middle, 2, 2}},
       {"other-down (101, 201) button 2", "moved (102, 202) button 0", "other-up (102, 202) button 2"}},
      {"scrolls warp the cursor first; the delta is -dy truncated",
       {types::Scroll{0, 2.9, 5, 6}, types::Scroll{3, -0.5, 5, 6}},
       {"warp (105, 206)", "scroll line wheels 1 delta -2", "warp (105, 206)", "scroll line wheels 1 delta 0"}},
      {"keys carry exactly the modifier flags",
       {types::KeyDown{0, command_shift}, types::KeyUp{0, types::Modifiers{}}},
       {"key 0 down flags 0x120000", "key 0 up flags 0x0"}},
      {"the system's own shortcuts are not posted (Command+Tab, Command+Shift+3, volume up)",
       {types::KeyDown{0x30, types::Modifiers{.command = true}}, types::KeyUp{0x30, types::Modifiers{.command = true}},
        types::KeyDown{0x14, command_shift}, types::KeyUp{0x14, command_shift}, types::KeyDown{0x48, {}},
        types::KeyUp{0x48, {}}},
       {}},
  };
  // Resetting inside the loop empties posted() and clears whatever the previous case left, then
  // rebuilds the same desktop and focus as SetUp.
  for (const Case& c : cases) {
    fake::reset();
    fake::set_windows(desktop);
    fake::set_focus(fake::Focus{kDaw, true, 100, 200, 800, 600, "Mix"});
    auto i = injector();
    for (const auto& e : c.events) EXPECT_TRUE(i->inject(e)) << c.name;
    EXPECT_EQ(fake::posted(), c.posted) << c.name;
    // Lets go of anything still held after the comparison, so no button or key from one case is
    // down when the next one starts.
    i->release_held_input();
  }
}

TEST_F(MacInput, AnEventThatCannotBeMadeGivesItsErrorAndTheScrollStillWarps) {
  // The injector is made before creation starts failing, so opening the backend is not affected.
  auto i = injector();
  // From here every event creation fails, and each inject must return the matching error message.
  fake::fail_event_creation(true);
  const std::vector<std::pair<InputEvent, std::string>> cases = {
      {types::MouseMove{1, 1}, "Failed to create mouse move event"},
      {types::MouseDown{MouseButton::Left, 1, 1}, "Failed to create mouse down event"},
      {types::MouseUp{MouseButton::Left, 1, 1}, "Failed to create mouse up event"},
      {types::Scroll{0, 1, 1, 1}, "Failed to create scroll event"},
      {types::KeyDown{0, {}}, "Failed to create key down event"},
      {types::KeyUp{0, {}}, "Failed to create key up event"},
  };
  for (const auto& [event, message] : cases) {
    auto injected = i->inject(event);
    ASSERT_FALSE(injected) << message;
    EXPECT_EQ(injected.error().message(), message);
  }
  // The scroll's cursor warp is not a created event, so it still happens: (1, 1) plus the origin
  // gives the only posted line, warp (101, 201).
  EXPECT_EQ(fake::posted(), Lines{"warp (101, 201)"});
}

TEST_F(MacInput, APointerEventReachesTheFrontMostVisibleWindowUnderItsPoint) {
  struct Case {
    std::string name;
    std::optional<fake::ListedWindow> front;
    double x, y;
    InputTargetKind kind;
    std::uint64_t window;
  };
  // A full-screen window at layer 25 made invisible with alpha 0; it lies in front of everything
  // yet must not take the pointer.
  fake::ListedWindow overlay = window(30, 77, "Overlay", "Invisible", 0, 0, 1920, 1080, 25);
  overlay.entry = fake::with(overlay.entry, "kCGWindowAlpha", fake::real(0));
  // Points are screen coordinates: (100, 200), the top-left corner, is inside the input window,
  // while x 900 = 100 + 800 is already outside; -5000 lies on no window and gives window 0. The
  // input application's own windows are a Popup at layer 101, Transient when untitled at layer 0,
  // and Other when titled.
  const std::vector<Case> cases = {
      {"on the input window", std::nullopt, 150, 250, InputTargetKind::InputWindow, kInputWindow},
      {"at its top-left corner", std::nullopt, 100, 200, InputTargetKind::InputWindow, kInputWindow},
      {"just past its right edge: the desktop", std::nullopt, 900, 250, InputTargetKind::Other, 1},
      {"off every screen", std::nullopt, -5000, 0, InputTargetKind::Other, 0},
      {"under a blocked application's window", window(20, 66, "Terminal", "zsh", 120.5, 220, 200, 200), 150, 250,
       InputTargetKind::Other, 20},
      {"beside that window", window(20, 66, "Terminal", "zsh", 120.5, 220, 200, 200), 110, 250,
       InputTargetKind::InputWindow, kInputWindow},
      {"on its own menu", window(21, kDaw, "Logic Pro", "", 140, 240, 150, 300, 101), 150, 250, InputTargetKind::Popup,
       21},
      {"on its own untitled sheet", window(22, kDaw, "Logic Pro", "", 140, 220, 400, 200), 150, 250,
       InputTargetKind::Transient, 22},
      {"on another titled window of its application", window(23, kDaw, "Logic Pro", "Score", 140, 220, 400, 200), 150,
       250, InputTargetKind::Other, 23},
      {"through an invisible overlay", overlay, 150, 250, InputTargetKind::InputWindow, kInputWindow},
  };
  // One backend serves every case; each case only replaces the scripted window list.
  auto input = backend();
  for (const Case& c : cases) {
    if (c.front) {
      in_front(*c.front);
    } else {
      fake::set_windows(desktop);
    }
    auto target = input->pointer_target(kInputWindow, c.x, c.y);
    ASSERT_TRUE(target) << c.name;
    EXPECT_EQ(target->kind, c.kind) << c.name;
    EXPECT_EQ(target->window_id, c.window) << c.name;
  }
  // Every on-screen window counts, desktop elements included.
  for (const std::string& call : fake::window_list_calls()) EXPECT_EQ(call, "1 0");
}

TEST_F(MacInput, ClicksOnACoveringWindowAreDroppedAndNamed) {
  // The Terminal covers screen points (120..320, 220..420): remote (5, 5) maps to (105, 205),
  // outside it, and (50, 50) maps to (150, 250), inside it.
  in_front(window(20, 66, "Terminal", "zsh", 120, 220, 200, 200));
  auto i = injector();
  vantrel::log::ScopedCapture logs;
  ASSERT_TRUE(i->inject(types::MouseDown{MouseButton::Left, 5, 5}));     // uncovered
  ASSERT_TRUE(i->inject(types::MouseDown{MouseButton::Right, 50, 50}));  // covered
  ASSERT_TRUE(i->inject(types::MouseUp{MouseButton::Left, 5, 5}));
  // Only the uncovered down and its up are posted; the covered right-down is dropped while inject
  // still reports success.
  EXPECT_EQ(fake::posted(), (Lines{"left-down (105, 205) button 0", "left-up (105, 205) button 0"}));
  // The dropped event is logged at debug level with the window it would have reached and its title
  // and owner.
  EXPECT_EQ(logs.sink().lines_of("vantrel_host::input"),
            Lines{R"(DEBUG Dropped mouse down event at (150, 250): it would reach window 20 (title "zsh", class "Terminal"), not the input window 10)"});
}

TEST_F(MacInput, KeysReachOnlyTheKeyWindowOfTheFocusedApplication) {
  struct Case {
    std::string name;
    std::optional<fake::Focus> focus;
    InputTargetKind kind;
    std::uint64_t window;
    std::string app;
  };
  // A second window of the same application, the same size, elsewhere.
  desktop.insert(desktop.begin(), window(11, kDaw, "Logic Pro", "Score", 300, 200, 800, 600));
  // After both inserts the list, front to back, is Terminal 20, Score 11, the input window 10,
  // then the Finder desktop.
  desktop.insert(desktop.begin(), window(20, 66, "Terminal", "zsh", 0, 0, 400, 300));
  fake::set_windows(desktop);
  // The key window is matched to a listed window of the focused application by its title and a
  // frame equal within a point, so (100.4, 199.6, 800.5, 600) titled Mix is the input window while
  // the same frame titled Score matches nothing and gives 0. app_name is empty only when the input
  // window is the target or nothing is focused.
  const std::vector<Case> cases = {
      {"its key window is the input window", fake::Focus{kDaw, true, 100, 200, 800, 600, "Mix"},
       InputTargetKind::InputWindow, kInputWindow, ""},
      {"the frame is within a point (scaled display)", fake::Focus{kDaw, true, 100.4, 199.6, 800.5, 600, "Mix"},
       InputTargetKind::InputWindow, kInputWindow, ""},
      {"its key window is another of its windows", fake::Focus{kDaw, true, 300, 200, 800, 600, "Score"},
       InputTargetKind::Other, 11, "Logic Pro"},
      {"same frame, other title", fake::Focus{kDaw, true, 100, 200, 800, 600, "Score"}, InputTargetKind::Other, 0,
       "Logic Pro"},
      {"it has no key window", fake::Focus{kDaw, false, 0, 0, 0, 0, ""}, InputTargetKind::Other, 0, "Logic Pro"},
      {"another application is focused", fake::Focus{66, true, 0, 0, 400, 300, "zsh"}, InputTargetKind::Other, 20,
       "Terminal"},
      {"no application is focused", std::nullopt, InputTargetKind::Other, 0, ""},
  };
  // One backend for every case; only the scripted focus changes between them.
  auto input = backend();
  for (const Case& c : cases) {
    // An empty optional scripts no focused application at all.
    fake::set_focus(c.focus);
    auto target = input->keyboard_target(kInputWindow);
    ASSERT_TRUE(target) << c.name;
    EXPECT_EQ(target->kind, c.kind) << c.name;
    EXPECT_EQ(target->window_id, c.window) << c.name;
    EXPECT_EQ(target->app_name, c.app) << c.name;
  }
  // An application that does not answer holds input up a quarter of a second at most.
  for (float timeout : fake::messaging_timeouts()) EXPECT_EQ(timeout, 0.25f);

  // An accessibility error from the focus query becomes an error result rather than a target.
  fake::set_focus_error(kAXErrorAPIDisabled);
  auto refused = input->keyboard_target(kInputWindow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Cannot read the focused application: Accessibility access is not granted");
}

TEST_F(MacInput, KeysWhileAnotherApplicationIsFocusedAreDroppedAndHeldKeysLetGo) {
  auto i = injector();
  // Key 56 goes down while the input application still has focus, so it is posted and counted as
  // held.
  ASSERT_TRUE(i->inject(types::KeyDown{56, {}}));  // shift, held
  fake::set_focus(fake::Focus{66, true, 0, 0, 400, 300, "zsh"});
  // With the Terminal focused this key is dropped, and the injector lets go of the held key 56
  // instead, so its up follows its down.
  ASSERT_TRUE(i->inject(types::KeyDown{0, {}}));
  EXPECT_EQ(fake::posted(), (Lines{"key 56 down flags 0x0", "key 56 up flags 0x0"}));

  // When reading the focus fails with CannotComplete, the key down yields the creation error
  // message.
  fake::set_focus_error(kAXErrorCannotComplete);
  auto unanswered = i->inject(types::KeyDown{0, {}});
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().message(), "Failed to create key down event");
}

TEST_F(MacInput, HeldKeysAndButtonsAreReleasedWhereTheCursorIsAlsoWhenTheBackendGoes) {
  auto i = injector();
  ASSERT_TRUE(i->inject(types::KeyDown{55, {}}));
  ASSERT_TRUE(i->inject(types::MouseDown{MouseButton::Left, 10, 10}));
  ASSERT_TRUE(i->inject(types::MouseDown{MouseButton::Right, 10, 10}));
  // Held buttons are let go at the fake's current cursor, (400, 300), not where they went down;
  // the key is released first, then the buttons in reverse order of pressing.
  fake::set_cursor(400, 300);  // the local user moved the mouse meanwhile
  i->release_held_input();
  EXPECT_EQ(fake::posted(), (Lines{"key 55 down flags 0x0", "left-down (110, 210) button 0",
                                   "right-down (110, 210) button 1", "key 55 up flags 0x0",
                                   "right-up (400, 300) button 1", "left-up (400, 300) button 0"}));

  // Nothing is held any more: releasing again posts nothing; a key held when the backend is
  // destroyed is let go.
  i->release_held_input();
  ASSERT_TRUE(i->inject(types::KeyDown{12, {}}));
  // Destroying the injector destroys its backend, which lets go of key 12; the first six posted
  // lines are the ones checked above.
  i.reset();
  const Lines after = fake::posted();
  EXPECT_EQ(Lines(after.begin() + 6, after.end()), (Lines{"key 12 down flags 0x0", "key 12 up flags 0x0"}));
}

}  // namespace
