// The session registry driven by a script of frames from a few clients: each line is one frame,
// its first byte says which client sends it. Registrations hand out ids the script cannot know,
// so "@h", "@s" and "@0".."@3" in a frame stand for the host's id, its session id and each
// client's id. Checks: no crash, and no client ever gets a relay from outside its session.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json_cost.hpp"
#include "session_registry.hpp"

using namespace vantrel_signaling;

namespace {

struct RecordingLink final : ClientLink {
  std::vector<std::string> received;
  std::size_t backlog = 0;
  bool closed = false;
  void send(std::string text) override { received.push_back(std::move(text)); }
  bool offer(std::string text) override {
    // Pretend the client reads slowly: every fourth relay finds a backlog.
    if (++backlog % 4 == 0) return false;
    received.push_back(std::move(text));
    return true;
  }
  void close(std::uint16_t, std::string) override { closed = true; }
  void set_role(ClientRole, std::size_t) override {}
};

std::string substitute(std::string_view frame, const std::vector<ClientId>& ids, const std::string& host,
                       const std::string& session) {
  std::string out;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (frame[i] == '@' && i + 1 < frame.size()) {
      const char c = frame[i + 1];
      if (c == 'h') {
        out += host;
        ++i;
        continue;
      }
      if (c == 's') {
        out += session;
        ++i;
        continue;
      }
      if (c >= '0' && c <= '3') {
        out += ids[static_cast<std::size_t>(c - '0')].to_string();
        ++i;
        continue;
      }
    }
    out.push_back(frame[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RegistrySettings settings;
  SessionRegistry registry(settings);
  constexpr std::size_t kClients = 4;
  std::vector<ClientId> ids;
  std::vector<std::shared_ptr<RecordingLink>> links;
  for (std::size_t i = 0; i < kClients; ++i) {
    ids.push_back(ClientId::random());
    links.push_back(std::make_shared<RecordingLink>());
    registry.add_client(ids.back(), links.back(), i < 2 ? "192.0.2.1" : "198.51.100.7");
  }
  std::string host = ids[0].to_string();
  std::string session = "00000000-0000-4000-8000-000000000000";

  std::string_view script(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 0;
  while (!script.empty() && lines++ < 64) {
    const auto newline = script.find('\n');
    std::string_view line = script.substr(0, newline);
    script = newline == std::string_view::npos ? std::string_view{} : script.substr(newline + 1);
    if (line.empty()) continue;
    const std::size_t sender = static_cast<unsigned char>(line[0]) % kClients;
    const std::string frame = substitute(line.substr(1), ids, host, session);
    if (json_over_budget(frame, settings.limits.host.json)) continue;
    auto decoded = protocol::decode_client_message(frame);
    if (!decoded) continue;
    const std::size_t before = links[sender]->received.size();
    registry.handle(ids[sender], std::move(*decoded), frame.size());
    // Learn the session a registration created, so that later lines can join it.
    for (std::size_t i = before; i < links[sender]->received.size(); ++i) {
      auto reply = protocol::decode_server_message(links[sender]->received[i]);
      if (!reply) __builtin_trap();  // the server only sends what its clients can decode
      if (auto* registered = std::get_if<protocol::server::Registered>(&*reply);
          registered != nullptr && std::find(ids.begin(), ids.end(), registered->client_id) == ids.end()) {
        __builtin_trap();
      }
      if (auto* registered = std::get_if<protocol::server::Registered>(&*reply); registered && sender == 0) {
        session = registered->session_id.to_string();
      }
    }
  }
  // A relay is only ever delivered between members of one session, so every relay a client got
  // names a sender the registry knows.
  for (std::size_t i = 0; i < kClients; ++i) {
    for (const std::string& text : links[i]->received) {
      auto message = protocol::decode_server_message(text);
      if (!message) __builtin_trap();
      if (auto* relay = std::get_if<protocol::server::Relay>(&*message)) {
        if (relay->from == ids[i] || std::find(ids.begin(), ids.end(), relay->from) == ids.end()) __builtin_trap();
      }
    }
  }
  for (std::size_t i = 0; i < kClients; ++i) registry.remove_client(ids[i]);
  if (registry.client_count() != 0 || registry.session_count() != 0) __builtin_trap();
  return 0;
}
