// The candidate member of an "ice" payload: the W3C RTCIceCandidateInit decoding.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "network/peer/peer_connection.hpp"
#include "vantrel/shared/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel_fuzz::quiet_log();
  auto parsed = vantrel_shared::json::parse(vantrel_fuzz::text_of(data, size));
  if (!parsed) return 0;
  auto init = vantrel_host::network::decode_candidate_init(vantrel_shared::json::to_json(*parsed));
  if (init) (void)vantrel::log::escape_controls(init->candidate);
  return 0;
}
