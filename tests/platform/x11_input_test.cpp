// Remote input through the injector and the XTEST backend into a real window, checked in the
// window's own event log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "input/input_injector.hpp"
#include "platform/x11/x11_backend.hpp"
#include "x11_desktop.hpp"

namespace {

using vantrel_host::input::InputInjector;
using vantrel_host::platform::x11::CommandKey;
using vantrel_host::platform::x11::open_input;
using vantrel_host::platform::x11::X11WindowSource;
using vantrel_test::TestWindowOptions;
using vantrel_test::X11Desktop;
namespace types = vantrel_shared::types;
using types::InputEvent;
using types::KeyDown;
using types::KeyUp;
using types::Modifiers;
using types::MouseButton;
using types::MouseDown;
using types::MouseMove;
using types::MouseUp;
using types::Scroll;

// Where each batch of events ends, so that the log shows when they all arrived.
constexpr double kEndX = 397, kEndY = 297;
// Each batch ends with a move to the window's (397, 297), and this line marks its arrival. The
// trailing space stops a longer coordinate such as "2970" from matching.
const std::string kEndLine = "motion 397 297 ";

// Every test starts with a 400x300 window at (200, 150) that already holds the keyboard focus, and
// an enabled injector whose Command key is Control.
class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    TestWindowOptions options;
    options.title = "Input target";
    options.x = 200;
    options.y = 150;
    options.width = 400;
    options.height = 300;
    window = desktop.open_window(options);
    // The test waits for focus_in before anything is injected, so key events are not sent while
    // the focus may still be on another window.
    window->command("focus");
    ASSERT_TRUE(window->wait_for_event("focus_in"));
    injector = open_injector(CommandKey::Control);
  }

  // The window origin is read from the server, so event coordinates are relative to the window's
  // top left corner: (10, 20) lands at screen (210, 170) if the window sits where it asked to.
  // With enable false the injector stays off until enable() is called, which
  // DisabledInjectorDropsEverything relies on.
  std::unique_ptr<InputInjector> open_injector(CommandKey command, bool enable = true) {
    auto backend = open_input({.display = desktop.display(), .command_key = command});
    EXPECT_TRUE(backend) << backend.error().message();
    if (!backend) return nullptr;
    auto made = std::make_unique<InputInjector>(std::move(backend).value());
    auto position = source.get_window_position(window->id());
    EXPECT_TRUE(position) << position.error().message();
    made->set_window_origin(position->x, position->y);
    made->set_input_window(window->id());
    if (enable) made->enable();
    return made;
  }

  // Injects the events and a closing move; returns the window's input lines (motion, buttons,
  // keys) that they caused, up to and including the closing move's. Button events move the
  // pointer to their point first; while a button is held the server reports that move even
  // when the pointer is there already, so motion that goes nowhere is left out.
  std::vector<std::string> run(const std::vector<InputEvent>& events, InputInjector* through = nullptr) {
    // A null `through` means the fixture's own injector. Passing another injector sends the whole
    // batch, including the closing move, through it.
    InputInjector& target = through != nullptr ? *through : *injector;
    const std::size_t from = window->event_count();
    for (const auto& e : events) {
      auto injected = target.inject(e);
      EXPECT_TRUE(injected) << injected.error().message();
    }
    // The window logs the closing move after the events injected before it, so once its line
    // appears the earlier events have been logged.
    EXPECT_TRUE(target.inject(MouseMove{kEndX, kEndY}));
    EXPECT_TRUE(window->wait_for_event(kEndLine, from)) << "the closing move never arrived";
    std::vector<std::string> lines;
    // last_point starts empty, so the first motion line is always kept.
    std::string last_point;
    for (const auto& line : window->events(from)) {
      if (line.starts_with("motion ")) {
        const std::string point = point_of(line);
        // A repeated report of the same point is dropped. After "button_press 1 5 5", a "motion 5
        // 5" while the button is held goes away, but "motion 50 40" stays.
        if (point != last_point) lines.push_back(line);
        last_point = point;
      } else if (line.starts_with("button")) {
        lines.push_back(line);
        // Button lines also set last_point, so a motion reported at the button's own point right
        // after it is dropped as well.
        last_point = point_of(line);
      } else if (line.starts_with("key")) {
        lines.push_back(line);
      }
      // The loop stops at the closing move, so anything the window logs after it never reaches the
      // result.
      if (line.starts_with(kEndLine)) break;
    }
    return lines;
  }

  // "X Y" of a motion or button line.
  static std::string point_of(const std::string& line) {
    // A motion line is "motion X Y state=...". A button line is "button_press B X Y state=...", so
    // one more word is read to get Y. For "button_release 1 50 40 state=0x100" the result is "50
    // 40".
    std::istringstream in(line);
    std::string kind, a, b, c;
    in >> kind >> a >> b;
    if (kind != "motion") {
      in >> c;
      return b + " " + c;
    }
    return a + " " + b;
  }

  X11Desktop desktop;
  X11WindowSource source{desktop.display()};
  std::unique_ptr<vantrel_test::TestWindow> window;
  std::unique_ptr<InputInjector> injector;
};

// Fractional coordinates are truncated: 10.5, 20.7 gives 10 20, and 399.9, 299.9 gives the
// window's last pixel, 399 299.
TEST_F(X11Input, PointLandsAtTheWindowPositionPlusTheEventCoordinates) {
  EXPECT_EQ(run({MouseMove{0, 0}, MouseMove{10.5, 20.7}, MouseMove{399.9, 299.9}}),
            (std::vector<std::string>{"motion 0 0 state=0x0", "motion 10 20 state=0x0", "motion 399 299 state=0x0",
                                      "motion 397 297 state=0x0"}));
}

TEST_F(X11Input, ButtonsPressAndReleaseWhereTheyHappenAndMovesInBetweenDrag) {
  // An event's state is the mask from before the event. The press shows 0x0, while the drag and
  // the release show 0x100 for button 1 held.
  const std::vector<std::string> left_drag = {
      "motion 5 5 state=0x0",           "button_press 1 5 5 state=0x0",     "motion 50 40 state=0x100",
      "button_release 1 50 40 state=0x100", "motion 60 60 state=0x0",        "motion 397 297 state=0x0"};
  EXPECT_EQ(run({MouseDown{MouseButton::Left, 5, 5}, MouseMove{50, 40}, MouseUp{MouseButton::Left, 50, 40},
                 MouseMove{60, 60}}),
            left_drag);

  // Both buttons held: the move carries both; the injector treats it as a left drag.
  EXPECT_EQ(run({MouseDown{MouseButton::Right, 10, 10}, MouseDown{MouseButton::Left, 10, 10}, MouseMove{30, 30},
                 MouseUp{MouseButton::Left, 30, 30}, MouseUp{MouseButton::Right, 30, 30}}),
            (std::vector<std::string>{"motion 10 10 state=0x0", "button_press 3 10 10 state=0x0",
                                      "button_press 1 10 10 state=0x400", "motion 30 30 state=0x500",
                                      "button_release 1 30 30 state=0x500", "button_release 3 30 30 state=0x400",
                                      "motion 397 297 state=0x0"}));
  // The injector's own record of held buttons is cleared once both releases have gone through.
  EXPECT_FALSE(injector->left_button_down());
  EXPECT_FALSE(injector->right_button_down());

  EXPECT_EQ(run({MouseDown{MouseButton::Middle, 20, 20}, MouseMove{25, 25}, MouseUp{MouseButton::Middle, 25, 25}}),
            (std::vector<std::string>{"motion 20 20 state=0x0", "button_press 2 20 20 state=0x0",
                                      "motion 25 25 state=0x200", "button_release 2 25 25 state=0x200",
                                      "motion 397 297 state=0x0"}));

  // A release without a press reaches the server, which has nothing to release.
  EXPECT_EQ(run({MouseUp{MouseButton::Left, 70, 70}}),
            (std::vector<std::string>{"motion 70 70 state=0x0", "motion 397 297 state=0x0"}));
}

TEST_F(X11Input, ScrollIsWheelClicksAtThePoint) {
  struct Case {
    Scroll event;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      // dy 2.9: wheel delta -2, two clicks down.
      {{0, 2.9, 40, 40},
       {"motion 40 40 state=0x0", "button_press 5 40 40 state=0x0", "button_release 5 40 40 state=0x1000",
        "button_press 5 40 40 state=0x0", "button_release 5 40 40 state=0x1000", "motion 397 297 state=0x0"}},
      // dy -1.7: wheel delta 1, one click up.
      {{0, -1.7, 50, 50},
       {"motion 50 50 state=0x0", "button_press 4 50 50 state=0x0", "button_release 4 50 50 state=0x800",
        "motion 397 297 state=0x0"}},
      // dy -0.5: no click, but the pointer still moves there. dx plays no part.
      {{0, -0.5, 60, 60}, {"motion 60 60 state=0x0", "motion 397 297 state=0x0"}},
      {{7.5, 0, 70, 70}, {"motion 70 70 state=0x0", "motion 397 297 state=0x0"}},
  };
  // Each scroll runs as its own batch, so a case's wheel clicks cannot mix with the next case's
  // lines.
  for (const Case& c : cases) EXPECT_EQ(run({c.event}), c.lines) << "dy " << c.event.dy;
}

TEST_F(X11Input, KeysArriveWithTheirModifiersAddedAndTakenAway) {
  const Modifiers command_shift{.shift = true, .command = true};
  auto lines = run({KeyDown{0, command_shift}, KeyUp{0, command_shift}});
  std::vector<std::string> a_lines;
  for (const auto& l : lines) {
    if (l.starts_with("key_press a ") || l.starts_with("key_release a ")) a_lines.push_back(l);
  }
  // Shift (0x1) and Control (0x4, Command's key here) are down for the key and up again afterwards.
  EXPECT_EQ(a_lines, (std::vector<std::string>{"key_press a state=0x5", "key_release a state=0x5"}));
  // The closing move shows state 0x0, so the added Shift and Control were released before the
  // batch ended.
  EXPECT_EQ(lines.back(), "motion 397 297 state=0x0");

  // A modifier the client holds itself is neither pressed again nor let go.
  lines = run({KeyDown{56, {.shift = true}}, KeyDown{1, {.shift = true}}, KeyUp{1, {.shift = true}}, KeyUp{56, {}}});
  // Keycode 56 gives Shift_L and is held by the client, so the injector adds no Shift of its own
  // for 's'. Shift_L's own press shows 0x0 because state is the mask before the event.
  EXPECT_EQ(lines, (std::vector<std::string>{"key_press Shift_L state=0x0", "key_press s state=0x1",
                                             "key_release s state=0x1", "key_release Shift_L state=0x1",
                                             "motion 397 297 state=0x0"}));

  // Control and Alt.
  lines = run({KeyDown{8, {.control = true, .alt = true}}, KeyUp{8, {.control = true, .alt = true}}});
  // 0xc is Control (0x4) plus Mod1 (0x8). Only the press is looked for, because the order of the
  // modifier presses is not fixed.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "key_press c state=0xc"), lines.end()) << ::testing::PrintToString(lines);
}

TEST_F(X11Input, CommandIsControlAndSuperCombinationsAreTheDesktops) {
  // The Control that stands for Command is pressed and released around each key event separately.
  // The key down of 'c' and the key up of 'c' each get their own Control press and release.
  // Keycode 55 on its own gives a bare Control_L press and release.
  auto lines = run({KeyDown{8, {.command = true}}, KeyUp{8, {.command = true}}, KeyDown{55, {}}, KeyUp{55, {}}});
  EXPECT_EQ(lines, (std::vector<std::string>{"key_press Control_L state=0x0", "key_press c state=0x4",
                                             "key_release Control_L state=0x4", "key_press Control_L state=0x0",
                                             "key_release c state=0x4", "key_release Control_L state=0x4",
                                             "key_press Control_L state=0x0", "key_release Control_L state=0x4",
                                             "motion 397 297 state=0x0"}));
  // With Command as Super, Command and everything with it belongs to the desktop: nothing is posted.
  auto super = open_injector(CommandKey::Super);
  // Only the closing move, which needs no Command, still reaches the window through the Super
  // injector.
  lines = run({KeyDown{8, {.command = true}}, KeyUp{8, {.command = true}}, KeyDown{55, {}}, KeyUp{55, {}}}, super.get());
  EXPECT_EQ(lines, (std::vector<std::string>{"motion 397 297 state=0x0"}));
}

TEST_F(X11Input, MacKeyCodesGiveTheKeysOfAUsKeyboard) {
  // Keypad digits and the ISO section key have no unshifted key in the keymap: a spare keycode
  // is bound for them.
  const std::vector<std::pair<std::uint16_t, std::string>> keys = {
      {0, "a"},        {11, "b"},       {6, "z"},         {18, "1"},       {29, "0"},         {24, "equal"},
      {27, "minus"},   {33, "bracketleft"}, {39, "apostrophe"}, {42, "backslash"}, {43, "comma"}, {50, "grave"},
      {36, "Return"},  {48, "Tab"},     {49, "space"},    {51, "BackSpace"}, {53, "Escape"},   {117, "Delete"},
      {122, "F1"},     {111, "F12"},    {105, "F13"},     {123, "Left"},   {124, "Right"},    {125, "Down"},
      {126, "Up"},     {115, "Home"},   {119, "End"},     {116, "Prior"},  {121, "Next"},     {114, "Insert"},
      {82, "KP_0"},    {92, "KP_9"},    {65, "KP_Decimal"}, {76, "KP_Enter"}, {69, "KP_Add"}, {10, "section"},
      {56, "Shift_L"}, {59, "Control_L"}, {58, "Alt_L"},  {55, "Control_L"}, {54, "Control_R"}};
  std::vector<InputEvent> events;
  std::vector<std::string> expected;
  for (const auto& [code, name] : keys) {
    events.push_back(KeyDown{code, {}});
    events.push_back(KeyUp{code, {}});
    expected.push_back(name);
  }
  std::vector<std::string> pressed;
  for (const auto& line : run(events)) {
    // "key_press " is ten characters long, so the keysym name runs from index 10 to the next
    // space.
    if (line.starts_with("key_press ")) pressed.push_back(line.substr(10, line.find(' ', 10) - 10));
  }
  EXPECT_EQ(pressed, expected);

  // The injector cannot translate these two keycodes. Each direction fails with its own message
  // instead of being silently dropped.
  for (const std::uint16_t no_key : {63, 200}) {
    auto down = injector->inject(KeyDown{no_key, {}});
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(), "Failed to create key down event");
    auto up = injector->inject(KeyUp{no_key, {}});
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message(), "Failed to create key up event");
  }
}

TEST_F(X11Input, DisabledInjectorDropsEverything) {
  auto disabled = open_injector(CommandKey::Control, /*enable=*/false);
  const std::size_t from = window->event_count();
  for (const InputEvent& e : std::vector<InputEvent>{MouseMove{30, 30}, MouseDown{MouseButton::Left, 30, 30},
                                                     Scroll{0, -3, 30, 30}, KeyDown{0, {}}}) {
    // A disabled injector reports success for every event even though it posts nothing.
    EXPECT_TRUE(disabled->inject(e));
  }
  disabled->enable();
  ASSERT_TRUE(disabled->inject(MouseMove{kEndX, kEndY}));
  ASSERT_TRUE(window->wait_for_event(kEndLine, from));
  // The closing move is the first line logged, so the move, press, scroll and key all vanished.
  // The state 0x0 shows that no button was left down either.
  EXPECT_EQ(window->events(from).front(), "motion 397 297 state=0x0") << ::testing::PrintToString(window->events(from));
}

TEST_F(X11Input, WhatIsStillHeldIsReleasedWhenTheBackendGoesAway) {
  const std::size_t from = window->event_count();
  ASSERT_TRUE(injector->inject(KeyDown{56, {}}));
  ASSERT_TRUE(injector->inject(MouseDown{MouseButton::Left, 15, 15}));
  ASSERT_TRUE(injector->inject(MouseDown{MouseButton::Right, 15, 15}));
  // Destroying the injector releases what it holds. The three releases are awaited one at a time
  // because their order is not asserted.
  injector.reset();
  EXPECT_TRUE(window->wait_for_event("button_release 1 ", from));
  EXPECT_TRUE(window->wait_for_event("button_release 3 ", from));
  EXPECT_TRUE(window->wait_for_event("key_release Shift_L", from));

  // Nothing stays down for the next user.
  auto next = open_injector(CommandKey::Control);
  // An empty batch leaves only the closing move. State 0x0 there shows that no button or modifier
  // carried over to the new injector.
  EXPECT_EQ(run({}, next.get()), std::vector<std::string>{"motion 397 297 state=0x0"});
}

}  // namespace

namespace {

TEST(X11InputConnection, PostsAgainOnceTheDisplayIsBack) {
  // The display number is derived from the process id and falls between 600 and 5599, so test
  // processes running at once are likely to use different displays. The same number is used again
  // below to bring the display back.
  const int number = 600 + static_cast<int>(getpid() % 5000);
  // The server is held in a unique_ptr so the test can shut it down with reset while the backend
  // stays open.
  auto desktop = std::make_unique<X11Desktop>(X11Desktop::Options{.window_manager = false, .display_number = number});
  const std::string display = desktop->display();
  auto backend = open_input({.display = display});
  ASSERT_TRUE(backend) << backend.error().message();
  // The backend is called directly, without an injector, so the coordinates are screen coordinates
  // with no window origin added.
  ASSERT_TRUE((*backend)->pointer_motion(vantrel_host::platform::PointerMotion::Move, 5, 5));
  desktop.reset();

  auto lost = (*backend)->pointer_motion(vantrel_host::platform::PointerMotion::Move, 6, 6);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "Failed to create mouse move event");
  // The first cause names the lost display in double quotes.
  EXPECT_NE(lost.error().causes().at(0).find("\"" + display + "\""), std::string::npos) << lost.error().causes()[0];

  // A new server comes up under the same display number. The backend is not reopened and must
  // reconnect to it on its own.
  X11Desktop again({.window_manager = false, .display_number = number});
  TestWindowOptions options;
  options.x = 100;
  options.y = 100;
  auto window = again.open_window(options);
  const std::size_t from = window->event_count();
  // The move is retried until one succeeds, because the backend may need several tries before it
  // connects again.
  EXPECT_TRUE(vantrel_test::eventually([&] {
    return static_cast<bool>((*backend)->pointer_motion(vantrel_host::platform::PointerMotion::Move, 130, 140));
  }));
  // Without a window manager the window sits exactly at (100, 100), so the screen point (130, 140)
  // arrives as 30 40.
  EXPECT_TRUE(window->wait_for_event("motion 30 40 ", from));
}

}  // namespace
