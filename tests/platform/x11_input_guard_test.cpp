// Remote input reaches the input window and its own windows only, on a real desktop: a window
// of another application covers part of the input window or holds the keyboard focus, and each
// window's own event log shows what reached it. The server's pointer and keyboard state shows
// that nothing the injector pressed stays down.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>

#include "input/input_injector.hpp"
#include "platform/x11/x11_backend.hpp"
#include "platform/x11/xcb_connection.hpp"
#include "vantrel/core/log_capture.hpp"
#include "x11_desktop.hpp"

namespace {

using vantrel_host::input::InputInjector;
using vantrel_host::platform::x11::open_input;
using vantrel_host::platform::x11::X11WindowSource;
using vantrel_host::platform::x11::XcbConnection;
using vantrel_test::TestWindow;
using vantrel_test::app_window;
using vantrel_test::X11Desktop;
namespace types = vantrel_shared::types;
using types::InputEvent;
using types::KeyDown;
using types::KeyUp;
using types::MouseButton;
using types::MouseDown;
using types::MouseMove;
using types::MouseUp;
using types::Scroll;

struct Point {
  double x, y;
};

// The input lines (pointer, buttons, keys) of a window's log from line `from` on, after the
// window has logged everything the server sent it so far.
std::vector<std::string> input_lines(TestWindow& window, std::size_t from) {
  window.command("sync");
  std::vector<std::string> lines;
  for (const auto& line : window.events(from)) {
    if (line.starts_with("motion") || line.starts_with("button") || line.starts_with("key") ||
        line.starts_with("popup ")) {
      lines.push_back(line);
    }
  }
  return lines;
}

// What the server holds down: "buttons 0x100 keys 50" (button masks as in an event's state,
// keycodes in decimal), "nothing" when nothing is.
std::string held_input(const std::string& display) {
  auto connection = XcbConnection::open(display);
  if (!connection) return connection.error().message();
  XcbConnection& c = **connection;
  const auto pointer_cookie = xcb_query_pointer(c.get(), c.root());
  const auto keymap_cookie = xcb_query_keymap(c.get());
  auto pointer = c.wait<xcb_query_pointer_reply_t>(pointer_cookie.sequence);
  auto keymap = c.wait<xcb_query_keymap_reply_t>(keymap_cookie.sequence);
  if (!pointer || !keymap) return "the server did not answer";
  std::vector<std::string> held;
  if (const unsigned buttons = (*pointer)->mask & 0x1f00u; buttons != 0)
    held.push_back(fmt::format("buttons {:#x}", buttons));
  std::vector<int> keys;
  for (int code = 0; code < 256; ++code) {
    if (((*keymap)->keys[code / 8] >> (code % 8)) & 1) keys.push_back(code);
  }
  if (!keys.empty()) held.push_back(fmt::format("keys {}", fmt::join(keys, " ")));
  return held.empty() ? "nothing" : fmt::format("{}", fmt::join(held, " "));
}

class X11InputGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    input = desktop.open_window(app_window("Mixer", "Daw", 0, 200, 150, 400, 300));
    // A window of a blocked application over the lower right part of the input window, on top
    // and focused.
    blocked = desktop.open_window(app_window("Terminal", "XTerm", 0, 450, 300, 300, 250));
    blocked->command("focus");
    ASSERT_TRUE(blocked->wait_for_event("focus_in"));

    origin = position_of(input->id());
    const Point b = position_of(blocked->id());
    covered = {b.x - origin.x + 20, b.y - origin.y + 20};
    beside = {b.x - origin.x + 250, b.y - origin.y + 20};  // on the blocked window, right of the input window
    ASSERT_LT(covered.x, 400);
    ASSERT_LT(covered.y, 300);
    ASSERT_GT(beside.x, 400);
    injector = make_injector();
  }

  Point position_of(std::uint64_t window) {
    auto p = source.get_window_position(window);
    EXPECT_TRUE(p) << p.error().message();
    return p ? Point{p->x, p->y} : Point{0, 0};
  }

  std::unique_ptr<InputInjector> make_injector() {
    auto backend = open_input({.display = desktop.display()});
    EXPECT_TRUE(backend) << backend.error().message();
    if (!backend) return nullptr;
    auto made = std::make_unique<InputInjector>(std::move(backend).value());
    made->set_window_origin(origin.x, origin.y);
    made->set_input_window(input->id());
    made->enable();
    return made;
  }

  void inject(const std::vector<InputEvent>& events) {
    for (const auto& e : events) {
      auto injected = injector->inject(e);
      EXPECT_TRUE(injected) << injected.error().message();
    }
  }

  static std::vector<InputEvent> click(MouseButton button, Point p) {
    return {MouseDown{button, p.x, p.y}, MouseUp{button, p.x, p.y}};
  }

  std::string blocked_description() const {
    return fmt::format(R"(window {} (title "Terminal", class "XTerm"))", blocked->id());
  }

  bool nothing_held() const {
    return vantrel_test::eventually([&] { return held_input(desktop.display()) == "nothing"; });
  }

  X11Desktop desktop;
  X11WindowSource source{desktop.display()};
  std::unique_ptr<TestWindow> input;
  std::unique_ptr<TestWindow> blocked;
  Point origin{0, 0};
  Point covered{0, 0};
  Point beside{0, 0};
  const Point uncovered{10, 10};
  std::unique_ptr<InputInjector> injector;
};

TEST_F(X11InputGuard, PointerEventsReachTheInputWindowOnlyWhereNoOtherWindowCoversIt) {
  vantrel::log::ScopedCapture logs;
  const std::size_t input_from = input->event_count(), blocked_from = blocked->event_count();
  // On the covered part, and on the input window's own title bar (the window manager's frame):
  // nothing reaches anybody.
  const Point title_bar{100, -8};
  for (const Point p : {covered, title_bar}) {
    std::vector<InputEvent> events = {MouseMove{p.x, p.y}, Scroll{0, -2, p.x, p.y}};
    for (const MouseButton b : {MouseButton::Left, MouseButton::Right, MouseButton::Middle}) {
      for (const auto& e : click(b, p)) events.push_back(e);
    }
    inject(events);
  }
  inject({MouseMove{uncovered.x, uncovered.y}});
  inject(click(MouseButton::Left, uncovered));
  inject({Scroll{0, -1, uncovered.x, uncovered.y}});
  ASSERT_TRUE(input->wait_for_event("button_release 4 10 10 ", input_from));

  // The first thing to reach the input window is the move to the uncovered part. (A button
  // event moves the pointer to its point first, which the server reports while a button is down.)
  auto lines = input_lines(*input, input_from);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "motion 10 10 state=0x0");
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("motion"); });
  EXPECT_EQ(lines, (std::vector<std::string>{"button_press 1 10 10 state=0x0", "button_release 1 10 10 state=0x100",
                                             "button_press 4 10 10 state=0x0", "button_release 4 10 10 state=0x800"}));
  EXPECT_EQ(input_lines(*blocked, blocked_from), std::vector<std::string>{});

  const auto logged = logs.sink().lines_of("vantrel_host::input");
  const auto count = [&](const std::string& text) {
    return std::count_if(logged.begin(), logged.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count(fmt::format("it would reach {}, not the input window {}", blocked_description(), input->id())), 8)
      << ::testing::PrintToString(logged);
  EXPECT_EQ(count("DEBUG Dropped "), 16);
  EXPECT_EQ(count(fmt::format("DEBUG Dropped mouse move event at ({}, {}): it would reach {}", origin.x + covered.x,
                              origin.y + covered.y, blocked_description())),
            1);
  EXPECT_EQ(held_input(desktop.display()), "nothing");
}

TEST_F(X11InputGuard, KeysArriveOnlyWhileTheInputWindowHasTheFocusAndAClickOnItGivesItTheFocus) {
  vantrel::log::ScopedCapture logs;
  const std::size_t input_from = input->event_count(), blocked_from = blocked->event_count();
  inject({KeyDown{0, {}}, KeyUp{0, {}}});  // 'a' while the terminal has the focus
  EXPECT_TRUE(
      logs.contains(fmt::format("Dropped key down event: the keyboard focus is on {}, not on the input window {}",
                                blocked_description(), input->id())))
      << ::testing::PrintToString(logs.lines());

  // A click on the input window focuses it, as a local click would; keys follow.
  inject(click(MouseButton::Left, uncovered));
  ASSERT_TRUE(input->wait_for_event("focus_in", input_from));
  inject({KeyDown{1, {}}, KeyUp{1, {}}});  // 's'
  ASSERT_TRUE(input->wait_for_event("key_release s ", input_from));

  // The local user focuses the terminal again: keys stop.
  blocked->command("focus");
  inject({KeyDown{2, {}}, KeyUp{2, {}}});  // 'd'
  EXPECT_EQ(logs.sink().count("Dropped key up event: the keyboard focus is on " + blocked_description()), 2u);

  std::vector<std::string> input_keys;
  for (const auto& line : input_lines(*input, input_from)) {
    if (line.starts_with("key")) input_keys.push_back(line);
  }
  EXPECT_EQ(input_keys, (std::vector<std::string>{"key_press s state=0x0", "key_release s state=0x0"}));
  EXPECT_EQ(input_lines(*blocked, blocked_from), std::vector<std::string>{});
  EXPECT_TRUE(nothing_held()) << held_input(desktop.display());
}

TEST_F(X11InputGuard, NothingThatWasPressedStaysDown) {
  input->command("focus");
  ASSERT_TRUE(input->wait_for_event("focus_in"));
  std::size_t input_from = input->event_count();
  const std::size_t blocked_from = blocked->event_count();

  // A drag that leaves the input window: the moves outside are dropped, and the release that
  // lands on the other window lets the button go where the pointer stayed.
  inject({MouseDown{MouseButton::Left, uncovered.x, uncovered.y}, MouseMove{beside.x, beside.y},
          MouseUp{MouseButton::Left, beside.x, beside.y}});
  ASSERT_TRUE(input->wait_for_event("button_release 1 10 10 state=0x100", input_from));
  EXPECT_FALSE(injector->left_button_down());
  EXPECT_TRUE(nothing_held()) << held_input(desktop.display());

  // Keys held when the focus moves to another window are let go with the next key event, which
  // is dropped.
  inject({KeyDown{56, {}}});  // Shift
  ASSERT_TRUE(input->wait_for_event("key_press Shift_L", input_from));
  EXPECT_NE(held_input(desktop.display()), "nothing");
  blocked->command("focus");
  inject({KeyDown{0, {}}});
  EXPECT_TRUE(nothing_held()) << held_input(desktop.display());
  // The blocked window saw only the release of a key it never saw pressed.
  for (const auto& line : input_lines(*blocked, blocked_from))
    EXPECT_TRUE(line.starts_with("key_release Shift_L")) << line;

  // A client leaves while holding a key and a button.
  inject(click(MouseButton::Left, uncovered));
  ASSERT_TRUE(input->wait_for_event("focus_in", input_from));
  input_from = input->event_count();
  inject({KeyDown{59, {}}, MouseDown{MouseButton::Right, uncovered.x, uncovered.y}});  // Control, right button
  ASSERT_TRUE(input->wait_for_event("button_press 3 ", input_from));
  EXPECT_TRUE(vantrel_test::eventually([&] {
    return held_input(desktop.display()).starts_with("buttons 0x400 keys ");
  })) << held_input(desktop.display());
  injector->release_held_input();
  EXPECT_TRUE(nothing_held()) << held_input(desktop.display());
  EXPECT_TRUE(input->wait_for_event("button_release 3 ", input_from));
  EXPECT_TRUE(input->wait_for_event("key_release Control_L", input_from));
  EXPECT_FALSE(injector->right_button_down());

  // The session ends while a key and a button are held.
  inject({KeyDown{56, {}}, MouseDown{MouseButton::Left, uncovered.x, uncovered.y}});
  EXPECT_TRUE(vantrel_test::eventually([&] {
    return held_input(desktop.display()).starts_with("buttons 0x100 keys ");
  })) << held_input(desktop.display());
  injector.reset();
  EXPECT_TRUE(nothing_held()) << held_input(desktop.display());
}

TEST_F(X11InputGuard, TheInputWindowsOwnDialogsAndMenusGetClicksOtherPopupsDoNot) {
  struct Case {
    std::string name;
    bool reaches;
    std::function<std::unique_ptr<TestWindow>()> open;  // nothing: the input window's own popup
  };
  const auto screen_x = static_cast<int>(origin.x), screen_y = static_cast<int>(origin.y);
  const std::vector<Case> cases = {
      {"a dialog of the input window (another process)", true,
       [&] {
         auto o = app_window("Plug-in", "Plugin", 0, screen_x + 20, screen_y + 20, 120, 100);
         o.transient_for = input->id();
         return desktop.open_window(o);
       }},
      {"a menu of the input window's own client", true, nullptr},
      {"a popup of another application", false,
       [&] {
         auto o = app_window("Tooltip", "XTerm", 0, screen_x + 20, screen_y + 170, 120, 100);
         o.override_redirect = true;
         return desktop.open_window(o);
       }},
  };
  const Point popup{origin.x + 160, origin.y + 20};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestWindow> own;
    if (c.open) {
      own = c.open();
    } else {
      input->command(fmt::format("popup {} {} 80 80", popup.x, popup.y));
    }
    TestWindow& receiver = own ? *own : *input;
    const Point corner = own ? position_of(own->id()) : popup;
    const std::size_t from = receiver.event_count(), input_from = input->event_count();
    vantrel::log::ScopedCapture logs;
    inject(click(MouseButton::Left, {corner.x - origin.x + 30, corner.y - origin.y + 30}));
    const std::string prefix = own ? "" : "popup ";
    // The release is the last line a delivered click writes: wait for it before reading.
    if (c.reaches) {
      EXPECT_TRUE(receiver.wait_for_event(prefix + "button_release 1 ", from));
    }
    auto lines = input_lines(receiver, from);
    std::erase_if(lines, [](const std::string& l) { return l.find("motion") != std::string::npos; });
    if (c.reaches) {
      ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
      EXPECT_TRUE(lines[0].starts_with(prefix + "button_press 1 30 30 ")) << lines[0];
      EXPECT_TRUE(lines[1].starts_with(prefix + "button_release 1 30 30 ")) << lines[1];
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{});
      EXPECT_EQ(input_lines(*input, input_from), std::vector<std::string>{});
      EXPECT_TRUE(logs.contains(fmt::format(R"(it would reach window {} (title "Tooltip", class "XTerm"))", own->id())))
          << ::testing::PrintToString(logs.lines());
    }
  }
}

TEST(X11InputGuardWithoutWindowManager, TheTopLevelWindowAtThePointDecides) {
  X11Desktop desktop({.window_manager = false});
  auto input = desktop.open_window(app_window("Mixer", "Daw", 0, 100, 100, 400, 300));
  auto blocked = desktop.open_window(app_window("Terminal", "XTerm", 0, 350, 250, 300, 250));
  auto backend = open_input({.display = desktop.display()});
  ASSERT_TRUE(backend) << backend.error().message();
  InputInjector injector(std::move(backend).value());
  injector.set_window_origin(100, 100);
  injector.set_input_window(input->id());
  injector.enable();
  const std::size_t input_from = input->event_count(), blocked_from = blocked->event_count();

  // Covered (the terminal was mapped last, so it is on top), then uncovered; then a key, which
  // the click's focus lets through.
  for (const InputEvent& e : std::vector<InputEvent>{
           MouseDown{MouseButton::Left, 300, 200}, MouseUp{MouseButton::Left, 300, 200}, KeyDown{0, {}}, KeyUp{0, {}},
           MouseDown{MouseButton::Left, 10, 10}, MouseUp{MouseButton::Left, 10, 10}, KeyDown{1, {}}, KeyUp{1, {}}}) {
    EXPECT_TRUE(injector.inject(e));
  }
  ASSERT_TRUE(input->wait_for_event("key_release s ", input_from));
  std::vector<std::string> lines = input_lines(*input, input_from);
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("motion"); });
  EXPECT_EQ(lines, (std::vector<std::string>{"button_press 1 10 10 state=0x0", "button_release 1 10 10 state=0x100",
                                             "key_press s state=0x0", "key_release s state=0x0"}));
  EXPECT_EQ(input_lines(*blocked, blocked_from), std::vector<std::string>{});
}

}  // namespace
