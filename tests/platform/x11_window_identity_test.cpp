// A listed window's id names that window and no other, on a real desktop: when its program quits
// and another program's window gets the same X id (the server hands a new client the lowest free
// id range), the old id is neither captured, located nor injected into again; the new window is
// listed under a new id. Input follows the input window when it moves, and never posts the
// desktop's own shortcuts (the window manager's bindings, Super, media keys).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "input/input_injector.hpp"
#include "platform/window_identity.hpp"
#include "platform/x11/desktop_shortcuts.hpp"
#include "platform/x11/x11_backend.hpp"
#include "platform/x11/xcb_connection.hpp"
#include "vantrel/core/log_capture.hpp"
#include "x11_desktop.hpp"

namespace {

using vantrel_host::input::InputInjector;
using vantrel_host::platform::window_number;
using vantrel_host::platform::WindowInfo;
using vantrel_host::platform::x11::CommandKey;
using vantrel_host::platform::x11::HeldModifiers;
using vantrel_host::platform::x11::is_desktop_shortcut;
using vantrel_host::platform::x11::open_input;
using vantrel_host::platform::x11::X11WindowSource;
using vantrel_host::platform::x11::XcbConnection;
using vantrel_test::app_window;
using vantrel_test::TestWindow;
using vantrel_test::X11Desktop;
namespace types = vantrel_shared::types;
using types::KeyDown;
using types::KeyUp;
using types::Modifiers;
using types::MouseButton;
using types::MouseDown;
using types::MouseUp;

// Asks the source for a fresh window list and returns the first entry whose title matches exactly.
// A failed enumeration and a missing title both come back as nullopt, so callers can't tell the
// two apart. With duplicate titles, the one listed first (frontmost) wins.
std::optional<WindowInfo> listed(X11WindowSource& source, const std::string& title) {
  auto windows = source.enumerate_windows();
  if (!windows) return std::nullopt;
  for (const auto& w : *windows) {
    if (w.title == title) return w;
  }
  return std::nullopt;
}

// Sends the window its sync command before reading its event log. It then keeps only the lines
// from index `from` on that start with "button" or "key", so focus, map and other events never
// count as input that reached the window.
std::vector<std::string> input_lines(TestWindow& window, std::size_t from = 0) {
  window.command("sync");
  std::vector<std::string> lines;
  for (const auto& line : window.events(from)) {
    if (line.starts_with("button") || line.starts_with("key")) lines.push_back(line);
  }
  return lines;
}

// A shared window's program quits and a blocked program's window takes its X id.
class X11WindowIdReuse : public ::testing::Test {
 protected:
  // Sets up the reuse: the shared window is listed, its program is killed, and a second program's
  // window is opened in the hope that the server hands it the freed X id. Each test here depends
  // on that reuse, so the fixture skips rather than fails when it doesn't happen.
  void SetUp() override {
    shared = desktop.open_window(app_window("Mixer", "Daw", 0, 100, 100, 400, 300));
    auto listed_shared = listed(*source, "Mixer");
    ASSERT_TRUE(listed_shared);
    shared_id = listed_shared->window_id;
    // A window whose X number has not been listed before gets its raw X id as its listed id. Later
    // ids are compared against this one.
    ASSERT_EQ(shared_id, shared->id()) << "a window's first id is its X id";
    shared->kill();
    blocked = desktop.open_window(app_window("Terminal", "XTerm", 1, 100, 100, 400, 300));
    if (blocked->id() != shared_id) GTEST_SKIP() << "the X server gave the new window another id";
  }

  X11Desktop desktop;
  // Held by shared_ptr because InputInjector takes a share of the same source to look up the input
  // window.
  std::shared_ptr<X11WindowSource> source = std::make_shared<X11WindowSource>(desktop.display());
  std::unique_ptr<TestWindow> shared;
  std::unique_ptr<TestWindow> blocked;
  std::uint64_t shared_id = 0;
};

TEST_F(X11WindowIdReuse, TheOldIdIsNeitherCapturedNorLocatedAndTheNewWindowGetsANewId) {
  // The old id names a window that has quit, so capture fails with exactly one cause naming it as
  // gone, even though its X number is now alive.
  auto image = source->capture_window(shared_id);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().causes(), std::vector<std::string>{fmt::format("Window {} is gone", shared_id)});
  EXPECT_FALSE(source->get_window_position(shared_id));
  // is_current succeeds as a query and answers false; it is not an error.
  auto current = source->is_current(shared_id);
  ASSERT_TRUE(current);
  EXPECT_FALSE(*current);

  auto terminal = listed(*source, "Terminal");
  ASSERT_TRUE(terminal);
  EXPECT_NE(terminal->window_id, shared_id);
  // Both ids carry the same X window number but differ as ids, so window_id holds more than the X
  // number and the new window can't be mistaken for the old one.
  EXPECT_EQ(window_number(terminal->window_id), window_number(shared_id));
  EXPECT_EQ(terminal->app_name, "XTerm");
  EXPECT_TRUE(source->capture_window(terminal->window_id));
  // Listing the new window must not bring the old id back to life.
  EXPECT_FALSE(source->capture_window(shared_id)) << "still not, now that the number is listed again";
}

TEST_F(X11WindowIdReuse, InputForTheOldIdReachesNothingAndIsReportedOnce) {
  auto backend = open_input({.display = desktop.display()});
  ASSERT_TRUE(backend) << backend.error().message();
  InputInjector injector(std::move(backend).value(), source);
  // The input window is the old id, whose X number now belongs to the blocked Terminal window.
  injector.set_input_window(shared_id);
  injector.enable();
  // Focusing the blocked window means any key that were posted would land there and show up in its
  // event log.
  blocked->command("focus");
  ASSERT_TRUE(blocked->wait_for_event("focus_in"));

  vantrel::log::ScopedCapture logs;
  const std::size_t from = blocked->event_count();
  // Three rounds of key down/up for two keys and a left click give 18 events; repeating them
  // checks that the report is not repeated.
  for (int i = 0; i < 3; ++i) {
    for (const auto& e : std::vector<types::InputEvent>{KeyDown{0x00, {}}, KeyUp{0x00, {}}, KeyDown{0x24, {}},
                                                         KeyUp{0x24, {}}, MouseDown{MouseButton::Left, 20, 20},
                                                         MouseUp{MouseButton::Left, 20, 20}}) {
      // inject reports success even when the event is dropped for a missing window; the drop shows
      // up in the log instead.
      EXPECT_TRUE(injector.inject(e));
    }
  }
  // Nothing at all reached the window that took over the X number.
  EXPECT_EQ(input_lines(*blocked, from), std::vector<std::string>{});
  const auto lines = logs.sink().lines_of("vantrel_host::input");
  // Exactly one "no longer there" line across all 18 events: the loss is reported once, not per
  // event.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) {
                            return l.find(fmt::format("Input window {} is no longer there", shared_id)) !=
                                   std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(lines);
}

TEST(X11WindowChanges, AreReportedAsTheyHappen) {
  X11Desktop desktop;
  X11WindowSource source(desktop.display());
  std::atomic<int> reports{0};
  // The callback runs on whatever thread the source reports from, so it only bumps an atomic
  // counter.
  source.watch_changes([&] { ++reports; });
  ASSERT_TRUE(source.enumerate_windows());
  // Polls until the count stays the same over a 400 ms gap and returns that count. This gives a
  // quiet baseline, so startup reports are not mistaken for the change under test.
  const auto settled = [&] {
    int last = -1;
    while (last != reports.load()) {
      last = reports.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    return last;
  };
  const int before = settled();

  auto window = desktop.open_window(app_window("Mixer", "Daw", 0, 100, 100));
  EXPECT_TRUE(vantrel_test::eventually([&] { return reports.load() > before; })) << "a new window";
  ASSERT_TRUE(listed(source, "Mixer"));
  // Settling again after the window is listed keeps the report for its map from being counted as
  // the report for its removal.
  const int listed_count = settled();
  window->kill();
  EXPECT_TRUE(vantrel_test::eventually([&] { return reports.load() > listed_count; })) << "a window that went away";
  // Clears the callback before `reports` is destroyed. `reports` is declared after `source`, so it
  // goes out of scope first, and a late report would otherwise touch a dead counter.
  source.watch_changes(nullptr);
}

class X11RemoteKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two windows sit at different positions. Both belong to the same "Daw" class, so only the
    // id tells them apart.
    input = desktop.open_window(app_window("Mixer", "Daw", 0, 200, 150, 400, 300));
    other = desktop.open_window(app_window("Editor", "Daw", 1, 700, 150, 300, 200));
    auto id = listed(*source, "Mixer");
    ASSERT_TRUE(id);
    // The id comes from the listing, not from the X id, because that is the form the injector is
    // given.
    input_id = id->window_id;
  }

  // Opens an input backend with the given mapping of the Command key. It binds the backend to the
  // Mixer window through the shared source and enables it, so each test only has to inject.
  std::unique_ptr<InputInjector> injector_with(CommandKey command) {
    auto backend = open_input({.display = desktop.display(), .command_key = command});
    EXPECT_TRUE(backend) << backend.error().message();
    auto made = std::make_unique<InputInjector>(std::move(backend).value(), source);
    made->set_input_window(input_id);
    made->enable();
    return made;
  }

  // What the desktop shows: the current desktop, whether it shows the desktop, the active window
  // and which of the two windows are mapped.
  std::string desktop_state() {
    const auto property = [&](const char* name) {
      // Raw xprop output for one root property. Any difference in the text, including the value,
      // changes the state string.
      auto r = desktop.run_tool({"xprop", "-root", name});
      return r.out;
    };
    const auto map_state = [&](std::uint64_t id) {
      auto r = desktop.run_tool({"xwininfo", "-id", fmt::format("{:#x}", id)});
      // xwininfo prints no "Map State:" line for a window it can't find, so that case becomes
      // "gone" and still differs from a mapped state.
      const auto at = r.out.find("Map State:");
      return at == std::string::npos ? std::string("gone") : r.out.substr(at, r.out.find('\n', at) - at);
    };
    return property("_NET_CURRENT_DESKTOP") + property("_NET_SHOWING_DESKTOP") + property("_NET_ACTIVE_WINDOW") +
           map_state(input->id()) + " / " + map_state(other->id());
  }

  X11Desktop desktop;
  std::shared_ptr<X11WindowSource> source = std::make_shared<X11WindowSource>(desktop.display());
  std::unique_ptr<TestWindow> input;
  std::unique_ptr<TestWindow> other;
  std::uint64_t input_id = 0;
};

TEST_F(X11RemoteKeys, TheDesktopsShortcutsAreNeverPostedAndTheApplicationsAre) {
  struct Case {
    const char* what;
    std::uint16_t key;
    Modifiers modifiers;
  };
  const Modifiers command{.command = true}, control_alt{.control = true, .alt = true}, alt{.alt = true};
  const Modifiers shift_alt{.shift = true, .alt = true};
  // Each case is a key and its modifiers that the desktop would act on, described by its label.
  // None of them may change the desktop state or reach the window as a key.
  const std::vector<Case> desktop_keys = {
      {"Command+D as Super+D: show the desktop", 0x02, command},
      {"Command alone as Super", 0x37, {}},
      {"Control+Alt+Right: next desktop", 0x7C, control_alt},
      {"Control+Alt+Left: previous desktop", 0x7B, control_alt},
      {"Control+Alt+F2: a virtual terminal", 0x78, control_alt},
      {"Shift+Alt+Right: send the window to the next desktop", 0x7C, shift_alt},
      {"Alt+F4: close the window", 0x76, alt},
      {"Alt+Tab: the next window", 0x30, alt},
      {"Alt+Escape: lower the window", 0x35, alt},
      {"Alt+Space: the window menu", 0x31, alt},
      {"Volume up", 0x48, {}},
      {"Mute", 0x4A, {}},
  };
  auto super_injector = injector_with(CommandKey::Super);
  // The input window has focus, so any posted key would land in it, and a shortcut acting on "the
  // window" would act on it.
  input->command("focus");
  ASSERT_TRUE(input->wait_for_event("focus_in"));
  // Let the window manager settle on the focus change before the state is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Taken once, after focus has settled. Every case below compares against this same snapshot.
  const std::string before = desktop_state();
  const std::size_t from = input->event_count();
  for (const Case& c : desktop_keys) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(super_injector->inject(KeyDown{c.key, c.modifiers}));
    EXPECT_TRUE(super_injector->inject(KeyUp{c.key, c.modifiers}));
    // Gives the window manager time to act on a key that slipped through before the state is
    // compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(desktop_state(), before);
  }
  super_injector.reset();
  for (const auto& line : input_lines(*input, from)) {
    // Modifier keys reach the window on their own (they do nothing there); no other key may.
    EXPECT_TRUE(line.starts_with("key_press Alt_L") || line.starts_with("key_release Alt_L") ||
                line.starts_with("key_press Control_L") || line.starts_with("key_release Control_L") ||
                line.starts_with("key_press Shift_L") || line.starts_with("key_release Shift_L"))
        << line;
  }

  // With Command as Control (the default), a Mac user's Command+S saves, as Control+S does here.
  auto injector = injector_with(CommandKey::Control);
  // The event count is taken before the keys, so the wait below looks only at events after it.
  const std::size_t saved_from = input->event_count();
  EXPECT_TRUE(injector->inject(KeyDown{0x01, command}));
  EXPECT_TRUE(injector->inject(KeyUp{0x01, command}));
  // state=0x4 is X's Control mask: Command+S arrives as Control+S.
  EXPECT_TRUE(input->wait_for_event("key_press s state=0x4", saved_from));
  // The application's shortcut reached the window without changing the desktop.
  EXPECT_EQ(desktop_state(), before);
}

TEST_F(X11RemoteKeys, AKeyGrabbedByAnotherClientIsNotPosted) {
  // A binding the user added to their desktop: Control+Shift+F9, grabbed on the root window.
  auto grabber = XcbConnection::open(desktop.display());
  ASSERT_TRUE(grabber);
  auto backend = open_input({.display = desktop.display()});
  ASSERT_TRUE(backend);
  const Modifiers control_shift{.shift = true, .control = true};
  // Before any client grabs the key, Control+Shift on this key is not a desktop shortcut. The same
  // key and modifiers are checked again after the grab.
  EXPECT_FALSE((*backend)->desktop_shortcut(0x65, vantrel_host::input::modifier_flags(control_shift)));

  // F9's keycode, from the server's keyboard mapping.
  const xcb_setup_t* setup = xcb_get_setup((*grabber)->get());
  // Number of keycodes from min to max inclusive; for example, 8 to 255 gives 248, which still
  // fits in the protocol's 8-bit count field.
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  const auto cookie = xcb_get_keyboard_mapping((*grabber)->get(), setup->min_keycode, count);
  auto mapping = (*grabber)->wait<xcb_get_keyboard_mapping_reply_t>(cookie.sequence);
  ASSERT_TRUE(mapping);
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping->get());
  std::optional<int> f9;
  for (int i = 0; i < count; ++i) {
    // The keysyms come as one flat array with keysyms_per_keycode entries per keycode. Only each
    // keycode's first, unshifted keysym is compared, and its keycode is min_keycode plus the
    // index.
    if (keysyms[i * (*mapping)->keysyms_per_keycode] == XK_F9) f9 = setup->min_keycode + i;
  }
  ASSERT_TRUE(f9);
  // Grabs on the root for exactly Control+Shift, the way a user's desktop binding would be
  // grabbed, with asynchronous pointer and keyboard modes.
  xcb_grab_key((*grabber)->get(), 1, (*grabber)->root(), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT,
               static_cast<xcb_keycode_t>(*f9), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  (*grabber)->flush();
  // GetInputFocus is a round trip: once its reply arrives, the server has processed the grab sent
  // before it.
  const auto sync = xcb_get_input_focus((*grabber)->get());
  ASSERT_TRUE((*grabber)->wait<xcb_get_input_focus_reply_t>(sync.sequence));

  // A backend opened after the grab reports Control+Shift on the key as a shortcut. With Control
  // alone it does not, because the grab is for that exact modifier set.
  auto fresh = open_input({.display = desktop.display()});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->desktop_shortcut(0x65, vantrel_host::input::modifier_flags(control_shift)));
  EXPECT_FALSE((*fresh)->desktop_shortcut(0x65, vantrel_host::input::modifier_flags(Modifiers{.control = true})));
}

TEST_F(X11RemoteKeys, InputLandsWhereTheInputWindowIsNowAfterItMoved) {
  auto injector = injector_with(CommandKey::Control);
  // The window moves itself. The poll accepts x of 550 or more, since the listed position need not
  // be exactly 600.
  input->command("move 600 500");
  ASSERT_TRUE(vantrel_test::eventually([&] {
    auto p = source->get_window_position(input_id);
    return p && p->x >= 550;
  }));
  const std::size_t from = input->event_count();
  EXPECT_TRUE(injector->inject(MouseDown{MouseButton::Left, 10, 10}));
  EXPECT_TRUE(injector->inject(MouseUp{MouseButton::Left, 10, 10}));
  // The trailing space in the pattern keeps coordinates such as "10 100" from matching "10 10".
  EXPECT_TRUE(input->wait_for_event("button_press 1 10 10 ", from)) << ::testing::PrintToString(input->events(from));
}

TEST(X11DesktopShortcuts, Table) {
  struct Case {
    std::uint32_t keysym;
    HeldModifiers modifiers;
    bool desktop;
  };
  const HeldModifiers none{}, shift{.shift = true}, control{.control = true}, alt{.alt = true},
      control_alt{.control = true, .alt = true}, shift_alt{.shift = true, .alt = true}, super{.super = true},
      control_shift{.shift = true, .control = true};
  // The first group must be treated as the desktop's; the second group are combinations
  // applications use and must pass through.
  const std::vector<Case> cases = {
      {XK_d, super, true},        {XK_Super_L, none, true},   {XK_e, super, true},
      {XK_Right, control_alt, true}, {XK_F1, control_alt, true}, {XK_Delete, control_alt, true},
      {XK_t, control_alt, true},  {XK_F4, alt, true},         {XK_F2, alt, true},
      {XK_Tab, alt, true},        {XK_Escape, alt, true},     {XK_Left, shift_alt, true},
      {XK_Print, none, true},     {XK_Print, shift, true},    {XF86XK_AudioRaiseVolume, none, true},
      {XF86XK_PowerOff, none, true}, {XF86XK_Switch_VT_1, none, true}, {XK_Escape, control, true},
      // What applications use.
      {XK_s, control, false},     {XK_z, control_shift, false}, {XK_a, alt, false},
      {XK_Right, alt, false},     {XK_Right, control, false}, {XK_F4, none, false},
      {XK_F4, control, false},    {XK_space, none, false},    {XK_Tab, control, false},
      {XK_Escape, none, false},   {XK_Return, control_alt, false}, {XK_Left, shift, false},
  };
  for (const Case& c : cases) {
    // On a mismatch the message names the keysym in hex and each held modifier.
    EXPECT_EQ(is_desktop_shortcut(c.keysym, c.modifiers), c.desktop)
        << fmt::format("keysym {:#x} shift {} control {} alt {} super {}", c.keysym, c.modifiers.shift,
                       c.modifiers.control, c.modifiers.alt, c.modifiers.super);
  }
}

}  // namespace
