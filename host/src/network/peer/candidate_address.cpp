/*
 * Resolves mDNS host names of remote ICE candidates away from the coroutine's thread, with bounded
 * concurrency. LookupBudget counts places with a compare-exchange loop, system_lookup is the
 * blocking getaddrinfo resolver, and resolve_candidate_host takes a place in every budget, runs
 * the lookup on a detached thread and races it against a steady timer. Both feed one single-use
 * Completion, so the first of answer, timeout or thread failure decides the result.
 */
#include "network/peer/candidate_address.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "network/peer/completion.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host::network::detail {

namespace {

using vantrel::Error;
using vantrel::Result;
using vantrel::async::error_code;

}  // namespace

bool is_mdns_name(std::string_view host) {
  constexpr std::string_view kSuffix = ".local";
  // Strictly longer than the suffix, so ".local" alone is not a name while "a.local" is.
  if (host.size() <= kSuffix.size()) return false;
  const auto tail = host.substr(host.size() - kSuffix.size());
  // Only the host side is lowered because the suffix is already lower case: "Host.LOCAL" matches.
  return std::equal(tail.begin(), tail.end(), kSuffix.begin(), kSuffix.end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool LookupBudget::try_take() {
  std::size_t taken = taken_.load();
  // On a lost race compare_exchange_weak reloads `taken` and the limit is checked again, so
  // concurrent takers never pass places_: with 4 places and two callers at 3, one reaches 4 and
  // the other returns false.
  do {
    if (taken >= places_) return false;
  } while (!taken_.compare_exchange_weak(taken, taken + 1));
  return true;
}

Result<std::string> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_DGRAM keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return Error(fmt::format("Failed to resolve {}: {}", host, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  char text[NI_MAXHOST];
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // The first address that converts to numeric text wins; NI_NUMERICHOST avoids a reverse
    // lookup.
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      return std::string(text);
    }
  }
  return Error(fmt::format("Failed to resolve {}: no usable address", host));
}

vantrel::async::awaitable<Result<std::string>> resolve_candidate_host(
    std::string host, std::vector<std::shared_ptr<LookupBudget>> budgets, std::chrono::milliseconds deadline,
    NameLookup lookup) {
  namespace asio = vantrel::async::asio;
  using Done = Completion<Result<std::string>>;
  // All or nothing: failing at budget i gives back the places already taken in budgets 0 to i-1.
  for (std::size_t i = 0; i < budgets.size(); ++i) {
    if (!budgets[i]->try_take()) {
      for (std::size_t j = 0; j < i; ++j) budgets[j]->give_back();
      co_return Error(fmt::format("Failed to resolve {}: too many name lookups in flight", host));
    }
  }
  auto executor = co_await asio::this_coro::executor;
  // The timer lives on this coroutine's executor; the lookup thread only posts to it.
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  Result<std::string> abandoned =
      Error(fmt::format("Failed to resolve {}: lookup abandoned", host));
  auto start = [host, deadline, timer, executor, budgets, lookup = std::move(lookup)](Done done) {
    timer->async_wait([done, host, deadline](error_code ec) {
      // An error means the lookup finished first and cancelled the timer; the result is already
      // delivered.
      if (ec) return;
      done(Error(fmt::format("Failed to resolve {}: no answer within {}", host,
                             vantrel::log::human_duration(deadline))));
    });
    // A lookup cannot be interrupted: one that outlives the deadline finishes on its own thread,
    // its late answer is ignored, and its places are given back only then.
    auto run = [done, host, timer, executor, budgets, lookup] {
      // Whichever of this call and the timer comes first decides; the other call is ignored.
      done(lookup(host));
      for (const auto& budget : budgets) budget->give_back();
      // Cancelled through the executor because the timer belongs to the coroutine's thread, not
      // this one.
      asio::post(executor, [timer] { timer->cancel(); });
    };
    try {
      std::thread(run).detach();
    } catch (const std::system_error&) {
      // No thread will give the places back, so it happens here; the timer firing later finds done
      // already called.
      for (const auto& budget : budgets) budget->give_back();
      done(Error(fmt::format("Failed to resolve {}: cannot start a lookup thread", host)));
    }
  };
  // `abandoned` resumes the coroutine if every copy of the completion disappears without being
  // called.
  co_return co_await await_completion<Result<std::string>>(std::move(start), std::move(abandoned));
}

}  // namespace vantrel_host::network::detail
