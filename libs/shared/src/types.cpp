/*
 * Handles UUIDs and the shared window and input types: parsing, random generation and text
 * formatting of UUIDs, plus the wire names of the permission and mouse-button enums. It also
 * encodes WindowInfo and InputEvent as ordered JSON and decodes them from json::Value through the
 * same decode_object field-callback scheme that protocol.cpp uses. Input events are tagged by a
 * "type" member like the protocol messages, and their decoder dispatches on that name to templates
 * shared by the paired mouse and key variants.
 */
#include "vantrel/shared/types.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "field_decoders.hpp"

namespace vantrel_shared::types {
namespace {

using json::Field;
using json::Value;
using field_decoders::bool_into;
using field_decoders::decode_enum;
using field_decoders::into;
using field_decoders::unsigned_into;
using vantrel::Status;

// Accepts either letter case and returns -1 for any other character, which the UUID parser treats
// as an error.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Indexed by PermissionLevel value, so the order must follow the enum's declaration order.
constexpr std::array<std::string_view, 4> kPermissionNames{"hidden", "observe", "mix_control",
                                                           "interact"};
constexpr std::array<std::string_view, 3> kButtonNames{"left", "right", "middle"};
constexpr std::array<std::string_view, 6> kInputEventNames{"mouse_move", "mouse_down", "mouse_up",
                                                           "scroll",     "key_down",   "key_up"};

// Field decoders that store into a destination.
auto f64_into(double& out) { return into(out, json::decode_f64); }
// Each helper returns a callback that stores into the referenced destination. key_code_into limits
// key codes to the u16 range.
auto button_into(MouseButton& out) { return into(out, decode_mouse_button); }
auto key_code_into(std::uint16_t& out) { return unsigned_into(out, "u16"); }
auto modifiers_into(Modifiers& out) { return into(out, decode_modifiers); }

// Shared by MouseDown and MouseUp, so Event must have button, x and y members.
template <class Event>
Result<InputEvent> decode_mouse_button_event(const Value& value, std::string_view expected) {
  Event e;
  auto status = json::decode_object(value, expected,
                                    {{"button", button_into(e.button)},
                                     {"x", f64_into(e.x)},
                                     {"y", f64_into(e.y)}});
  if (!status) return status.error();
  return InputEvent{e};
}

// Shared by KeyDown and KeyUp, so Event must have key_code and modifiers members.
template <class Event>
Result<InputEvent> decode_key_event(const Value& value, std::string_view expected) {
  Event e;
  auto status = json::decode_object(
      value, expected, {{"key_code", key_code_into(e.key_code)}, {"modifiers", modifiers_into(e.modifiers)}});
  if (!status) return status.error();
  return InputEvent{e};
}

}  // namespace

// Accepts a 36-character hyphenated form or a 32-character plain form in either case. Any other
// length is rejected before any character is read.
Result<Uuid> Uuid::parse(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t digits = 0;
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) {
    return Error(fmt::format("invalid length: expected 32 or 36 characters, found {}", text.size()));
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // In the hyphenated form, positions 8, 13, 18 and 23 must be '-'. These are skipped without
    // advancing digits, so both forms feed exactly 32 hex digits.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      // Reported positions are 1-based, hence i + 1.
      if (c != '-') return Error(fmt::format("invalid group separator at {}: found `{}`", i + 1, c));
      continue;
    }
    const int d = hex_digit(c);
    // A '-' in a 32-character string also fails here, because only the hyphenated form treats it
    // as a separator.
    if (d < 0) {
      return Error(fmt::format("invalid character: expected [0-9a-fA-F-], found `{}` at {}", c, i + 1));
    }
    // Two digits pack into one byte, high nibble first. For "3f", the digit 3 gives bytes[0] =
    // 0x30 and f then ORs in to give 0x3f. This relies on bytes starting zeroed.
    bytes[digits / 2] = static_cast<std::uint8_t>(bytes[digits / 2] | (digits % 2 == 0 ? d << 4 : d));
    ++digits;
  }
  return Uuid(bytes);
}

// Draws 16 bytes from OpenSSL's RAND_bytes and throws if it fails, instead of returning a weak
// identifier.
Uuid Uuid::random() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  // Sets the RFC 4122 version 4 nibble in byte 6 and the variant bits 10 in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

// Writes lowercase hex in 8-4-4-4-12 groups with a hyphen before bytes 4, 6, 8 and 10. parse
// accepts this output, and uppercase input comes back lowercase.
std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0f]);
  }
  return out;
}

std::string_view json_name(PermissionLevel level) {
  return kPermissionNames[static_cast<std::size_t>(level)];
}

std::string_view display_name(PermissionLevel level) {
  switch (level) {
    case PermissionLevel::Hidden: return "Hidden";
    case PermissionLevel::Observe: return "Observe";
    case PermissionLevel::MixControl: return "MixControl";
    case PermissionLevel::Interact: return "Interact";
  }
  // Values outside the four enumerators fall back to "Hidden".
  return "Hidden";
}

std::string_view json_name(MouseButton button) {
  return kButtonNames[static_cast<std::size_t>(button)];
}

// Writes the same keys that decode_window_info requires, with the permission written as its wire
// name.
nlohmann::ordered_json to_json(const WindowInfo& window) {
  nlohmann::ordered_json j;
  j["window_id"] = window.window_id;
  j["pid"] = window.pid;
  j["title"] = window.title;
  j["app_name"] = window.app_name;
  j["permission"] = json_name(window.permission);
  j["width"] = window.width;
  j["height"] = window.height;
  return j;
}

nlohmann::ordered_json to_json(const InputEvent& event) {
  nlohmann::ordered_json j;
  auto modifiers = [](const Modifiers& m) {
    nlohmann::ordered_json o;
    o["shift"] = m.shift;
    o["control"] = m.control;
    o["alt"] = m.alt;
    o["command"] = m.command;
    return o;
  };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // Each branch writes "type" first so the tag leads the object.
        if constexpr (std::is_same_v<T, MouseMove>) {
          j["type"] = "mouse_move";
          j["x"] = e.x;
          j["y"] = e.y;
        } else if constexpr (std::is_same_v<T, MouseDown> || std::is_same_v<T, MouseUp>) {
          j["type"] = std::is_same_v<T, MouseDown> ? "mouse_down" : "mouse_up";
          j["button"] = json_name(e.button);
          j["x"] = e.x;
          j["y"] = e.y;
        } else if constexpr (std::is_same_v<T, Scroll>) {
          j["type"] = "scroll";
          j["dx"] = e.dx;
          j["dy"] = e.dy;
          j["x"] = e.x;
          j["y"] = e.y;
        } else {
          j["type"] = std::is_same_v<T, KeyDown> ? "key_down" : "key_up";
          j["key_code"] = e.key_code;
          j["modifiers"] = modifiers(e.modifiers);
        }
      },
      event);
  return j;
}

// Non-strings are rejected. Parse errors are prefixed so the message says a UUID was being
// decoded.
Result<Uuid> decode_uuid(const Value& value) {
  if (value.kind != Value::Kind::String) return json::invalid_type(value, "UUID");
  auto parsed = Uuid::parse(value.string);
  if (!parsed) return Error("UUID parsing failed: " + parsed.error().message());
  return parsed;
}

Result<PermissionLevel> decode_permission_level(const Value& value) {
  return decode_enum<PermissionLevel>(value, kPermissionNames);
}

Result<MouseButton> decode_mouse_button(const Value& value) {
  return decode_enum<MouseButton>(value, kButtonNames);
}

Result<Modifiers> decode_modifiers(const Value& value) {
  Modifiers m;
  auto status = json::decode_object(value, "struct Modifiers",
                                    {{"shift", bool_into(m.shift)},
                                     {"control", bool_into(m.control)},
                                     {"alt", bool_into(m.alt)},
                                     {"command", bool_into(m.command)}});
  if (!status) return status.error();
  return m;
}

Result<WindowInfo> decode_window_info(const Value& value) {
  WindowInfo w;
  // Local callbacks: u32_into caps values at 0xffffffff, and string_into moves the decoded string
  // into place.
  auto u32_into = [](std::uint32_t& out) {
    return [&out](const Value& v) -> Status {
      auto r = json::decode_unsigned(v, 0xffffffffull, "u32");
      if (!r) return r.error();
      out = static_cast<std::uint32_t>(*r);
      return {};
    };
  };
  auto string_into = [](std::string& out) {
    return [&out](const Value& v) -> Status {
      auto r = json::decode_string(v);
      if (!r) return r.error();
      out = std::move(*r);
      return {};
    };
  };
  auto status = json::decode_object(
      value, "struct WindowInfo",
      {{"window_id",
        [&](const Value& v) -> Status {
          // window_id takes the full u64 range, while pid, width and height are limited to u32.
          auto r = json::decode_unsigned(v, UINT64_MAX, "u64");
          if (!r) return r.error();
          w.window_id = *r;
          return {};
        }},
       {"pid", u32_into(w.pid)},
       {"title", string_into(w.title)},
       {"app_name", string_into(w.app_name)},
       {"permission",
        [&](const Value& v) -> Status {
          auto r = decode_permission_level(v);
          if (!r) return r.error();
          w.permission = *r;
          return {};
        }},
       {"width", u32_into(w.width)},
       {"height", u32_into(w.height)}});
  if (!status) return status.error();
  return w;
}

// Reads the "type" tag the same way as the protocol messages: the value must be an object with
// exactly one string "type" member. The variant is then picked by name, and unknown names are
// reported together with the list of valid ones.
Result<InputEvent> decode_input_event(const Value& value) {
  constexpr std::string_view kExpected = "internally tagged enum InputEvent";
  if (!value.is_object()) return json::invalid_type(value, kExpected);
  const Value* tag = nullptr;
  for (const auto& [key, member] : value.members) {
    if (key != "type") continue;
    if (tag != nullptr) return json::duplicate_field("type");
    tag = &member;
  }
  if (tag == nullptr) return json::missing_field("type");
  if (tag->kind != Value::Kind::String) return json::invalid_type(*tag, "variant identifier");
  const std::string& name = tag->string;

  if (name == "mouse_move") {
    MouseMove e;
    auto status = json::decode_object(value, "struct variant InputEvent::MouseMove",
                                      {{"x", f64_into(e.x)}, {"y", f64_into(e.y)}});
    if (!status) return status.error();
    return InputEvent{e};
  }
  if (name == "mouse_down") return decode_mouse_button_event<MouseDown>(value, "struct variant InputEvent::MouseDown");
  if (name == "mouse_up") return decode_mouse_button_event<MouseUp>(value, "struct variant InputEvent::MouseUp");
  if (name == "scroll") {
    Scroll e;
    auto status = json::decode_object(
        value, "struct variant InputEvent::Scroll",
        {{"dx", f64_into(e.dx)}, {"dy", f64_into(e.dy)}, {"x", f64_into(e.x)}, {"y", f64_into(e.y)}});
    if (!status) return status.error();
    return InputEvent{e};
  }
  if (name == "key_down") return decode_key_event<KeyDown>(value, "struct variant InputEvent::KeyDown");
  if (name == "key_up") return decode_key_event<KeyUp>(value, "struct variant InputEvent::KeyUp");
  return json::unknown_variant(name, kInputEventNames);
}

// Converts an nlohmann::json value into json::Value first, so both overloads apply the same
// checks.
Result<InputEvent> decode_input_event(const nlohmann::json& value) {
  return decode_input_event(json::from_json(value));
}

}  // namespace vantrel_shared::types
