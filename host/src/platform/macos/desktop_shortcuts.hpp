// The key combinations that macOS keeps for itself: the system and its services take them before
// any application sees them, so a posted key with them acts on the desktop whatever window has
// the focus. Remote input must never reach them: the application switcher, Spotlight and input
// sources, Force Quit, locking and logging out, screenshots, Mission Control and Spaces, the Dock,
// and the volume and media keys.
#pragma once

#include <cstdint>

namespace vantrel_host::platform::macos {

// Whether the virtual key code with these event flags (the flags of the event and of the
// modifier keys held) is one of the system's own combinations.
bool is_desktop_shortcut(std::uint16_t key_code, std::uint64_t flags);

// The event flag of a modifier key's code (Shift, Control, Option, Command), or 0.
std::uint64_t modifier_flag_of(std::uint16_t key_code);

}  // namespace vantrel_host::platform::macos
