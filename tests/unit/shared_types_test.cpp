/*
 * Tests the JSON codecs of the shared types: decoding input events and the wording of their
 * errors, encoding and decoding WindowInfo with its integer ranges, parsing and formatting Uuid,
 * and the names and order of PermissionLevel.
 */
#include <gtest/gtest.h>

#include "vantrel/shared/json.hpp"
#include "vantrel/shared/types.hpp"

namespace {

using namespace vantrel_shared::types;
namespace json = vantrel_shared::json;

// Parsing the text first lets syntax errors and decode errors both come back as Result errors, so
// one helper serves both test tables.
vantrel::Result<InputEvent> decode_event(const std::string& text) {
  auto value = json::parse(text);
  if (!value) return value.error();
  return decode_input_event(*value);
}

struct EventCase {
  std::string json;
  InputEvent expected;
};

TEST(InputEventDecode, AcceptsEveryShape) {
  // Scroll's constructor takes dx, dy, x, y, while the JSON lists x and y first. Whole numbers
  // such as 88 and exponent forms such as 1e2 are accepted for doubles.
  const std::vector<EventCase> cases = {
      {R"({"type":"mouse_move","x":412.5,"y":88})", MouseMove{412.5, 88}},
      {R"({"type":"mouse_down","button":"left","x":412.5,"y":88})", MouseDown{MouseButton::Left, 412.5, 88}},
      {R"({"type":"mouse_up","button":"right","x":412.5,"y":88.25})", MouseUp{MouseButton::Right, 412.5, 88.25}},
      {R"({"type":"scroll","x":412.5,"y":88,"dx":0,"dy":-3.5})", Scroll{0, -3.5, 412.5, 88}},
      {R"({"type":"key_down","key_code":36,"modifiers":{"shift":false,"control":false,"alt":false,"command":true}})",
       KeyDown{36, Modifiers{false, false, false, true}}},
      {R"({"type":"key_up","key_code":65535,"modifiers":{"shift":true,"control":true,"alt":true,"command":false}})",
       KeyUp{65535, Modifiers{true, true, true, false}}},
      // Keys of other variants are skipped whatever their value; "type" may come anywhere.
      {R"({"x":1,"y":2,"button":"left","dx":[1,2],"type":"mouse_move"})", MouseMove{1.0, 2.0}},
      {R"({"type":"mouse_down","button":"middle","x":-5,"y":1e2})", MouseDown{MouseButton::Middle, -5, 100}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_event(c.json);
    ASSERT_TRUE(decoded.ok()) << c.json << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.expected) << c.json;
  }
}

struct ErrorCase {
  std::string json;
  std::string error_part;
};

TEST(InputEventDecode, RejectsWithANamedProblem) {
  // key_code is a u16, so 65535 passes but 65536 and -1 fail, and 36.0 fails as a float even
  // though it is whole. Button names must be lowercase, and numeric strings are not turned into
  // numbers.
  const std::vector<ErrorCase> cases = {
      {R"({"type":"mouse_move","x":1})", "missing field `y`"},
      {R"({"x":1,"y":2})", "missing field `type`"},
      {R"({"type":"mouse_move","type":"mouse_move","x":1,"y":2})", "duplicate field `type`"},
      {R"({"type":"mouse_move","x":1,"x":2,"y":2})", "duplicate field `x`"},
      {R"({"type":"wheel","x":1,"y":2})",
       "unknown variant `wheel`, expected one of `mouse_move`, `mouse_down`, `mouse_up`, `scroll`, `key_down`, `key_up`"},
      {R"({"type":"key_down","key_code":65536,"modifiers":{"shift":false,"control":false,"alt":false,"command":false}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"key_down","key_code":-1,"modifiers":{"shift":false,"control":false,"alt":false,"command":false}})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"type":"key_down","key_code":36.0,"modifiers":{"shift":false,"control":false,"alt":false,"command":false}})",
       "invalid type: floating point `36.0`"},
      {R"({"type":"key_up","key_code":36,"modifiers":{"shift":false,"control":false,"alt":false}})",
       "missing field `command`"},
      {R"({"type":"mouse_down","button":"Left","x":1,"y":2})",
       "unknown variant `Left`, expected one of `left`, `right`, `middle`"},
      {R"({"type":"mouse_move","x":"1","y":2})", "invalid type: string \"1\", expected f64"},
      {R"(["mouse_move",1,2])", "invalid type: sequence"},
      {R"({"type":5})", "invalid type: integer `5`"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_event(c.json);
    ASSERT_FALSE(decoded.ok()) << c.json;
    EXPECT_NE(decoded.error().message().find(c.error_part), std::string::npos)
        << c.json << " gave: " << decoded.error().message();
  }
}

TEST(InputEventDecode, WorksOnGenericValuesFromPayloads) {
  auto payload = nlohmann::json::parse(R"({"event":{"type":"scroll","dx":1,"dy":2.9,"x":3,"y":4}})");
  // decode_input_event takes a nlohmann::json value directly, so a nested payload field decodes
  // without being serialised again.
  auto decoded = decode_input_event(payload["event"]);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, InputEvent(Scroll{1, 2.9, 3, 4}));
}

TEST(WindowInfoJson, EncodesInDeclarationOrderAndEscapes) {
  WindowInfo w{1234, 567, "Mix \"A\"\x01", "Pro Tools", PermissionLevel::Observe, 1280, 800};
  auto text = json::dump(to_json(w));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"window_id":1234,"pid":567,"title":"Mix \"A\"\u0001","app_name":"Pro Tools","permission":"observe","width":1280,"height":800})");
  auto back = decode_window_info(*json::parse(*text));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, w);
}

TEST(WindowInfoJson, DecodesRangesAndPermissionLevels) {
  auto decode = [](const std::string& text) { return decode_window_info(*json::parse(text)); };
  // The largest u64 window_id and the largest u32 pid are accepted, as are empty title and app
  // names.
  auto mix = decode(R"({"window_id":18446744073709551615,"pid":4294967295,"title":"","app_name":"","permission":"mix_control","width":1,"height":2})");
  ASSERT_TRUE(mix.ok()) << mix.error().message();
  EXPECT_EQ(mix->window_id, UINT64_MAX);
  EXPECT_EQ(mix->permission, PermissionLevel::MixControl);
  // The enum values 2 for MixControl and 3 for Interact fix the ordering compared below.
  EXPECT_EQ(static_cast<int>(mix->permission), 2);
  auto interact = decode(R"({"window_id":1,"pid":1,"title":"t","app_name":"a","permission":"interact","width":1,"height":2})");
  ASSERT_TRUE(interact.ok());
  EXPECT_EQ(static_cast<int>(interact->permission), 3);

  // Width must be an integer, a pid of 2^32 overflows u32, and a negative window_id is rejected.
  EXPECT_FALSE(decode(R"({"window_id":1,"pid":1,"title":"t","app_name":"a","permission":"observe","width":1280.0,"height":2})").ok());
  EXPECT_FALSE(decode(R"({"window_id":1,"pid":4294967296,"title":"t","app_name":"a","permission":"observe","width":1,"height":2})").ok());
  EXPECT_FALSE(decode(R"({"window_id":-1,"pid":1,"title":"t","app_name":"a","permission":"observe","width":1,"height":2})").ok());
}

TEST(Uuid, RoundTripsAndNormalisesCase) {
  // to_string gives the lowercase hyphenated form, so the parse and format round trip returns the
  // same text.
  const std::string text = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  auto id = Uuid::parse(text);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->to_string(), text);
  EXPECT_EQ(fmt::format("{}", *id), text);

  auto upper = Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*upper, *id);
  // The 32-digit form without hyphens parses to the same id as the hyphenated one.
  auto simple = Uuid::parse("67e5504410b1426f9247bb680e5fe0c8");
  ASSERT_TRUE(simple.ok());
  EXPECT_EQ(*simple, *id);

  // Rejected inputs: empty, one digit short, a wrong separator, and a non-hex digit.
  for (const char* bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                          "g7e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(Uuid::parse(bad).ok()) << bad;
  }
  const Uuid a = Uuid::random();
  const Uuid b = Uuid::random();
  EXPECT_NE(a, b);
  // Character 14 holds the UUID version digit, and '4' marks a randomly generated UUID.
  EXPECT_EQ(a.to_string()[14], '4');
}

TEST(PermissionLevel, NamesAndOrder) {
  // The enum orders levels so MixControl ranks below Interact. The wire name is snake_case, while
  // fmt prints the CamelCase enumerator name.
  EXPECT_LT(PermissionLevel::MixControl, PermissionLevel::Interact);
  EXPECT_EQ(json_name(PermissionLevel::MixControl), "mix_control");
  EXPECT_EQ(fmt::format("{}", PermissionLevel::MixControl), "MixControl");
  EXPECT_EQ(fmt::format("{}", PermissionLevel::Hidden), "Hidden");
}

}  // namespace
