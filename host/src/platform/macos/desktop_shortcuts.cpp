#include "platform/macos/desktop_shortcuts.hpp"

#include "platform/platform.hpp"

namespace vantrel_host::platform::macos {
namespace {

// Carbon's kVK_* codes of the keys below.
constexpr std::uint16_t kTab = 0x30, kSpace = 0x31, kEscape = 0x35;
constexpr std::uint16_t kQ = 0x0C, kD = 0x02, kThree = 0x14, kFour = 0x15, kFive = 0x17, kSix = 0x16;
constexpr std::uint16_t kLeft = 0x7B, kRight = 0x7C, kDown = 0x7D, kUp = 0x7E;
constexpr std::uint16_t kF3 = 0x63, kF4 = 0x76, kF11 = 0x67;
constexpr std::uint16_t kVolumeUp = 0x48, kVolumeDown = 0x49, kMute = 0x4A;

bool arrow(std::uint16_t k) { return k == kLeft || k == kRight || k == kDown || k == kUp; }

}  // namespace

std::uint64_t modifier_flag_of(std::uint16_t key_code) {
  switch (key_code) {
    case 0x38: case 0x3C: return kFlagShift;
    case 0x3B: case 0x3E: return kFlagControl;
    case 0x3A: case 0x3D: return kFlagAlternate;
    case 0x37: case 0x36: return kFlagCommand;
    default: return 0;
  }
}

bool is_desktop_shortcut(std::uint16_t k, std::uint64_t flags) {
  const bool shift = (flags & kFlagShift) != 0, control = (flags & kFlagControl) != 0;
  const bool option = (flags & kFlagAlternate) != 0, command = (flags & kFlagCommand) != 0;
  if (k == kVolumeUp || k == kVolumeDown || k == kMute) return true;
  // Mission Control, Launchpad, Show Desktop (function keys with their printed meaning).
  if (k == kF3 || k == kF4 || (k == kF11 && !command && !control)) return true;
  if (command && (k == kTab || k == kSpace)) return true;  // the application switcher, Spotlight
  if (control && k == kSpace) return true;                                          // input sources
  if (command && option && (k == kEscape || k == kD || k == kSpace)) return true;   // Force Quit, Dock, Finder search
  if (command && control && k == kQ) return true;                                   // lock the screen
  if (command && shift && (k == kQ || k == kThree || k == kFour || k == kFive || k == kSix)) return true;
  if (control && arrow(k)) return true;  // Mission Control, application windows, Spaces
  return false;
}

}  // namespace vantrel_host::platform::macos
