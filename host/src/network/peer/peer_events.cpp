/*
 * Turns the library's callbacks into log lines and PeerEvents on the connection's queue. Every
 * event goes through queue, which discards the result of try_send, so a full or closed queue drops
 * the event instead of blocking a library thread. local_candidate_json formats a gathered
 * candidate as RTCIceCandidateInit JSON. report_connection_state adds ConnectionClosed after a
 * Failed or Closed state.
 */
#include "network/peer/peer_events.hpp"

#include <nlohmann/json.hpp>

#include "vantrel/shared/json.hpp"

namespace vantrel_host::network::detail {
namespace {

void queue(EventQueue& events, PeerEvent event) {
  // try_send never waits: with 32 undelivered events the newest is dropped.
  (void)events.try_send(vantrel::async::error_code{}, std::move(event));
}

}  // namespace

std::optional<std::string> local_candidate_json(std::string_view candidate_attribute,
                                                const CandidateOrigin& origin) {
  // An empty attribute is the end-of-candidates marker: no JSON, so report_local_candidate queues
  // nothing.
  if (candidate_attribute.empty()) return std::nullopt;
  std::string candidate(candidate_attribute);
  // Adds the prefix when the library gives the attribute without it, so the client always receives
  // "candidate:...".
  if (!candidate.starts_with("candidate:")) candidate.insert(0, "candidate:");
  // ordered_json keeps insertion order, so the text reads candidate, sdpMid, sdpMLineIndex,
  // usernameFragment.
  nlohmann::ordered_json json;
  json["candidate"] = std::move(candidate);
  json["sdpMid"] = origin.sdp_mid;
  json["sdpMLineIndex"] = origin.sdp_mline_index;
  // An unknown ufrag is sent as JSON null, not as an empty string.
  if (origin.username_fragment.empty()) {
    json["usernameFragment"] = nullptr;
  } else {
    json["usernameFragment"] = origin.username_fragment;
  }
  auto text = vantrel_shared::json::dump(json);
  // If serialisation fails the candidate is silently not reported.
  if (!text) return std::nullopt;
  return std::move(text).value();
}

void report_local_candidate(EventQueue& events, std::string_view candidate_attribute,
                            const CandidateOrigin& origin) {
  if (auto json = local_candidate_json(candidate_attribute, origin)) {
    queue(events, peer_event::IceCandidate{std::move(*json)});
  }
}

void report_connection_state(EventQueue& events, PeerConnectionState state) {
  kLog.info("Peer connection state: {}", name(state));
  queue(events, peer_event::ConnectionStateChanged{state});
  // ConnectionClosed is queued after the state change, so a consumer sees the state first; each of
  // the two can be dropped on its own when the queue is full.
  if (state == PeerConnectionState::Failed || state == PeerConnectionState::Closed) {
    queue(events, peer_event::ConnectionClosed{});
  }
}

void report_ice_connection_state(EventQueue& events, IceConnectionState state) {
  kLog.debug("ICE connection state: {}", name(state));
  queue(events, peer_event::IceConnectionStateChanged{state});
}

void report_data_channel_open(EventQueue& events) {
  kLog.info("Data channel opened");
  queue(events, peer_event::DataChannelOpen{});
}

void report_data_channel_error(std::string_view error) {
  kLog.error("Data channel error: {}", error);
}

// Only "local" and "stun" need renaming; any other name passes through unchanged.
std::string_view candidate_type_name(std::string_view library_type) {
  if (library_type == "local") return "host";
  if (library_type == "stun") return "srflx";
  return library_type;  // "prflx" and "relay" are the same in both
}

void report_selected_pair(const PairEnd& local, const PairEnd& remote) {
  kLog.info("Selected ICE candidate pair: local {} {} {} <-> remote {} {} {}", local.type, local.protocol,
            local.address, remote.type, remote.protocol, remote.address);
}

}  // namespace vantrel_host::network::detail
