// A relay payload from a client, as the server delivers it: the request it stands for, then
// the input event or candidate inside it, decoded as the host's handling does; plus the capped,
// escaped excerpt that a warning about it would show.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "main/relay_request.hpp"
#include "network/peer/peer_connection.hpp"
#include "vantrel/core/log.hpp"
#include "vantrel/shared/json.hpp"
#include "vantrel/shared/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel_fuzz::quiet_log();
  // The server hands payloads over as JSON values decoded by the protocol's own parser.
  auto parsed = vantrel_shared::json::parse(vantrel_fuzz::text_of(data, size));
  if (!parsed) return 0;
  const nlohmann::json payload = vantrel_shared::json::to_json(*parsed);
  const auto request = vantrel_host::decode_relay_request(payload);
  (void)vantrel_host::rate_class(request);
  if (const auto* input = std::get_if<vantrel_host::relay_request::Input>(&request)) {
    (void)vantrel_shared::types::decode_input_event(input->event);
  } else if (const auto* ice = std::get_if<vantrel_host::relay_request::Ice>(&request)) {
    (void)vantrel_host::network::decode_candidate_init(ice->candidate);
  } else if (std::holds_alternative<vantrel_host::relay_request::Unknown>(request)) {
    (void)vantrel::log::escape_controls(
        vantrel::log::excerpt(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
  return 0;
}
