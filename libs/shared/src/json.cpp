/*
 * Parses JSON text into Value trees through a SAX builder on nlohmann, and converts between Value
 * and nlohmann::json. It also supplies the error texts and the primitive and object decoders that
 * the typed protocol decoders are built from. parse feeds text to Builder, which keeps object
 * members in written order with duplicates and stores negative integers as Integer and
 * non-negative ones as Unsigned; decode_object then walks those members against a Field table.
 * Crossing to the generic form sorts keys and collapses duplicates. Every decode error names the
 * offending value through describe.
 */
#include "vantrel/shared/json.hpp"

#include <cmath>

#include <fmt/format.h>

namespace vantrel_shared::json {
namespace {

// Builds a `Value` from nlohmann's SAX events, keeping duplicates and number kinds.
class Builder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return add(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return add(std::move(v));
  }
  // Non-negative values are stored as Unsigned even when they arrive here, so Integer always holds
  // a negative number and decode_unsigned can tell a sign error from a type error.
  bool number_integer(number_integer_t n) override {
    Value v;
    if (n >= 0) {
      v.kind = Value::Kind::Unsigned;
      v.unsigned_ = static_cast<std::uint64_t>(n);
    } else {
      v.kind = Value::Kind::Integer;
      v.integer = n;
    }
    return add(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_ = n;
    return add(std::move(v));
  }
  bool number_float(number_float_t f, const string_t&) override {
    Value v;
    v.kind = Value::Kind::Float;
    v.floating = f;
    return add(std::move(v));
  }
  bool string(string_t& s) override {
    Value v;
    v.kind = Value::Kind::String;
    v.string = std::move(s);
    return add(std::move(v));
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override {
    Value v;
    v.kind = Value::Kind::Object;
    return open(std::move(v));
  }
  // The key is held until the next value arrives, and add or open then moves it into that member.
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    Value v;
    v.kind = Value::Kind::Array;
    return open(std::move(v));
  }
  bool end_array() override { return close(); }
  // Every nlohmann parse error, including characters trailing the value, lands here, and only the
  // first message is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

  // If no error was recorded but no top-level value was completed, the result is reported as end
  // of input.
  Result<Value> finish() {
    if (!error_.empty()) return Error(error_);
    if (!done_) return Error("EOF while parsing a value");
    return std::move(root_);
  }

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  // A scalar with no open container is the whole document and completes the parse.
  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Value& parent = *stack_.back();
    if (parent.kind == Value::Kind::Array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.emplace_back(std::move(pending_key_), std::move(v));
    }
    return true;
  }
  // stack_ has one entry per open container, so the 128th nesting level is allowed and the 129th
  // is refused. The new container is placed inside its parent before its address is pushed. That
  // address stays valid because only the innermost open container ever grows, never the vector
  // that holds it.
  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    Value* slot;
    if (stack_.empty()) {
      root_ = std::move(v);
      slot = &root_;
    } else {
      Value& parent = *stack_.back();
      if (parent.kind == Value::Kind::Array) {
        parent.items.push_back(std::move(v));
        slot = &parent.items.back();
      } else {
        parent.members.emplace_back(std::move(pending_key_), std::move(v));
        slot = &parent.members.back().second;
      }
    }
    stack_.push_back(slot);
    return true;
  }
  // Closing the outermost container completes the document.
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  // root_ owns the whole tree, and stack_ points at the open containers inside it, innermost last.
  Value root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
  std::string error_;
  bool done_ = false;
};

// fmt prints a whole double such as 3.0 as "3", so ".0" is appended to keep it visibly floating;
// "1e+300" already has an exponent and is left alone.
std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", f);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// This is a linear scan, so with duplicate keys only the first one is found.
const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<Value> parse(std::string_view text) {
  Builder builder;
  // Parsing stops at the builder's first refusal; nlohmann reports trailing characters itself.
  (void)Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  return builder.finish();
}

// Generic objects iterate in key order without duplicates, so members come out sorted. Discarded
// and binary values become Null.
Value from_json(const Json& json) {
  Value v;
  switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
    case Json::value_t::boolean:
      v.kind = Value::Kind::Bool;
      v.boolean = json.get<bool>();
      break;
    case Json::value_t::number_integer: {
      const auto n = json.get<std::int64_t>();
      if (n >= 0) {
        v.kind = Value::Kind::Unsigned;
        v.unsigned_ = static_cast<std::uint64_t>(n);
      } else {
        v.kind = Value::Kind::Integer;
        v.integer = n;
      }
      break;
    }
    case Json::value_t::number_unsigned:
      v.kind = Value::Kind::Unsigned;
      v.unsigned_ = json.get<std::uint64_t>();
      break;
    case Json::value_t::number_float:
      v.kind = Value::Kind::Float;
      v.floating = json.get<double>();
      break;
    case Json::value_t::string:
      v.kind = Value::Kind::String;
      v.string = json.get<std::string>();
      break;
    case Json::value_t::array:
      v.kind = Value::Kind::Array;
      for (const auto& item : json) v.items.push_back(from_json(item));
      break;
    case Json::value_t::object:
      v.kind = Value::Kind::Object;
      for (const auto& [key, item] : json.items()) v.members.emplace_back(key, from_json(item));
      break;
    case Json::value_t::binary:
      break;
  }
  return v;
}

Json to_json(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return value.boolean;
    case Value::Kind::Integer: return value.integer;
    case Value::Kind::Unsigned: return value.unsigned_;
    case Value::Kind::Float: return value.floating;
    case Value::Kind::String: return value.string;
    case Value::Kind::Array: {
      Json array = Json::array();
      for (const auto& item : value.items) array.push_back(to_json(item));
      return array;
    }
    case Value::Kind::Object: {
      Json object = Json::object();
      // Assigning by key overwrites, which is how the last duplicate wins, and the result's keys
      // are sorted whatever the written order.
      for (const auto& [key, item] : value.members) object[key] = to_json(item);
      return object;
    }
  }
  return nullptr;
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", value.boolean);
    case Value::Kind::Integer: return fmt::format("integer `{}`", value.integer);
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", value.unsigned_);
    case Value::Kind::Float: return fmt::format("floating point `{}`", float_text(value.floating));
    case Value::Kind::String: {
      // nlohmann's dump with the replace handler quotes the string. Invalid UTF-8 is therefore
      // replaced instead of throwing, and non-ASCII is left unescaped.
      Json quoted = value.string;
      return "string " + quoted.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

Error invalid_type(const Value& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Error invalid_value(const Value& value, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

Error missing_field(std::string_view name) {
  return Error(fmt::format("missing field `{}`", name));
}

Error duplicate_field(std::string_view name) {
  return Error(fmt::format("duplicate field `{}`", name));
}

Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string list;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Two names read "`a` or `b`", three or more read "one of `a`, `b`, `c`", and a single name is
    // just "`a`".
    if (i > 0) list += i + 1 == expected.size() && expected.size() == 2 ? " or " : ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  return Error(fmt::format("unknown variant `{}`, expected {}{}", variant,
                           expected.size() > 2 ? "one of " : "", list));
}

Result<std::uint64_t> decode_unsigned(const Value& value, std::uint64_t max,
                                      std::string_view type_name) {
  // A negative integer has the right type but a wrong value, as does 256 against a max of 255, so
  // both are value errors. Floats, strings and the rest are type errors.
  if (value.kind == Value::Kind::Integer) return invalid_value(value, type_name);
  if (value.kind != Value::Kind::Unsigned) return invalid_type(value, type_name);
  if (value.unsigned_ > max) return invalid_value(value, type_name);
  return value.unsigned_;
}

// Integers of either sign are accepted and widened to double.
Result<double> decode_f64(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Integer: return static_cast<double>(value.integer);
    case Value::Kind::Unsigned: return static_cast<double>(value.unsigned_);
    case Value::Kind::Float: return value.floating;
    default: return invalid_type(value, "f64");
  }
}

Result<bool> decode_bool(const Value& value) {
  if (value.kind != Value::Kind::Bool) return invalid_type(value, "a boolean");
  return value.boolean;
}

Result<std::string> decode_string(const Value& value) {
  if (value.kind != Value::Kind::String) return invalid_type(value, "a string");
  return value.string;
}

Status decode_object(const Value& object, std::string_view expected,
                     std::initializer_list<Field> fields) {
  if (!object.is_object()) return invalid_type(object, expected);
  // seen is indexed by each field's position in the table, and only known keys are tracked, so
  // duplicated unknown keys pass.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, member] : object.members) {
    std::size_t index = 0;
    for (const auto& field : fields) {
      if (field.name == key) break;
      ++index;
    }
    if (index == fields.size()) continue;  // unknown keys are skipped
    if (seen[index]) return duplicate_field(key);
    seen[index] = true;
    // Members decode in written order and the first failure returns at once, so later members,
    // including later duplicates, are never examined.
    if (auto status = (fields.begin() + index)->decode(member); !status) return status;
  }
  std::size_t index = 0;
  for (const auto& field : fields) {
    // Only the first missing field is reported, in table order.
    if (!seen[index++] && !field.optional) return missing_field(field.name);
  }
  return {};
}

// Under nlohmann's default strict handler, dump throws on strings that are not valid UTF-8, and
// the exception text becomes the error.
Result<std::string> dump(const nlohmann::ordered_json& json) {
  try {
    return json.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

Result<std::string> dump(const Json& json) {
  try {
    return json.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace vantrel_shared::json
