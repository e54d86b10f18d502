// One frame as a client sends it, through what the server does before the registry sees it:
// the JSON cost check, decoding, and the error reply that quotes the decoder's complaint.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_cost.hpp"
#include "server_limits.hpp"
#include "session_registry.hpp"
#include "vantrel/core/utf8.hpp"

using namespace vantrel_signaling;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  static const ServerLimits limits;
  // The first byte picks the role whose budget applies.
  const RoleLimits& role = size > 0 && data[0] % 3 == 0 ? limits.host
                           : size > 0 && data[0] % 3 == 1 ? limits.remote
                                                         : limits.unjoined;
  if (frame.size() > role.max_message_bytes) return 0;
  if (json_over_budget(frame, role.json)) return 0;
  auto decoded = protocol::decode_client_message(frame);
  if (!decoded) {
    const std::string reply = error_message_text(protocol::ErrorCode::InvalidMessage, decoded.error().message());
    // Replies are well-formed UTF-8 and quote no more than an excerpt.
    if (!vantrel::utf8::is_valid(reply) || reply.size() > 400) __builtin_trap();
    return 0;
  }
  // Whatever decodes encodes again (relays and window lists go back out to other clients).
  (void)protocol::type_name(*decoded);
  (void)protocol::encode(*decoded);
  return 0;
}
