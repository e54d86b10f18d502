// The message a failed connection attempt is reported with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel_host::network {

// Turns the failure text `error` of connecting to host:port into one message, by the first
// matching rule: connection refused; (TLS only) a certificate/SSL/tls problem; a name that does
// not resolve; anything else.
std::string connect_error_message(std::string_view error, std::string_view host,
                                  std::uint16_t port, bool tls);

}  // namespace vantrel_host::network
