/*
 * Helpers for the aiortc test peer: they turn an offer into an answer SDP and build the numbered
 * messages the peer checks.
 */
#include "aiortc_peer.hpp"

namespace vantrel_test {

std::string AiortcPeer::answer(const std::string& offer_sdp,
                               const std::vector<std::string>& candidates) {
  nlohmann::json list = nlohmann::json::array();
  // Each candidate is JSON text and is parsed into an object here, so malformed text throws before
  // anything is sent.
  for (const auto& c : candidates) list.push_back(nlohmann::json::parse(c));
  return request({{"cmd", "offer"}, {"sdp", offer_sdp}, {"candidates", list}})["sdp"];
}

std::vector<std::uint8_t> numbered_message(std::uint8_t sender, std::uint32_t seq,
                                           std::size_t size) {
  std::vector<std::uint8_t> message(size);
  message[0] = sender;
  // Stores the sequence number big-endian in bytes 1 to 4. For i = 0 the shift is 24, so the top
  // byte comes first.
  for (int i = 0; i < 4; ++i) message[1 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  for (std::size_t i = 5; i < size; ++i) {
    // The filler counts from 0 at byte 5, and the cast wraps the value mod 256. For example,
    // sender 2 and seq 1 put 31 + 14 = 45 in byte 5. The first five writes need size of at least
    // 5.
    message[i] = static_cast<std::uint8_t>(seq * 31 + sender * 7u + (i - 5));
  }
  return message;
}

}  // namespace vantrel_test
