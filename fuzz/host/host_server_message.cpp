// A text frame from the signaling server: decoded, then turned into the client's event (with
// the log lines it writes), as the signaling client does.
#include "fuzz_support.hpp"
#include "network/signaling/server_message_handler.hpp"
#include "vantrel/shared/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel_fuzz::quiet_log();
  auto message = vantrel_shared::protocol::decode_server_message(std::string(vantrel_fuzz::text_of(data, size)));
  if (!message) {
    (void)vantrel::log::escape_controls(message.error().message());
    return 0;
  }
  auto event = vantrel_host::network::handle_server_message(std::move(*message), size % 2 == 0);
  (void)event;
  return 0;
}
