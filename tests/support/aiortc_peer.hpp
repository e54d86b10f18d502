// An independent WebRTC peer for tests: tests/peers/aiortc_answerer.py (Debian's python3-aiortc)
// driven over a Unix socket with one JSON object per line. It answers offers and checks the
// order and content of the test messages it receives on the "frames" data channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json_line_peer.hpp"
#include "process.hpp"

namespace vantrel_test {

class AiortcPeer {
 public:
  // Starts the peer and connects to it; throws std::runtime_error when it does not come up.
  AiortcPeer() : peer_("aiortc_answerer.py") {}

  // Sends one request and returns the reply; throws on a timeout, a lost peer or {"ok": false}.
  nlohmann::json request(const nlohmann::json& command,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return peer_.request(command, timeout);
  }
  // The answer SDP for an offer and the host's candidates (RTCIceCandidateInit JSON texts).
  std::string answer(const std::string& offer_sdp, const std::vector<std::string>& candidates);
  nlohmann::json stats() { return request({{"cmd", "stats"}}); }

  Process& process() { return peer_.process(); }

 private:
  JsonLinePeer peer_;
};

// A test message as the peer checks it: sender byte, big-endian sequence number, then a filler
// whose byte i is (seq * 31 + sender * 7 + i) mod 256.
std::vector<std::uint8_t> numbered_message(std::uint8_t sender, std::uint32_t seq,
                                           std::size_t size);

}  // namespace vantrel_test
