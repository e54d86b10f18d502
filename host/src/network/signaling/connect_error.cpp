/*
 * Picks a user-facing message for a connection failure by case-sensitive substring checks on the
 * error text. The rules are tried in a fixed order, and the first match wins.
 */
#include "network/signaling/connect_error.hpp"

#include <fmt/format.h>

namespace vantrel_host::network {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string connect_error_message(std::string_view error, std::string_view host,
                                  std::uint16_t port, bool tls) {
  // For example, a refused connection to port 8080 suggests starting the server with --port 8080.
  if (contains(error, "Connection refused")) {
    return fmt::format(
        "Connection refused to {}:{}. Is the signaling server running? Try: vantrel-signaling "
        "--port {}",
        host, port, port);
  }
  // Reached only when the error did not say "refused". Matching is case-sensitive, so "ssl" or
  // "TLS" would not match here.
  if (tls && (contains(error, "certificate") || contains(error, "SSL") || contains(error, "tls"))) {
    return fmt::format(
        "TLS/SSL error connecting to {}:{}: {}. Try using ws:// instead of wss:// for local "
        "testing.",
        host, port, error);
  }
  if (contains(error, "Name") || contains(error, "DNS") || contains(error, "resolve")) {
    return fmt::format("Cannot resolve hostname '{}': {}. Check the server URL is correct.", host,
                       error);
  }
  return fmt::format("{} connection to {}:{} failed: {}", tls ? "WSS" : "WS", host, port, error);
}

}  // namespace vantrel_host::network
