#include "network/signaling/server_url.hpp"

#include <charconv>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

namespace vantrel_host::network {

namespace urls = boost::urls;

vantrel::Result<ServerEndpoint> normalize_server_url(const std::string& text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return vantrel::Error(fmt::format("Invalid URL: {}", parsed.error().message()));
  urls::url url(*parsed);

  std::optional<std::uint16_t> port;
  if (url.has_port() && !url.port().empty()) {
    const std::string_view text_port = url.port();
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text_port.data(), text_port.data() + text_port.size(), value);
    if (ec != std::errc{} || end != text_port.data() + text_port.size() || value > 65535) {
      return vantrel::Error("Invalid URL: invalid port number");
    }
    port = static_cast<std::uint16_t>(value);
  }

  const urls::scheme id = url.scheme_id();
  if (id == urls::scheme::http || id == urls::scheme::https) {
    try {
      url.set_scheme_id(id == urls::scheme::http ? urls::scheme::ws : urls::scheme::wss);
    } catch (const std::exception&) {
      return vantrel::Error("Failed to set scheme");
    }
  } else if (id != urls::scheme::ws && id != urls::scheme::wss) {
    return vantrel::Error(fmt::format(
        "Unsupported URL scheme: {}. Use ws://, wss://, http://, or https://", url.scheme()));
  }
  url.normalize();
  if (url.has_authority() && url.encoded_path().empty()) {
    // An empty path is written as "/" (set_path would write "/./" here).
    std::string text_with_root = fmt::format("{}://{}/", url.scheme(), url.encoded_authority());
    if (url.has_query()) text_with_root += fmt::format("?{}", url.encoded_query());
    if (url.has_fragment()) text_with_root += fmt::format("#{}", url.encoded_fragment());
    url = urls::url(*urls::parse_uri(text_with_root));
  }

  ServerEndpoint endpoint;
  endpoint.tls = url.scheme_id() == urls::scheme::wss;
  endpoint.has_host = url.has_authority() && !url.encoded_host().empty();
  if (endpoint.has_host) {
    endpoint.host = std::string(url.encoded_host());
    endpoint.connect_host = url.host_type() == urls::host_type::ipv6
                                ? std::string(url.encoded_host_address())
                                : url.host();
  } else {
    endpoint.host = "unknown";
    endpoint.connect_host = "unknown";
  }
  endpoint.port = port.value_or(endpoint.tls ? 443 : 80);
  endpoint.host_header = endpoint.host;
  if (port) endpoint.host_header += fmt::format(":{}", *port);
  endpoint.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) endpoint.target += "?" + std::string(url.encoded_query());
  endpoint.url = std::string(url.buffer());
  return endpoint;
}

}  // namespace vantrel_host::network
