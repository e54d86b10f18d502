// The signaling server's URL: normalization (http becomes ws, https becomes wss) and the
// parts a connection needs.
#pragma once

#include <cstdint>
#include <string>

#include "vantrel/core/result.hpp"

namespace vantrel_host::network {

struct ServerEndpoint {
  std::string url;           // the normalized URL, as logged
  bool tls = false;          // wss
  bool has_host = false;
  std::string host;          // the URL's host text, or "unknown" when it has none
  std::string connect_host;  // the host to resolve (IPv6 literals without brackets)
  std::uint16_t port = 0;    // the URL's port, else the scheme's default
  std::string host_header;   // host, plus ":port" when the URL names a port
  std::string target;        // path and query, "/" at least
};

// Parses and normalizes a server URL. Errors: the URL parser's, "Unsupported URL scheme: {}.
// Use ws://, wss://, http://, or https://", and "Invalid URL: ..." for every malformed URL
// (no host, a bad port, blanks or control characters, dot segments, user info, a fragment).
vantrel::Result<ServerEndpoint> normalize_server_url(const std::string& text);

}  // namespace vantrel_host::network
