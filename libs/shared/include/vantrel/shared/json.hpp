// Strict JSON reading for the protocol's typed records.
//
// `Value` is a parsed JSON document that keeps what the typed decoders must see and a generic
// JSON object loses: every member of an object in its written order (duplicates included) and
// whether a number was written as an integer or with a fraction or exponent. Generic payloads
// travel as `nlohmann::json` (`Json`), whose objects keep their keys in alphabetical order, which
// is the order the host writes its relay payloads in.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantrel/core/result.hpp"

namespace vantrel_shared::json {

using vantrel::Error;
using vantrel::Result;
using vantrel::Status;
using Json = nlohmann::json;

// Nesting deeper than this is refused while parsing.
inline constexpr std::size_t kMaxDepth = 128;

struct Member;

struct Value {
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;     // Kind::Integer: a negative integer
  std::uint64_t unsigned_ = 0;  // Kind::Unsigned: a non-negative integer
  double floating = 0;          // Kind::Float: written with a fraction or an exponent
  std::string string;
  std::vector<Value> items;
  std::vector<Member> members;  // in written order, duplicates kept

  bool is_object() const { return kind == Kind::Object; }
  // The first member with this key, or null.
  const Value* find(std::string_view key) const;
};

// One member of an object. A struct of its own rather than std::pair, whose constraints look into
// `Value` while it is still incomplete (which clang rejects).
struct Member {
  std::string first;  // the key
  Value second;
};

// Parses text that holds exactly one JSON value (whitespace may follow it).
Result<Value> parse(std::string_view text);

Value from_json(const Json& json);
// Duplicate keys collapse: the last one wins.
Json to_json(const Value& value);

// How a decode error names an unexpected value: `string "42"`, `integer `-1``, `map`, ...
std::string describe(const Value& value);

// Decode errors, worded so that they name the offending field, variant or type.
Error invalid_type(const Value& value, std::string_view expected);
Error invalid_value(const Value& value, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

// Primitive decoders.
Result<std::uint64_t> decode_unsigned(const Value& value, std::uint64_t max,
                                      std::string_view type_name);
Result<double> decode_f64(const Value& value);
Result<bool> decode_bool(const Value& value);
Result<std::string> decode_string(const Value& value);

// Reads the members of one object against a field table. Unknown keys are skipped; a field
// given twice, a missing required field or a field that fails to decode is an error. Fields
// marked optional may be absent.
struct Field {
  std::string_view name;
  std::function<Status(const Value&)> decode;
  bool optional = false;
};
Status decode_object(const Value& object, std::string_view expected,
                     std::initializer_list<Field> fields);

// Compact JSON text; a string that is not valid UTF-8 is an error.
Result<std::string> dump(const nlohmann::ordered_json& json);
Result<std::string> dump(const Json& json);

}  // namespace vantrel_shared::json
