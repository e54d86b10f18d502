#include "network/signaling/server_url.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "vantrel/core/utf8.hpp"

namespace vantrel_host::network {
namespace {

namespace urls = boost::urls;
using vantrel::Error;

// Characters a host name may hold as written in the URL (no percent-escapes: a connection
// must go to exactly the host the text shows).
bool is_host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// A port of one to five digits, 1..65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Whether a segment of the path is "." or "..", plainly or percent-escaped: a server would
// resolve them into another target than the one written.
bool is_dot_segment(std::string_view segment) {
  std::string decoded;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment.substr(i, 3) == "%2e" || segment.substr(i, 3) == "%2E") {
      decoded += '.';
      i += 2;
    } else {
      decoded += segment[i];
    }
  }
  return decoded == "." || decoded == "..";
}

}  // namespace

vantrel::Result<ServerEndpoint> normalize_server_url(const std::string& text) {
  // Blanks and control characters are refused before the URL parser sees them.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte >= 0x7f;
      })) {
    return Error("Invalid URL: blanks, control characters and non-ASCII characters are not allowed");
  }
  // The scheme and the "//" of an authority are checked before the URL parser sees the text: it
  // asserts on some inputs without an authority (such as "wwss:#").
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return Error("Invalid URL: no scheme (write ws://host:port/path)");
  const std::string scheme = vantrel::utf8::to_lower(text.substr(0, colon));
  if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") {
    const bool well_formed = std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                             std::all_of(scheme.begin(), scheme.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                             });
    if (!well_formed) return Error("Invalid URL: invalid scheme");
    return Error(fmt::format("Unsupported URL scheme: {}. Use ws://, wss://, http://, or https://", text.substr(0, colon)));
  }
  if (text.compare(colon + 1, 2, "//") != 0) return Error("Invalid URL: no host (write the server as ws://host:port/path)");
  auto parsed = urls::parse_uri(text);
  if (!parsed) return Error(fmt::format("Invalid URL: {}", parsed.error().message()));
  // Everything is read from the parsed view; the URL is written anew from its checked parts
  // (no mutable copy: the library's copying asserts on some inputs it accepted).
  const urls::url_view& url = *parsed;

  const urls::scheme id = url.scheme_id();
  if (id != urls::scheme::http && id != urls::scheme::https && id != urls::scheme::ws && id != urls::scheme::wss) {
    return Error(fmt::format("Unsupported URL scheme: {}. Use ws://, wss://, http://, or https://", url.scheme()));
  }
  const bool tls = id == urls::scheme::https || id == urls::scheme::wss;

  if (!url.has_authority() || url.encoded_host().empty()) {
    return Error("Invalid URL: no host (write the server as ws://host:port/path)");
  }
  if (url.has_userinfo()) return Error("Invalid URL: user names and passwords do not belong in the server URL");
  std::optional<std::uint16_t> port;
  if (url.has_port()) {
    port = parse_port(std::string_view(url.port().data(), url.port().size()));
    if (!port) return Error("Invalid URL: invalid port number");
  }
  const urls::host_type host_type = url.host_type();
  const std::string_view encoded_host(url.encoded_host().data(), url.encoded_host().size());
  if (host_type == urls::host_type::name &&
      !std::all_of(encoded_host.begin(), encoded_host.end(), is_host_name_char)) {
    return Error("Invalid URL: invalid host name");
  }
  if (host_type == urls::host_type::ipvfuture) return Error("Invalid URL: invalid host name");
  const std::string_view path(url.encoded_path().data(), url.encoded_path().size());
  if (!path.empty() && path.front() != '/') return Error("Invalid URL: the path must begin with /");
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (is_dot_segment(path.substr(start, end - start))) {
      return Error("Invalid URL: the path must not contain . or .. segments");
    }
    start = end + 1;
  }
  if (url.has_fragment()) return Error("Invalid URL: a fragment (#...) is not sent to a server");

  ServerEndpoint endpoint;
  endpoint.tls = tls;
  endpoint.has_host = true;
  // Host names are case-insensitive: written in lower case.
  std::string host(encoded_host);
  if (host_type == urls::host_type::name) host = vantrel::utf8::to_lower(host);
  endpoint.host = host;
  endpoint.connect_host =
      host_type == urls::host_type::ipv6 ? std::string(url.encoded_host_address()) : host;
  endpoint.port = port.value_or(endpoint.tls ? 443 : 80);
  endpoint.host_header = endpoint.host;
  if (port) endpoint.host_header += fmt::format(":{}", *port);
  endpoint.target = path.empty() ? "/" : std::string(path);
  if (url.has_query()) endpoint.target += "?" + std::string(url.encoded_query());
  endpoint.url = fmt::format("{}://{}{}", endpoint.tls ? "wss" : "ws", endpoint.host_header, endpoint.target);
  return endpoint;
}

}  // namespace vantrel_host::network
