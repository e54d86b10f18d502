// The signaling server's URL from the command line, the file or the environment: refused with
// an error, or turned into an endpoint whose parts agree with the normalized URL.
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "network/signaling/server_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel_fuzz::quiet_log();
  auto endpoint = vantrel_host::network::normalize_server_url(std::string(vantrel_fuzz::text_of(data, size)));
  if (!endpoint) return 0;
  // What is connected to and requested must be what the logged URL says.
  const std::string expected = std::string(endpoint->tls ? "wss://" : "ws://") + endpoint->host_header + endpoint->target;
  if (endpoint->url != expected || endpoint->host.empty() || endpoint->port == 0 || endpoint->target.empty() ||
      endpoint->target.front() != '/') {
    std::abort();
  }
  // The normalized URL is accepted again as it is.
  auto again = vantrel_host::network::normalize_server_url(endpoint->url);
  if (!again || again->url != endpoint->url) std::abort();
  return 0;
}
