#include "control/request_guard.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "control/access_token.hpp"

namespace vantrel_host::control {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

RequestGuard::RequestGuard(std::string token, std::uint16_t port)
    : token_(std::move(token)), port_(port), cookie_name_(fmt::format("vantrel_control_{}", port)) {}

std::string RequestGuard::login_cookie() const {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name_, token_);
}

bool RequestGuard::host_allowed(std::string_view host) const {
  const std::string port = fmt::format(":{}", port_);
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (host.size() == name.size() + port.size() && equals_ignoring_case(host.substr(0, name.size()), name) &&
        host.substr(name.size()) == port) {
      return true;
    }
  }
  return false;
}

std::optional<std::string_view> RequestGuard::cookie_token(std::string_view cookies) const {
  while (!cookies.empty()) {
    const auto semicolon = cookies.find(';');
    const std::string_view pair = trim(cookies.substr(0, semicolon));
    cookies = semicolon == std::string_view::npos ? std::string_view{} : cookies.substr(semicolon + 1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == cookie_name_) return pair.substr(equals + 1);
  }
  return std::nullopt;
}

Decision RequestGuard::check(const RequestFacts& request) const {
  const bool post = request.method == "POST";
  if (!post && request.method != "GET" && request.method != "HEAD") {
    return {Verdict::MethodNotAllowed, "Method not allowed"};
  }
  if (!host_allowed(request.host)) {
    return {Verdict::WrongHost, "The control page answers only as 127.0.0.1 or localhost with its own port"};
  }
  // Browsers name the page a request comes from; it must be this page, as it was addressed.
  if (request.origin && !(request.origin->starts_with("http://") &&
                          equals_ignoring_case(request.origin->substr(7), request.host))) {
    return {Verdict::WrongOrigin, "Not from the control page"};
  }
  if (request.fetch_site && *request.fetch_site != "same-origin" && *request.fetch_site != "none") {
    // A link from another page may still log in with the printed address.
    const bool login_link = !post && path_of(request.target) == "/" && query_value(request.target, "token");
    if (!login_link) return {Verdict::WrongOrigin, "Not from the control page"};
  }
  if (post) {
    if (!request.origin) return {Verdict::WrongOrigin, "A change must come from the control page"};
    if (!request.token || !same_token(token_, *request.token)) return {Verdict::NoToken, "Missing or wrong token"};
  }
  if (!post && path_of(request.target) == "/") {
    if (auto given = query_value(request.target, "token")) {
      if (same_token(token_, *given)) return {Verdict::LogIn, "Logged in"};
      return {Verdict::NoToken, "Wrong token"};
    }
  }
  const auto cookie = request.cookie ? cookie_token(*request.cookie) : std::nullopt;
  if (!cookie || !same_token(token_, *cookie)) return {Verdict::NoToken, "Missing or wrong token"};
  return {Verdict::Allow, ""};
}

}  // namespace vantrel_host::control
