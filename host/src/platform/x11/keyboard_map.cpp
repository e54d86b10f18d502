/*
 * Keeps a client-side copy of the server's keycode-to-keysym table and uses it to find or make a
 * keycode for a keysym. load takes the keycode range from the connection setup and fills the copy
 * through reload. keycode_for first rereads the copy if invalidate marked it stale, then looks for
 * a key whose unshifted keysym matches; failing that, it binds a spare or reusable keycode through
 * bind, which also patches the local copy. bindings_ records what this object bound, in use order,
 * so that unbind_all can clear those keycodes later.
 */
#include "platform/x11/keyboard_map.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace vantrel_host::platform::x11 {

Result<KeyboardMap> KeyboardMap::load(XcbConnection& connection) {
  KeyboardMap map;
  const xcb_setup_t* setup = xcb_get_setup(connection.get());
  map.min_keycode_ = setup->min_keycode;
  map.max_keycode_ = setup->max_keycode;
  if (auto loaded = map.reload(connection); !loaded) return loaded.error();
  return map;
}

Status KeyboardMap::reload(XcbConnection& connection) {
  // With the usual range 8 to 255 this asks for 248 keycodes in one request.
  const auto count = static_cast<std::uint8_t>(max_keycode_ - min_keycode_ + 1);
  const auto cookie = xcb_get_keyboard_mapping(connection.get(), min_keycode_, count);
  auto reply = connection.wait<xcb_get_keyboard_mapping_reply_t>(cookie.sequence);
  if (!reply) return reply.error().context("Failed to read the keyboard mapping");
  keysyms_per_keycode_ = (*reply)->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply->get());
  // The copy holds keysyms_per_keycode_ entries per keycode, so keycode k's entries start at (k -
  // min_keycode_) * keysyms_per_keycode_.
  keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply->get()));
  // Cleared only after a successful read, so a failed reload leaves stale_ set and the next
  // keycode_for tries again.
  stale_ = false;
  return {};
}

std::uint32_t KeyboardMap::first_keysym(xcb_keycode_t keycode) const {
  // Example: with min keycode 8 and 4 keysyms per keycode, keycode 10 reads index 8; an empty
  // table or an index past the end gives 0, meaning no keysym.
  const std::size_t index = static_cast<std::size_t>(keycode - min_keycode_) * keysyms_per_keycode_;
  return keysyms_per_keycode_ > 0 && index < keysyms_.size() ? keysyms_[index] : 0;
}

bool KeyboardMap::has_no_keysym(xcb_keycode_t keycode) const {
  const std::size_t index = static_cast<std::size_t>(keycode - min_keycode_) * keysyms_per_keycode_;
  // A keycode beyond the copy counts as having a keysym, so it is never chosen as a spare.
  if (index + keysyms_per_keycode_ > keysyms_.size()) return false;
  return std::all_of(keysyms_.begin() + index, keysyms_.begin() + index + keysyms_per_keycode_,
                     [](std::uint32_t s) { return s == 0; });
}

Result<xcb_keycode_t> KeyboardMap::keycode_for(XcbConnection& connection, std::uint32_t keysym,
                                               const std::function<bool(xcb_keycode_t)>& in_use) {
  if (stale_) {
    if (auto loaded = reload(connection); !loaded) return loaded.error();
  }
  for (int k = min_keycode_; k <= max_keycode_; ++k) {
    const auto keycode = static_cast<xcb_keycode_t>(k);
    if (first_keysym(keycode) != keysym) continue;
    // A key bound here earlier counts as used now.
    auto bound = std::find_if(bindings_.begin(), bindings_.end(), [&](const Binding& b) { return b.keycode == keycode; });
    // Rotating the match to the end keeps bindings_ ordered least recently used first. A key the
    // keymap already gives, and that was never bound here, is not in the list.
    if (bound != bindings_.end()) std::rotate(bound, bound + 1, bindings_.end());
    return keycode;
  }

  std::optional<xcb_keycode_t> spare;
  // Scans from the highest keycode down and stops at the first one with no keysym in any column.
  for (int k = max_keycode_; k >= min_keycode_ && !spare; --k) {
    if (has_no_keysym(static_cast<xcb_keycode_t>(k))) spare = static_cast<xcb_keycode_t>(k);
  }
  if (!spare) {
    // The front of the list is the least recently used binding, so this takes the oldest one whose
    // key is not held. Its old keysym is simply overwritten by bind.
    auto reusable = std::find_if(bindings_.begin(), bindings_.end(), [&](const Binding& b) { return !in_use(b.keycode); });
    if (reusable == bindings_.end()) return Error(fmt::format("No spare keycode left for keysym {:#x}", keysym));
    spare = reusable->keycode;
    bindings_.erase(reusable);
  }
  if (auto bound = bind(connection, *spare, keysym); !bound) return bound.error();
  bindings_.push_back({*spare, keysym});
  return *spare;
}

Status KeyboardMap::bind(XcbConnection& connection, xcb_keycode_t keycode, std::uint32_t keysym) {
  // At least two columns, so both the unshifted and the shifted column can hold the keysym even
  // when the server reports fewer per keycode.
  std::vector<xcb_keysym_t> syms(std::max<std::uint8_t>(keysyms_per_keycode_, 2), 0);
  // The same keysym shifted and unshifted, so that a held Shift does not turn it into nothing.
  syms[0] = keysym;
  syms[1] = keysym;
  const auto cookie = xcb_change_keyboard_mapping_checked(connection.get(), 1, keycode,
                                                          static_cast<std::uint8_t>(syms.size()), syms.data());
  if (auto changed = connection.check(cookie); !changed) {
    return changed.error().context(fmt::format("Failed to bind keysym {:#x} to keycode {}", keysym, keycode));
  }
  // Mirrors the change into the local copy, only within the copy's existing columns, so the next
  // first_keysym sees the binding without a reread.
  const std::size_t index = static_cast<std::size_t>(keycode - min_keycode_) * keysyms_per_keycode_;
  for (std::size_t i = 0; i < keysyms_per_keycode_ && index + i < keysyms_.size(); ++i) {
    keysyms_[index + i] = i < syms.size() ? syms[i] : 0;
  }
  return {};
}

void KeyboardMap::unbind_all(XcbConnection& connection) {
  if (bindings_.empty() || connection.broken()) return;
  // Rereads so that bindings another client has replaced since are detected and left alone. If the
  // read fails, nothing is unbound and bindings_ is kept.
  if (auto loaded = reload(connection); !loaded) return;
  std::vector<xcb_keysym_t> none(std::max<std::uint8_t>(keysyms_per_keycode_, 1), 0);
  for (const Binding& b : bindings_) {
    if (first_keysym(b.keycode) != b.keysym) continue;  // someone else mapped it since
    // Sent unchecked, so no error is awaited for any single keycode.
    xcb_change_keyboard_mapping(connection.get(), 1, b.keycode, static_cast<std::uint8_t>(none.size()), none.data());
  }
  bindings_.clear();
  // Settles the requests before the connection may close.
  const auto sync = xcb_get_input_focus(connection.get());
  (void)connection.wait<xcb_get_input_focus_reply_t>(sync.sequence);
}

}  // namespace vantrel_host::platform::x11
