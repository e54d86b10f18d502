// Who may use the control page: requests addressed to this agent's loopback port by name (a
// page of another site that makes its own name point at 127.0.0.1 is turned away), made by the
// page itself (its origin, not another site's or another local port's), and carrying the
// access token: in the address the agent printed (once, to log in), in the page's cookie, and,
// for every request that changes something, in a header too. Plain strings in and out, so that
// the rules can be read and tested without a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/shared/http_target.hpp"

namespace vantrel_host::control {

// The parts of a request the guard looks at. Absent headers are nothing.
struct RequestFacts {
  std::string_view method;  // "GET", "POST", ...
  std::string_view target;  // path and query, "/api/pause"
  std::string_view host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> fetch_site;  // Sec-Fetch-Site
  std::optional<std::string_view> cookie;      // every Cookie header, joined with "; "
  std::optional<std::string_view> token;       // the X-Vantrel-Token header
};

enum class Verdict {
  Allow,
  LogIn,             // the page's address with the right token: set the cookie, send to "/"
  MethodNotAllowed,  // 405
  WrongHost,         // 403: not addressed as 127.0.0.1:PORT or localhost:PORT
  WrongOrigin,       // 403: made by another page than this one
  NoToken,           // 403: no token, or a wrong one
};

struct Decision {
  Verdict verdict;
  std::string_view reason;  // for the response and the log
};

inline constexpr std::string_view kTokenHeader = "X-Vantrel-Token";

class RequestGuard {
 public:
  RequestGuard(std::string token, std::uint16_t port);

  Decision check(const RequestFacts& request) const;

  // "vantrel_control_PORT": cookies are kept per host name, not per port.
  const std::string& cookie_name() const { return cookie_name_; }
  // The Set-Cookie value that logs a browser in.
  std::string login_cookie() const;
  const std::string& token() const { return token_; }
  std::uint16_t port() const { return port_; }

 private:
  bool host_allowed(std::string_view host) const;
  std::optional<std::string_view> cookie_token(std::string_view cookies) const;

  std::string token_;
  std::uint16_t port_;
  std::string cookie_name_;
};

using vantrel_shared::http::path_of;
using vantrel_shared::http::query_value;

}  // namespace vantrel_host::control
