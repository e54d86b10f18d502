// Writes golden files with the host's own serializers, so that the browser viewer's tests can
// check that both sides agree byte for byte: frame chunks and an audio block as the streaming
// engine builds them, and signaling messages and relay payloads as the protocol library and the
// host encode them.
//
// Usage: golden_writer DIRECTORY
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "streaming/wire_format.hpp"
#include "vantrel/shared/protocol.hpp"
#include "vantrel/shared/types.hpp"

namespace {

namespace fs = std::filesystem;
namespace proto = vantrel_shared::protocol;
namespace types = vantrel_shared::types;
namespace wire = vantrel_host::streaming;

// Returns false when the file cannot be opened or the write fails, since the stream's state is
// checked only after the write; an existing file is truncated, so a rerun replaces the old golden
// bytes.
bool write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Writes the string's bytes unchanged, with no newline conversion, so the JSON lines match byte
// for byte.
bool write_text(const fs::path& path, const std::string& text) {
  return write_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

types::Uuid uuid(const char* text) { return types::Uuid::parse(text).value(); }

template <class Message>
std::string encoded(const Message& message) {
  // On failure the program exits at once with status 1 rather than writing a shorter line; files
  // already written stay behind.
  auto text = proto::encode(message);
  if (!text) {
    std::fprintf(stderr, "encoding failed: %s\n", text.error().message().c_str());
    std::exit(1);
  }
  return *text;
}

// Byte i of the test JPEG payload; the viewer's tests build the same pattern.
std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 31 + 7) & 0xff); }

// Appends the float's IEEE bits least significant byte first, whatever the host's byte order; for
// example 1.0f (bits 0x3F800000) becomes 00 00 80 3F.
void append_float_le(std::vector<std::uint8_t>& out, float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

}  // namespace

int main(int argc, char** argv) {
  // Status 2 marks a usage error, apart from status 1 for a directory or file that could not be
  // written.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  std::error_code ec;
  // The error_code overload reports failure here instead of throwing, and an existing directory is
  // not an error.
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  // Each write is ANDed into this flag, so every file is still attempted after one fails, and the
  // failure is reported once at the end.
  bool ok = true;

  // Frame chunks: a 20000-byte JPEG stand-in in three chunks, with values that need every byte
  // of their fields.
  std::vector<std::uint8_t> jpeg(20000);
  for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = pattern_byte(i);
  wire::FrameChunkHeader header;
  // 0xFFFFFFFE, the window id and the millisecond timestamp each need every byte of their fields,
  // so a reader that drops or reorders bytes gets a different value.
  header.sequence = 0xFFFFFFFEu;
  header.width = 1280;
  header.height = 720;
  header.window_id = 0x0123456789ABCDEFull;
  header.timestamp_ms = 1700000000123ull;
  const auto chunks = wire::build_frame_chunks(header, jpeg);
  // The files are numbered in the order the chunks come back, starting at frame_chunk_0.bin.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ok &= write_file(dir / ("frame_chunk_" + std::to_string(i) + ".bin"), *chunks[i]);
  }

  // Audio block: 960 stereo frames, left i/960 and right -i/1920, at a position above 2^32.
  std::vector<std::uint8_t> samples;
  for (int i = 0; i < 960; ++i) {
    append_float_le(samples, static_cast<float>(i) / 960.0f);
    append_float_le(samples, -static_cast<float>(i) / 1920.0f);
  }
  // 2^33 + 960 = 8589935552 does not fit in 32 bits, so a reader that truncates the position to 32
  // bits disagrees with the golden file.
  ok &= write_file(dir / "audio_block.bin", *wire::build_audio_message((1ull << 33) + 960, 960, samples));

  // Messages a viewer sends, one per line.
  const auto session = uuid("3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b4f1a63");
  const auto host = uuid("0b8e6f3a-2c4d-4b1e-9f7a-6d5c4b3a2e1f");
  std::string client_lines;
  client_lines += encoded(proto::ClientMessage{proto::client::JoinSession{session, std::nullopt}}) + "\n";
  // The password holds a double quote, a space and non-ASCII bytes, so the encoder's escaping is
  // pinned down as well.
  client_lines += encoded(proto::ClientMessage{proto::client::JoinSession{session, std::string("p\"w \xC3\xA9")}}) + "\n";
  client_lines += encoded(proto::ClientMessage{proto::client::LeaveSession{}}) + "\n";
  client_lines += encoded(proto::ClientMessage{proto::client::Ping{}}) + "\n";
  // The relay payload is a JSON object passed through as it is, carrying a select_window request
  // for window 4242.
  client_lines += encoded(proto::ClientMessage{proto::client::Relay{host, nlohmann::json{{"type", "select_window"}, {"window_id", 4242}}}}) + "\n";
  ok &= write_text(dir / "client_messages.jsonl", client_lines);

  // Input events as the host's own record encoding writes them.
  const types::Modifiers command_shift{true, false, false, true};
  // The events cover all three mouse buttons, fractional and integer coordinates, a scroll and
  // keys with and without modifiers.
  const types::InputEvent events[] = {
      types::MouseMove{412.5, 88.0},
      types::MouseDown{types::MouseButton::Left, 412.5, 88.0},
      types::MouseUp{types::MouseButton::Right, 0.0, 799.0},
      types::MouseDown{types::MouseButton::Middle, 1.25, 2.0},
      types::Scroll{0.0, -3.0, 10.0, 20.0},
      types::KeyDown{36, command_shift},
      types::KeyUp{0, types::Modifiers{}},
  };
  std::string event_lines;
  for (const auto& event : events) event_lines += types::to_json(event).dump() + "\n";
  ok &= write_text(dir / "input_events.jsonl", event_lines);

  // Messages a viewer receives, including the host's relay payloads.
  types::WindowInfo mix{4242, 567, "Mix \"A\" \xE2\x80\x93 \x01", "Pro Tools", types::PermissionLevel::Interact, 1280, 800};
  types::WindowInfo plugin{77, 567, "", "Pro Tools", types::PermissionLevel::MixControl, 400, 300};
  const nlohmann::json offer{{"type", "offer"}, {"sdp", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}};
  const nlohmann::json ice{{"type", "ice"},
                           {"candidate", {{"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host"},
                                          {"sdpMLineIndex", 0}, {"sdpMid", "0"}, {"usernameFragment", "abcd"}}}};
  const nlohmann::json selected{{"type", "window_selected"}, {"window_id", 4242}, {"success", true}};
  const nlohmann::json deselected{{"type", "window_deselected"}, {"window_id", 77}, {"success", false}};
  const nlohmann::json capture{{"type", "capture_windows"}, {"window_ids", {4242, 77}}};
  std::string server_lines;
  server_lines += encoded(proto::ServerMessage{proto::server::Registered{host, session}}) + "\n";
  server_lines += encoded(proto::ServerMessage{proto::server::PeerJoined{host}}) + "\n";
  server_lines += encoded(proto::ServerMessage{proto::server::PeerLeft{host}}) + "\n";
  server_lines += encoded(proto::ServerMessage{proto::server::WindowList{{mix, plugin}}}) + "\n";
  // Each payload is wrapped in a server Relay from the host, one line each, in the order offer,
  // ice, selected, deselected, capture.
  for (const auto& payload : {offer, ice, selected, deselected, capture}) {
    server_lines += encoded(proto::ServerMessage{proto::server::Relay{host, payload}}) + "\n";
  }
  server_lines += encoded(proto::ServerMessage{proto::server::Error{proto::ErrorCode::InvalidPassword, "Invalid password"}}) + "\n";
  server_lines += encoded(proto::ServerMessage{proto::server::Pong{}}) + "\n";
  // Kicked is written both without and with a reason, so an absent optional field and a present
  // one are both covered.
  server_lines += encoded(proto::ServerMessage{proto::server::Kicked{std::nullopt}}) + "\n";
  server_lines += encoded(proto::ServerMessage{proto::server::Kicked{std::string("bye")}}) + "\n";
  server_lines += encoded(proto::ServerMessage{proto::server::SessionStatus{session, 2, 10, 3600, true}}) + "\n";
  ok &= write_text(dir / "server_messages.jsonl", server_lines);

  if (!ok) {
    std::fprintf(stderr, "could not write every golden file into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
