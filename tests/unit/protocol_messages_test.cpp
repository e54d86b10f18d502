/*
 * Tests the signalling protocol's JSON codec. Client messages must encode to exact texts and
 * decode back to the same variant. Server messages must decode from the accepted shapes, be
 * rejected with named errors, and re-encode byte for byte; the password hash and error-code names
 * are pinned too. Fixed UUIDs let expected texts embed the ids verbatim.
 */
#include <gtest/gtest.h>

#include "vantrel/shared/protocol.hpp"

namespace {

using namespace vantrel_shared::protocol;
using vantrel_shared::types::PermissionLevel;
using vantrel_shared::types::Uuid;

const Uuid kId = *Uuid::parse("3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63");
const Uuid kPeer = *Uuid::parse("0b8e6f3a-2c4d-4b1e-9f7a-6d5c4b3a2e1f");

TEST(ClientMessageEncode, ExactTexts) {
  const std::string hash = hash_password("secret");
  // The expected texts fix the field order and show that unset optionals are written as explicit
  // null rather than left out. The relay payload's keys come out sorted ("sdp" before "type")
  // because nlohmann::json objects keep their keys ordered.
  const std::vector<std::pair<ClientMessage, std::string>> cases = {
      {client::Register{ClientType::Host, std::nullopt, std::nullopt, 1},
       R"({"type":"register","client_type":"host","session_id":null,"config":null,"protocol_version":1})"},
      {client::Register{ClientType::Host, std::nullopt, SessionConfig{std::nullopt, hash, 10, 0}, 1},
       R"({"type":"register","client_type":"host","session_id":null,"config":{"name":null,"password_hash":")" +
           hash + R"(","max_clients":10,"timeout_secs":0},"protocol_version":1})"},
      {client::WindowList{{{1234, 567, "Mix", "Pro Tools", PermissionLevel::Interact, 1280, 800}}},
       R"({"type":"window_list","windows":[{"window_id":1234,"pid":567,"title":"Mix","app_name":"Pro Tools","permission":"interact","width":1280,"height":800}]})"},
      {client::Relay{kId, nlohmann::json{{"type", "offer"}, {"sdp", "v=0"}}},
       R"({"type":"relay","to":"3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63","payload":{"sdp":"v=0","type":"offer"}})"},
      {client::Ping{}, R"({"type":"ping"})"},
      {client::JoinSession{kId, std::nullopt},
       R"({"type":"join_session","session_id":"3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63","password":null})"},
      {client::LeaveSession{}, R"({"type":"leave_session"})"},
      {client::KickClient{kId, std::nullopt},
       R"({"type":"kick_client","client_id":"3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63","reason":null})"},
      {client::GetSessionStatus{}, R"({"type":"get_session_status"})"},
  };
  // Each message must encode to exactly its text and then decode through the client decoder to the
  // same variant index, so encoder and decoder agree on every tag.
  for (const auto& [message, expected] : cases) {
    auto text = encode(message);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, expected);
    // The server side reads back what the host writes.
    auto back = decode_client_message(*text);
    ASSERT_TRUE(back.ok()) << expected << ": " << back.error().message();
    EXPECT_EQ(back->index(), message.index());
  }
}

TEST(ClientMessageEncode, InvalidUtf8IsAnEncodingFailure) {
  // The byte 0xff can never appear in valid UTF-8, so serialising the title fails and encode
  // reports an error result.
  client::WindowList list{{{1, 1, "bad \xff title", "app", PermissionLevel::Observe, 100, 100}}};
  EXPECT_FALSE(encode(ClientMessage{list}).ok());
}

TEST(ServerMessageDecode, AcceptedShapes) {
  // Wraps decoding so a failed case prints its text and error, and returns the result so callers
  // can inspect the variant.
  auto decode = [](const std::string& text) {
    auto m = decode_server_message(text);
    EXPECT_TRUE(m.ok()) << text << ": " << (m.ok() ? "" : m.error().message());
    return m;
  };
  // The "type" key need not come first, and trailing whitespace after the object is accepted.
  auto registered = decode(R"({"client_id":"0b8e6f3a-2c4d-4b1e-9f7a-6d5c4b3a2e1f","type":"registered","session_id":"3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63"}  )");
  EXPECT_EQ(std::get<server::Registered>(*registered).session_id, kId);
  EXPECT_EQ(std::get<server::PeerJoined>(*decode(R"({"type":"peer_joined","peer_id":"0b8e6f3a-2c4d-4b1e-9f7a-6d5c4b3a2e1f"})")).peer_id, kPeer);
  EXPECT_EQ(std::get<server::PeerLeft>(*decode(R"({"type":"peer_left","peer_id":"0b8e6f3a-2c4d-4b1e-9f7a-6d5c4b3a2e1f"})")).peer_id, kPeer);
  auto relay = decode(R"({"type":"relay","from":"0b8e6f3a-2c4d-4b1e-9f7a-6d5c4b3a2e1f","payload":{"type":"answer","sdp":"x"}})");
  EXPECT_EQ(std::get<server::Relay>(*relay).payload["sdp"], "x");
  auto error = decode(R"({"type":"error","code":"invalid_password","message":"nope"})");
  EXPECT_EQ(std::get<server::Error>(*error).code, ErrorCode::InvalidPassword);
  // Unknown extra fields such as "extra" are ignored rather than rejected.
  EXPECT_TRUE(std::holds_alternative<server::Pong>(*decode(R"({"type":"pong","extra":1})")));
  // An absent reason and an explicit null both decode to an empty optional.
  EXPECT_FALSE(std::get<server::Kicked>(*decode(R"({"type":"kicked"})")).reason);
  EXPECT_FALSE(std::get<server::Kicked>(*decode(R"({"type":"kicked","reason":null})")).reason);
  EXPECT_EQ(std::get<server::Kicked>(*decode(R"({"type":"kicked","reason":"bye"})")).reason, "bye");
  // 4294967296 is 2^32, one past the largest u32, and still decodes, so client_count is read as a
  // 64-bit value.
  auto status = decode(R"({"type":"session_status","session_id":"3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63","client_count":4294967296,"max_clients":10,"expires_in_secs":3600,"password_protected":true})");
  EXPECT_EQ(std::get<server::SessionStatus>(*status).client_count, 4294967296u);
  auto windows = decode(R"({"type":"window_list","windows":[]})");
  EXPECT_TRUE(std::get<server::WindowList>(*windows).windows.empty());
}

TEST(ServerMessageDecode, Rejections) {
  // Each case names a substring the error must contain. max_clients is u32, so the 2^32 that
  // client_count accepted is rejected here. "ping" is a client-only type, so the server decoder
  // treats it as unknown. Two concatenated objects are a parse error, a repeated key is reported
  // as a duplicate, and 200 nested arrays pass the decoder's recursion limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"error","code":"teapot","message":"x"})", "unknown variant `teapot`"},
      {R"({"type":"registered","session_id":"3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63"})", "missing field `client_id`"},
      {R"({"type":"session_status","session_id":"3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63","client_count":1,"max_clients":4294967296,"expires_in_secs":3600,"password_protected":true})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"hello"})", "unknown variant `hello`"},
      {R"({"type":"ping"})", "unknown variant `ping`"},
      {R"({"type":"pong"}{"type":"pong"})", "parse error"},
      {R"({"type":"pong","type":"pong"})", "duplicate field `type`"},
      {R"({"peer_id":"0b8e6f3a-2c4d-4b1e-9f7a-6d5c4b3a2e1f"})", "missing field `type`"},
      {R"({"type":"peer_joined","peer_id":"not-a-uuid"})", "UUID"},
      {R"({"type":"relay","from":"0b8e6f3a-2c4d-4b1e-9f7a-6d5c4b3a2e1f"})", "missing field `payload`"},
      {"[1,2]", "invalid type: sequence"},
      {"", "parse error"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit"},
  };
  for (const auto& [text, part] : cases) {
    auto m = decode_server_message(text);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_NE(m.error().message().find(part), std::string::npos)
        << text << " gave: " << m.error().message();
  }
}

TEST(ServerMessageEncode, RoundTripsEveryVariant) {
  const std::vector<ServerMessage> messages = {
      server::Registered{kPeer, kId},
      server::PeerJoined{kPeer},
      server::PeerLeft{kPeer},
      server::WindowList{{{1, 2, "t", "a", PermissionLevel::Observe, 100, 100}}},
      server::Relay{kPeer, nlohmann::json{{"type", "ice"}}},
      server::Error{ErrorCode::VersionMismatch, "old client"},
      server::Pong{},
      server::Kicked{"bye"},
      server::SessionStatus{kId, 2, 10, 3600, true},
  };
  // Re-encoding the decoded value must reproduce the first text, so decoding drops nothing that
  // encoding writes.
  for (const auto& m : messages) {
    auto text = encode(m);
    ASSERT_TRUE(text.ok());
    auto back = decode_server_message(*text);
    ASSERT_TRUE(back.ok()) << *text;
    EXPECT_EQ(back->index(), m.index());
    EXPECT_EQ(*encode(*back), *text);
  }
  // A default Kicked writes its reason as null, a shape the decoder accepts.
  EXPECT_EQ(*encode(ServerMessage{server::Kicked{}}), R"({"type":"kicked","reason":null})");
}

// Third-party clients may leave out the join password and the register session_id and config, but
// protocol_version stays required.
TEST(ClientMessageDecode, OptionalFieldsMayBeOmittedByThirdPartyClients) {
  auto join = decode_client_message(R"({"type":"join_session","session_id":"3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63"})");
  ASSERT_TRUE(join.ok());
  EXPECT_FALSE(std::get<client::JoinSession>(*join).password);
  auto reg = decode_client_message(R"({"type":"register","client_type":"remote","protocol_version":1})");
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(std::get<client::Register>(*reg).client_type, ClientType::Remote);
  EXPECT_FALSE(decode_client_message(R"({"type":"register","client_type":"remote"})").ok());
}

// The expected values are fixed lowercase hex digests, 64 characters each. The last check shows
// that hashing works on the UTF-8 bytes, so an escaped byte literal and the same text typed
// directly agree.
TEST(PasswordHash, Sha256HexOfTheUtf8Bytes) {
  EXPECT_EQ(hash_password(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
  EXPECT_EQ(hash_password("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_EQ(hash_password("x").size(), 64u);
  EXPECT_EQ(hash_password("p\xc3\xa4ss"), hash_password("päss"));
}

// json_name returns the snake_case wire spelling, the same text the decoder matches in an error's
// "code" field.
TEST(ErrorCodeNames, SpellingIsTheDisplayText) {
  EXPECT_EQ(json_name(ErrorCode::SessionNotFound), "session_not_found");
  EXPECT_EQ(json_name(ErrorCode::VersionMismatch), "version_mismatch");
  EXPECT_EQ(json_name(ErrorCode::PasswordRequired), "password_required");
}

}  // namespace
