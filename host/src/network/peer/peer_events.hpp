// What the connection reports when the WebRTC library calls back: log lines and `PeerEvent`s.
// Kept apart from the library's headers so that the reporting can be read and tested alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "network/peer/peer_connection.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host::network::detail {

inline const vantrel::log::Logger kLog{"vantrel_host::network::peer"};

using EventQueue = vantrel::async::Channel<PeerEvent>;

// Where a gathered local candidate belongs: its media section and ICE generation.
struct CandidateOrigin {
  std::string sdp_mid;
  int sdp_mline_index = 0;
  std::string username_fragment;  // empty: unknown
};

// The RTCIceCandidateInit JSON of a gathered local candidate, from the library's candidate
// attribute text ("candidate:..."). Nothing for the end-of-candidates marker (an empty text).
// The client adds it to the media section the offer names, so it carries the real mid, index
// and ufrag (an empty mid would match no section).
std::optional<std::string> local_candidate_json(std::string_view candidate_attribute,
                                                const CandidateOrigin& origin);

// Each of these runs on a library thread: it never waits, and an event that finds the queue full
// or closed is dropped.
void report_local_candidate(EventQueue& events, std::string_view candidate_attribute,
                            const CandidateOrigin& origin);
void report_connection_state(EventQueue& events, PeerConnectionState state);
void report_ice_connection_state(EventQueue& events, IceConnectionState state);
void report_data_channel_open(EventQueue& events);
void report_data_channel_error(std::string_view error);

}  // namespace vantrel_host::network::detail
