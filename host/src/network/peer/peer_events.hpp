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

// One end of the candidate pair ICE selected, in the W3C terms: type "host", "srflx", "prflx" or
// "relay", protocol "udp" or "tcp", and the address and port the end uses.
struct PairEnd {
  std::string type;
  std::string protocol;
  std::string address;
};
// The W3C name of the library's candidate type ("local" is "host", "stun" is "srflx").
std::string_view candidate_type_name(std::string_view library_type);
// INFO "Selected ICE candidate pair: local relay udp 198.51.100.7:50000 <-> remote srflx udp
// 203.0.113.9:41000": which path the connection uses, also after an ICE restart.
void report_selected_pair(const PairEnd& local, const PairEnd& remote);

}  // namespace vantrel_host::network::detail
