// Records shared by the host, the signaling server and the remote clients, with their JSON
// forms: client ids, window descriptions, permission levels and remote input events.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vantrel/core/result.hpp"
#include "vantrel/shared/json.hpp"

namespace vantrel_shared::types {

using vantrel::Error;
using vantrel::Result;

// A 128-bit UUID: remote participants' ids and session ids.
class Uuid {
 public:
  constexpr Uuid() = default;
  explicit constexpr Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

  // Accepts the hyphenated 8-4-4-4-12 form and the 32-digit simple form, in either case.
  static Result<Uuid> parse(std::string_view text);
  // A random (version 4) UUID from the system's secure random source.
  static Uuid random();

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // The 36-character lower-case hyphenated form.
  std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

using ClientId = Uuid;
using SessionId = Uuid;

enum class PermissionLevel : std::uint8_t { Hidden = 0, Observe = 1, MixControl = 2, Interact = 3 };

// "hidden", "observe", "mix_control", "interact".
std::string_view json_name(PermissionLevel level);
// "Hidden", "Observe", "MixControl", "Interact": the name log lines print.
std::string_view display_name(PermissionLevel level);

struct WindowInfo {
  std::uint64_t window_id = 0;
  std::uint32_t pid = 0;
  std::string title;
  std::string app_name;
  PermissionLevel permission = PermissionLevel::Observe;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle };
std::string_view json_name(MouseButton button);

struct Modifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool command = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct MouseMove {
  double x = 0, y = 0;
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct MouseDown {
  MouseButton button = MouseButton::Left;
  double x = 0, y = 0;
  friend bool operator==(const MouseDown&, const MouseDown&) = default;
};
struct MouseUp {
  MouseButton button = MouseButton::Left;
  double x = 0, y = 0;
  friend bool operator==(const MouseUp&, const MouseUp&) = default;
};
struct Scroll {
  double dx = 0, dy = 0, x = 0, y = 0;
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct KeyDown {
  std::uint16_t key_code = 0;
  Modifiers modifiers;
  friend bool operator==(const KeyDown&, const KeyDown&) = default;
};
struct KeyUp {
  std::uint16_t key_code = 0;
  Modifiers modifiers;
  friend bool operator==(const KeyUp&, const KeyUp&) = default;
};

using InputEvent = std::variant<MouseMove, MouseDown, MouseUp, Scroll, KeyDown, KeyUp>;

// --- JSON ---

nlohmann::ordered_json to_json(const WindowInfo& window);
nlohmann::ordered_json to_json(const InputEvent& event);  // for clients and tests

Result<Uuid> decode_uuid(const json::Value& value);
Result<PermissionLevel> decode_permission_level(const json::Value& value);
Result<MouseButton> decode_mouse_button(const json::Value& value);
Result<Modifiers> decode_modifiers(const json::Value& value);
Result<WindowInfo> decode_window_info(const json::Value& value);
Result<InputEvent> decode_input_event(const json::Value& value);
// From an already-parsed generic value, such as a member of a relayed payload.
Result<InputEvent> decode_input_event(const nlohmann::json& value);

}  // namespace vantrel_shared::types

template <>
struct std::hash<vantrel_shared::types::Uuid> {
  std::size_t operator()(const vantrel_shared::types::Uuid& id) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};

template <>
struct fmt::formatter<vantrel_shared::types::Uuid> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vantrel_shared::types::Uuid& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<vantrel_shared::types::PermissionLevel> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vantrel_shared::types::PermissionLevel level, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(
        vantrel_shared::types::display_name(level), ctx);
  }
};
