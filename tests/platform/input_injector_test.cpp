// The injector's own rules (drag or move, wheel delta, flags, origin, the disabled state, what
// it does with events the input window would not get), seen at the input backend interface.
// What then reaches real windows is in x11_input_test.cpp and x11_input_guard_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "input/input_injector.hpp"
#include "vantrel/core/log_capture.hpp"

namespace {

using vantrel_host::input::InputInjector;
using vantrel_host::input::wheel_delta;
using vantrel_host::platform::InputBackend;
using vantrel_host::platform::InputTarget;
using vantrel_host::platform::InputTargetKind;
using vantrel_host::platform::PointerMotion;
using vantrel::Result;
using vantrel::Status;
namespace types = vantrel_shared::types;
using types::InputEvent;
using types::MouseButton;

// Window id given to every enabled injector; a target reporting any other id counts as somewhere
// else.
constexpr std::uint64_t kInputWindow = 7;

// Title and app default to empty, and the drop messages below leave out the title or class part
// when it is empty, e.g. plain "window 1".
InputTarget target_of(InputTargetKind kind, std::uint64_t window, std::string title = {}, std::string app = {}) {
  return InputTarget{kind, window, std::move(title), std::move(app)};
}

// What the desktop answers about targets; by default every event is for the input window.
struct Desktop {
  // Both answers start on the input window; a test assigns another target to see events dropped,
  // or resets one to nullopt to make that query fail.
  std::optional<InputTarget> pointer = target_of(InputTargetKind::InputWindow, kInputWindow);
  std::optional<InputTarget> keyboard = target_of(InputTargetKind::InputWindow, kInputWindow);
  // Both target queries append here, so a test can see whether the injector asked at all and for
  // which window.
  std::vector<std::uint64_t> asked_for;  // the input window of each target query
};

// Writes down each posting, activation and release as text; fails every posting when told to,
// and every target query whose answer is nothing.
class RecordingBackend final : public InputBackend {
 public:
  // calls is held by reference and must outlive the backend; desktop is shared so a test can
  // change the answers after the injector has taken ownership of the backend.
  explicit RecordingBackend(std::vector<std::string>& calls, bool fail = false,
                            std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>())
      : calls_(calls), fail_(fail), desktop_(std::move(desktop)) {}
  Status pointer_motion(PointerMotion motion, double x, double y) override {
    // Indexed by the enum's value, so this order has to follow PointerMotion: move, left drag,
    // right drag.
    static constexpr const char* kNames[] = {"move", "left-drag", "right-drag"};
    return record(fmt::format("{} {} {}", kNames[static_cast<int>(motion)], x, y), "Failed to create mouse move event");
  }
  Status pointer_button(MouseButton button, bool down, double x, double y) override {
    return record(fmt::format("{} {} {} {}", types::json_name(button), down ? "down" : "up", x, y),
                  down ? "Failed to create mouse down event" : "Failed to create mouse up event");
  }
  // Position first, wheel delta last, e.g. "scroll 99.75 200.75 -1".
  Status scroll(double x, double y, std::int32_t delta) override {
    return record(fmt::format("scroll {} {} {}", x, y, delta), "Failed to create scroll event");
  }
  Status key(std::uint16_t code, bool down, std::uint64_t flags) override {
    // Flags print as hex with a 0x prefix, so no modifiers show as "0x0".
    return record(fmt::format("key {} {} {:#x}", code, down ? "down" : "up", flags),
                  down ? "Failed to create key down event" : "Failed to create key up event");
  }
  // The point is ignored: the answer is whatever the Desktop holds now, wherever the event is.
  Result<InputTarget> pointer_target(std::uint64_t input_window, double, double) override {
    desktop_->asked_for.push_back(input_window);
    if (!desktop_->pointer) return vantrel::Error("display gone");
    return *desktop_->pointer;
  }
  Result<InputTarget> keyboard_target(std::uint64_t input_window) override {
    desktop_->asked_for.push_back(input_window);
    if (!desktop_->keyboard) return vantrel::Error("display gone");
    return *desktop_->keyboard;
  }
  // Activation and both release calls are recorded and succeed even when fail is set, so only
  // postings can fail.
  Status activate(std::uint64_t window) override {
    calls_.push_back(fmt::format("activate {}", window));
    return {};
  }
  Status release_button(MouseButton button) override {
    calls_.push_back(fmt::format("release {}", types::json_name(button)));
    return {};
  }
  Status release_keys() override {
    calls_.push_back("release keys");
    return {};
  }
  void release_all() override { calls_.push_back("release all"); }

 private:
  // The call is written down before failing, so a failed posting still shows which event and which
  // motion the injector chose.
  Status record(std::string call, const char* error) {
    calls_.push_back(std::move(call));
    if (fail_) return vantrel::Error(error);
    return {};
  }
  std::vector<std::string>& calls_;
  bool fail_;
  std::shared_ptr<Desktop> desktop_;
};

// What a test inspects: the backend's record, the shared desktop answers, and the injector that
// owns the backend.
struct Injected {
  std::vector<std::string> calls;
  std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>();
  std::unique_ptr<InputInjector> injector;
};

// Origin and input window are set before enable, so no event is handled before the window is
// known; fail makes every posting return an error.
Injected enabled_injector(double origin_x = 0, double origin_y = 0, bool fail = false) {
  Injected i;
  i.injector = std::make_unique<InputInjector>(std::make_unique<RecordingBackend>(i.calls, fail, i.desktop));
  i.injector->set_window_origin(origin_x, origin_y);
  i.injector->set_input_window(kInputWindow);
  i.injector->enable();
  return i;
}

TEST(InputInjector, MovesBecomeDragsWhileTheLeftOrRightButtonIsHeld) {
  struct Case {
    std::string name;
    std::vector<InputEvent> events;
    std::vector<std::string> calls;
  };
  // In the second case right goes down first, yet while left is held the move is a left drag; once
  // left is up, the still held right turns the next move into a right drag.
  const std::vector<Case> cases = {
      {"left drag, then a plain move",
       {types::MouseDown{MouseButton::Left, 1, 1}, types::MouseMove{2, 2}, types::MouseUp{MouseButton::Left, 3, 3},
        types::MouseMove{4, 4}},
       {"left down 1 1", "left-drag 2 2", "left up 3 3", "move 4 4"}},
      {"left wins over right",
       {types::MouseDown{MouseButton::Right, 1, 1}, types::MouseDown{MouseButton::Left, 1, 1}, types::MouseMove{2, 2},
        types::MouseUp{MouseButton::Left, 2, 2}, types::MouseMove{3, 3}},
       {"right down 1 1", "left down 1 1", "left-drag 2 2", "left up 2 2", "right-drag 3 3"}},
      {"middle never drags",
       {types::MouseDown{MouseButton::Middle, 1, 1}, types::MouseMove{2, 2}, types::MouseUp{MouseButton::Middle, 2, 2}},
       {"middle down 1 1", "move 2 2", "middle up 2 2"}},
      {"a release without a press is posted and leaves the button up",
       {types::MouseUp{MouseButton::Left, 1, 1}, types::MouseMove{2, 2}},
       {"left up 1 1", "move 2 2"}},
  };
  // A new injector per case, because held-button state carries from one event to the next.
  for (const Case& c : cases) {
    auto i = enabled_injector();
    // Every event reports success here, since this backend never fails.
    for (const auto& e : c.events) EXPECT_TRUE(i.injector->inject(e));
    EXPECT_EQ(i.calls, c.calls) << c.name;
  }
}

TEST(InputInjector, EventPointIsTheOriginPlusTheEventCoordinatesUnrounded) {
  auto i = enabled_injector(100, 200);
  ASSERT_TRUE(i.injector->inject(types::MouseMove{10.5, 20}));
  ASSERT_TRUE(i.injector->inject(types::Scroll{0, 1, -0.25, 0.75}));
  // With origin (100, 200) the move at (10.5, 20) lands at 110.5, 220 with its fraction kept; the
  // scroll at (-0.25, 0.75) lands at 99.75, 200.75 and its dy of 1 becomes delta -1.
  EXPECT_EQ(i.calls, (std::vector<std::string>{"move 110.5 220", "scroll 99.75 200.75 -1"}));
}

TEST(InputInjector, WheelDeltaIsMinusDyTruncatedAndSaturated) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // Each pair is dy and the expected delta: the sign is flipped and the fraction cut toward zero,
  // so 2.9 gives -2 and -3.99 gives 3; NaN gives 0; anything beyond the int32 range clamps to plus
  // or minus INT32_MAX.
  const std::vector<std::pair<double, std::int32_t>> cases = {
      {2.9, -2}, {-0.5, 0}, {0.99, 0}, {-3, 3}, {-3.99, 3}, {0, 0}, {std::nan(""), 0},
      {1e20, -kMax}, {std::numeric_limits<double>::infinity(), -kMax},
      // -INT32_MIN does not exist: the strongest scroll the same way stands for it.
      {-1e20, kMax}, {-std::numeric_limits<double>::infinity(), kMax}, {-2147483648.0, kMax}};
  for (const auto& [dy, delta] : cases) EXPECT_EQ(wheel_delta(dy), delta) << "dy " << dy;

  // dx has no part in it, and a zero delta is still posted.
  auto i = enabled_injector();
  // The fields are dx, dy, x, y: dx 500 plays no part and dy -0.5 truncates to 0, yet the scroll
  // is still posted at (1, 1).
  ASSERT_TRUE(i.injector->inject(types::Scroll{500, -0.5, 1, 1}));
  EXPECT_EQ(i.calls, std::vector<std::string>{"scroll 1 1 0"});
}

TEST(InputInjector, KeyFlagsComeFromTheModifiers) {
  auto i = enabled_injector();
  // Each modifier sets its own bits: shift with command gives 0x120000, control alone 0x40000, alt
  // alone 0x80000, all four together their union 0x1e0000, and none gives 0.
  ASSERT_TRUE(i.injector->inject(types::KeyDown{0, {.shift = true, .command = true}}));
  ASSERT_TRUE(i.injector->inject(types::KeyUp{0, {}}));
  ASSERT_TRUE(i.injector->inject(types::KeyDown{36, {.shift = true, .control = true, .alt = true, .command = true}}));
  ASSERT_TRUE(i.injector->inject(types::KeyUp{53, {.control = true}}));
  ASSERT_TRUE(i.injector->inject(types::KeyUp{53, {.alt = true}}));
  EXPECT_EQ(i.calls, (std::vector<std::string>{"key 0 down 0x120000", "key 0 up 0x0", "key 36 down 0x1e0000",
                                               "key 53 up 0x40000", "key 53 up 0x80000"}));
}

TEST(InputInjector, ButtonStateChangesEvenWhenTheEventFails) {
  // Every posting fails here, so each result below is an error, yet the held-button state still
  // follows the events.
  auto i = enabled_injector(0, 0, /*fail=*/true);
  auto down = i.injector->inject(types::MouseDown{MouseButton::Left, 1, 1});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "Failed to create mouse down event");
  EXPECT_TRUE(i.injector->left_button_down());
  // The failed press still counts as held, so this move is posted as a left drag.
  EXPECT_EQ(i.injector->inject(types::MouseMove{2, 2}).error().message(), "Failed to create mouse move event");
  EXPECT_EQ(i.calls.back(), "left-drag 2 2");
  ASSERT_FALSE(i.injector->inject(types::MouseDown{MouseButton::Right, 1, 1}));
  // A failed release also clears the button, while the failed right press leaves right held.
  ASSERT_FALSE(i.injector->inject(types::MouseUp{MouseButton::Left, 1, 1}));
  EXPECT_FALSE(i.injector->left_button_down());
  EXPECT_TRUE(i.injector->right_button_down());
}

TEST(InputInjector, StartsDisabledAtTheOriginAndLogsItsSetUp) {
  vantrel::log::ScopedCapture logs;
  std::vector<std::string> calls;
  InputInjector injector(std::make_unique<RecordingBackend>(calls));
  EXPECT_EQ(injector.origin_x(), 0.0);
  EXPECT_EQ(injector.origin_y(), 0.0);
  EXPECT_FALSE(injector.enabled());
  // While disabled, each event returns success but reaches no backend call.
  for (const InputEvent& e : std::vector<InputEvent>{types::MouseMove{1, 1}, types::MouseDown{MouseButton::Left, 1, 1},
                                                     types::Scroll{0, 1, 1, 1}, types::KeyDown{0, {}}}) {
    EXPECT_TRUE(injector.inject(e));
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(injector.left_button_down()) << "a dropped event changes nothing";

  injector.set_window_origin(0, 312.5);
  injector.set_input_window(4242);
  injector.enable();
  EXPECT_EQ(injector.input_window(), 4242u);
  // One log line per setup call, in call order, with the origin printed without trailing zeros.
  EXPECT_EQ(logs.sink().lines_of("vantrel_host::input"),
            (std::vector<std::string>{"DEBUG Input injector window origin set to (0, 312.5)",
                                      "DEBUG Input injector input window set to 4242",
                                      "INFO Input injection enabled"}));
}

TEST(InputInjectorGuard, PointerEventsForAnotherWindowAreDroppedAndNamed) {
  auto i = enabled_injector(100, 200);
  vantrel::log::ScopedCapture logs;
  // The pointer now lands on foreign window 99, so each pointer event below is checked and dropped
  // before posting.
  i.desktop->pointer = target_of(InputTargetKind::Other, 99, "Terminal", "XTerm");
  for (const InputEvent& e : std::vector<InputEvent>{types::MouseMove{10.5, 20},
                                                     types::MouseDown{MouseButton::Left, 1, 2},
                                                     types::Scroll{0, -3, 1, 2}}) {
    EXPECT_TRUE(i.injector->inject(e));
  }
  EXPECT_TRUE(i.calls.empty()) << ::testing::PrintToString(i.calls);
  EXPECT_FALSE(i.injector->left_button_down()) << "a dropped press leaves the button up";
  // Logged points include the origin: the move at (10.5, 20) shows as (110.5, 220) and the press
  // at (1, 2) as (101, 202).
  EXPECT_EQ(logs.sink().lines_of("vantrel_host::input"),
            (std::vector<std::string>{
                R"(DEBUG Dropped mouse move event at (110.5, 220): it would reach window 99 (title "Terminal", class "XTerm"), not the input window 7)",
                R"(DEBUG Dropped mouse down event at (101, 202): it would reach window 99 (title "Terminal", class "XTerm"), not the input window 7)",
                R"(DEBUG Dropped scroll event at (101, 202): it would reach window 99 (title "Terminal", class "XTerm"), not the input window 7)"}));
  // One pointer query per event, each naming input window 7.
  EXPECT_EQ(i.desktop->asked_for, (std::vector<std::uint64_t>{7, 7, 7}));

  // A press on the input window whose release lands elsewhere: the button is let go where the
  // pointer is, and the drag ends.
  i.desktop->pointer = target_of(InputTargetKind::InputWindow, kInputWindow);
  ASSERT_TRUE(i.injector->inject(types::MouseDown{MouseButton::Left, 5, 5}));
  i.desktop->pointer = target_of(InputTargetKind::Other, 1);
  logs.sink().clear();
  ASSERT_TRUE(i.injector->inject(types::MouseMove{300, 5}));
  ASSERT_TRUE(i.injector->inject(types::MouseUp{MouseButton::Left, 300, 5}));
  EXPECT_FALSE(i.injector->left_button_down());
  // The press was posted at (105, 205); the move and the up were both dropped, and the up became a
  // plain release of left instead of an up event.
  EXPECT_EQ(i.calls, (std::vector<std::string>{"left down 105 205", "release left"}));
  // The up is named at its shifted point (400, 205); window 1 has no title or class, so those
  // parts are left out.
  EXPECT_EQ(logs.sink().lines_of("vantrel_host::input").back(),
            "DEBUG Dropped mouse up event at (400, 205): it would reach window 1, not the input window 7");
}

TEST(InputInjectorGuard, KeysOnlyWhileTheInputWindowOrItsOwnWindowHasTheFocus) {
  auto i = enabled_injector();
  vantrel::log::ScopedCapture logs;
  // Focus on the input window: the key is posted.
  ASSERT_TRUE(i.injector->inject(types::KeyDown{56, {}}));
  // A Transient target counts as the input window's own, so the next key is posted too.
  i.desktop->keyboard = target_of(InputTargetKind::Transient, 8, "Plug-in");
  ASSERT_TRUE(i.injector->inject(types::KeyDown{0, {}}));
  // The focus goes elsewhere: the key is dropped and the held Shift let go.
  i.desktop->keyboard = target_of(InputTargetKind::Other, 99, "", "XTerm");
  ASSERT_TRUE(i.injector->inject(types::KeyUp{0, {}}));
  // Window id 0 is logged as "no window".
  i.desktop->keyboard = target_of(InputTargetKind::Other, 0);
  ASSERT_TRUE(i.injector->inject(types::KeyUp{56, {}}));
  // Each dropped key costs a release_keys call in place of the key event, so two drops give two
  // calls.
  EXPECT_EQ(i.calls, (std::vector<std::string>{"key 56 down 0x0", "key 0 down 0x0", "release keys", "release keys"}));
  EXPECT_EQ(logs.sink().lines_of("vantrel_host::input"),
            (std::vector<std::string>{
                R"(DEBUG Dropped key up event: the keyboard focus is on window 99 (class "XTerm"), not on the input window 7)",
                "DEBUG Dropped key up event: the keyboard focus is on no window, not on the input window 7"}));
}

TEST(InputInjectorGuard, LeftOrRightPressFocusesTheClickedWindowWhenTheFocusIsElsewhere) {
  struct Case {
    std::string name;
    InputTarget clicked;
    InputTarget focus;
    types::MouseDown press;
    std::vector<std::string> calls;
  };
  const InputTarget input = target_of(InputTargetKind::InputWindow, kInputWindow);
  const InputTarget other = target_of(InputTargetKind::Other, 99);
  // Activation happens only for left or right presses on the input window or a transient of it
  // while the focus is elsewhere; the activated id is the clicked target's, and a popup is never
  // activated.
  const std::vector<Case> cases = {
      {"left on the input window", input, other, {MouseButton::Left, 1, 1}, {"activate 7", "left down 1 1"}},
      {"right on the input window", input, other, {MouseButton::Right, 1, 1}, {"activate 7", "right down 1 1"}},
      {"middle never focuses", input, other, {MouseButton::Middle, 1, 1}, {"middle down 1 1"}},
      {"already focused", input, input, {MouseButton::Left, 1, 1}, {"left down 1 1"}},
      {"a dialog of it is focused like the window",
       target_of(InputTargetKind::Transient, 8), input, {MouseButton::Left, 1, 1}, {"activate 8", "left down 1 1"}},
      {"a popup menu is not focused", target_of(InputTargetKind::Popup, 9), other, {MouseButton::Left, 1, 1},
       {"left down 1 1"}},
  };
  for (const Case& c : cases) {
    auto i = enabled_injector();
    i.desktop->pointer = c.clicked;
    i.desktop->keyboard = c.focus;
    EXPECT_TRUE(i.injector->inject(c.press));
    EXPECT_EQ(i.calls, c.calls) << c.name;
  }
  // Moves, scrolls and keys never move the focus.
  auto i = enabled_injector();
  // The focus is elsewhere here, yet none of these events activates anything.
  i.desktop->keyboard = other;
  for (const InputEvent& e : std::vector<InputEvent>{types::MouseMove{1, 1}, types::Scroll{0, 1, 1, 1},
                                                     types::MouseUp{MouseButton::Left, 1, 1}}) {
    EXPECT_TRUE(i.injector->inject(e));
  }
  // The left up is posted although no press came before it.
  EXPECT_EQ(i.calls, (std::vector<std::string>{"move 1 1", "scroll 1 1 -1", "left up 1 1"}));
}

TEST(InputInjectorGuard, WithoutAnInputWindowOrAnAnswerNothingIsPosted) {
  vantrel::log::ScopedCapture logs;
  std::vector<std::string> calls;
  auto desktop = std::make_shared<Desktop>();
  // Enabled without set_input_window, so every event is dropped before any target query.
  InputInjector unset(std::make_unique<RecordingBackend>(calls, false, desktop));
  unset.enable();
  for (const InputEvent& e : std::vector<InputEvent>{types::MouseMove{1, 1}, types::KeyDown{0, {}}}) {
    EXPECT_TRUE(unset.inject(e));
  }
  EXPECT_TRUE(desktop->asked_for.empty());
  // The dropped key still lets the keys go, while the dropped move calls nothing.
  EXPECT_EQ(calls, std::vector<std::string>{"release keys"});
  EXPECT_EQ(logs.sink().lines_of("vantrel_host::input"),
            (std::vector<std::string>{"INFO Input injection enabled",
                                      "DEBUG Dropped mouse move event: no input window is set",
                                      "DEBUG Dropped key down event: no input window is set"}));

  // A desktop that cannot say where an event goes gets none; the error is the event's.
  auto i = enabled_injector();
  // With both answers reset, every target query returns the "display gone" error.
  i.desktop->pointer.reset();
  i.desktop->keyboard.reset();
  const std::vector<std::pair<InputEvent, std::string>> cases = {
      {types::MouseMove{1, 1}, "Failed to create mouse move event"},
      {types::MouseDown{MouseButton::Left, 1, 1}, "Failed to create mouse down event"},
      {types::MouseUp{MouseButton::Left, 1, 1}, "Failed to create mouse up event"},
      {types::Scroll{0, 1, 1, 1}, "Failed to create scroll event"},
      {types::KeyDown{0, {}}, "Failed to create key down event"},
      {types::KeyUp{0, {}}, "Failed to create key up event"},
  };
  // Each failure carries the event's own message, with the query error as its single cause.
  for (const auto& [event, message] : cases) {
    auto injected = i.injector->inject(event);
    ASSERT_FALSE(injected) << message;
    EXPECT_EQ(injected.error().message(), message);
    EXPECT_EQ(injected.error().causes(), std::vector<std::string>{"display gone"});
  }
  // Of the six failed events only the mouse up reaches the backend, as a release of left; the
  // failed keys make no release_keys call, unlike keys dropped for another focus.
  EXPECT_EQ(i.calls, std::vector<std::string>{"release left"}) << "only the release is let go";
}

TEST(InputInjectorGuard, ReleasingHeldInputLetsEverythingGo) {
  auto i = enabled_injector();
  ASSERT_TRUE(i.injector->inject(types::MouseDown{MouseButton::Left, 1, 1}));
  ASSERT_TRUE(i.injector->inject(types::MouseDown{MouseButton::Right, 1, 1}));
  // Both buttons are cleared with one release_all call rather than separate button releases.
  i.injector->release_held_input();
  EXPECT_FALSE(i.injector->left_button_down());
  EXPECT_FALSE(i.injector->right_button_down());
  // Afterwards a move is plain, no longer a drag.
  ASSERT_TRUE(i.injector->inject(types::MouseMove{2, 2}));
  EXPECT_EQ(i.calls, (std::vector<std::string>{"left down 1 1", "right down 1 1", "release all", "move 2 2"}));
}

}  // namespace
