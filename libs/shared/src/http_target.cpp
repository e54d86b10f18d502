/*
 * Splits an HTTP request target into its path and looks up query parameters by exact, undecoded
 * key.
 */
#include "vantrel/shared/http_target.hpp"

namespace vantrel_shared::http {

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<std::string_view> query_value(std::string_view target, std::string_view key) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto equals = pair.find('=');
    // The first matching pair wins: in "/a?x=1&y&x=2", x gives "1" and y gives "", and an absent
    // "?" or key gives nothing.
    if (pair.substr(0, equals) == key) return equals == std::string_view::npos ? "" : pair.substr(equals + 1);
  }
  return std::nullopt;
}

}  // namespace vantrel_shared::http
