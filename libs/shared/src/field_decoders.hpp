// Building blocks for the object decoders of types.cpp and protocol.cpp: a json::Field's decode
// function made from a value decoder and the member it fills.
#pragma once

#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "vantrel/shared/json.hpp"

namespace vantrel_shared::field_decoders {

using vantrel::Result;

// A unit-variant enum written as its name; `names` is indexed by the enum's value.
template <class Enum, std::size_t N>
Result<Enum> decode_enum(const json::Value& value, const std::array<std::string_view, N>& names) {
  if (value.kind != json::Value::Kind::String) return json::invalid_type(value, "variant identifier");
  for (std::size_t i = 0; i < N; ++i) {
    if (value.string == names[i]) return static_cast<Enum>(i);
  }
  return json::unknown_variant(value.string, names);
}

// Decodes with `decode` (Value -> Result<U>) and stores the result, converted, into `out`.
template <class T, class Decode>
auto into(T& out, Decode decode) {
  return [&out, decode](const json::Value& v) -> vantrel::Status {
    auto r = decode(v);
    if (!r) return r.error();
    out = static_cast<T>(std::move(*r));
    return {};
  };
}

// As `into`, with JSON null leaving `out` empty.
template <class T, class Decode>
auto optional_into(std::optional<T>& out, Decode decode) {
  return [&out, decode](const json::Value& v) -> vantrel::Status {
    if (v.kind == json::Value::Kind::Null) {
      out.reset();
      return {};
    }
    auto r = decode(v);
    if (!r) return r.error();
    out = static_cast<T>(std::move(*r));
    return {};
  };
}

// An unsigned integer of type Int (its range checked), named `type_name` in errors.
template <class Int>
auto unsigned_into(Int& out, std::string_view type_name) {
  return into(out, [type_name](const json::Value& v) {
    return json::decode_unsigned(v, std::numeric_limits<Int>::max(), type_name);
  });
}

inline auto bool_into(bool& out) { return into(out, json::decode_bool); }

}  // namespace vantrel_shared::field_decoders
