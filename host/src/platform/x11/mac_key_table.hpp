// macOS virtual key codes (the codes remote clients send) to X keysyms, by the key's position on
// a US keyboard: the keysym is what the key gives without modifiers, and modifiers are sent as
// key presses of their own.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/x11/x11_backend.hpp"

namespace vantrel_host::platform::x11 {

// The keysym of a macOS virtual key code, or nothing for a code without an X11 counterpart
// (fn, 63) or outside the table. The Command keys (55 left, 54 right) become Super or
// Control as `command` says.
std::optional<std::uint32_t> keysym_for_mac_key(std::uint16_t key_code, CommandKey command);

// The keysym of the left Super or Control key, for the command flag.
std::uint32_t command_keysym(CommandKey command);

}  // namespace vantrel_host::platform::x11
