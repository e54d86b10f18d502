// A remote key event's way to the desktop-shortcut filter: the macOS virtual key code and
// modifier flags a client sends, the X keysym and modifiers they become, and the Mac's own table.
// Besides running both tables on every combination, it checks the rules that must hold whatever
// the tables say: on X11 no combination with Super passes, and Command+Tab (the application
// switcher) never passes on a Mac.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "platform/macos/desktop_shortcuts.hpp"
#include "platform/platform.hpp"
#include "platform/x11/desktop_shortcuts.hpp"
#include "platform/x11/mac_key_table.hpp"

namespace {

namespace x11 = vantrel_host::platform::x11;
namespace macos = vantrel_host::platform::macos;
namespace platform = vantrel_host::platform;

x11::HeldModifiers held_with(x11::HeldModifiers held, const x11::HeldModifiers& more) {
  held.shift = held.shift || more.shift;
  held.control = held.control || more.control;
  held.alt = held.alt || more.alt;
  held.super = held.super || more.super;
  return held;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const auto key_code = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const std::uint8_t bits = data[2];
  const auto command = (data[3] & 1) ? x11::CommandKey::Super : x11::CommandKey::Control;
  std::uint64_t flags = 0;
  if (bits & 1) flags |= platform::kFlagShift;
  if (bits & 2) flags |= platform::kFlagControl;
  if (bits & 4) flags |= platform::kFlagAlternate;
  if (bits & 8) flags |= platform::kFlagCommand;

  // Linux: the keysym and the modifiers the X server would see with it.
  if (auto keysym = x11::keysym_for_mac_key(key_code, command)) {
    x11::HeldModifiers held;
    held.shift = (bits & 1) != 0;
    held.control = (bits & 2) != 0;
    held.alt = (bits & 4) != 0;
    if (bits & 8) held = held_with(held, x11::modifier_of(x11::command_keysym(command)));
    held = held_with(held, x11::modifier_of(*keysym));
    const bool shortcut = x11::is_desktop_shortcut(*keysym, held);
    if (held.super && !shortcut) std::abort();  // a Super combination would reach the desktop
  }

  // macOS: the system's own combinations.
  const bool mac_shortcut = macos::is_desktop_shortcut(key_code, flags | macos::modifier_flag_of(key_code));
  if (key_code == 48 && (flags & platform::kFlagCommand) && !mac_shortcut) std::abort();  // Command+Tab
  return 0;
}
