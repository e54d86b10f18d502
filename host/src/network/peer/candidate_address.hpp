// Name lookup for remote ICE candidates whose address is a host name. Browsers hide their
// addresses behind mDNS names ending in ".local"; those are the only names looked up. Lookups
// run on threads of their own and are bounded: per connection and for the whole process, a
// place stays taken until its lookup has really returned (a lookup cannot be interrupted), so
// names that never answer cannot pile up threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/core/async.hpp"
#include "vantrel/core/result.hpp"

namespace vantrel_host::network::detail {

// How long one candidate's name lookup may take before the candidate is given up.
inline constexpr std::chrono::milliseconds kCandidateLookupDeadline{2000};
// Lookups in flight for one connection, and for all connections together.
inline constexpr std::size_t kLookupsPerConnection = 4;
inline constexpr std::size_t kLookupsInTotal = 16;

// Whether `host` is a name that is looked up: an mDNS name (ending in ".local", in any case).
bool is_mdns_name(std::string_view host);

// A number of places for lookups in flight.
class LookupBudget {
 public:
  explicit LookupBudget(std::size_t places) : places_(places) {}
  // Takes one place; false when all are taken.
  bool try_take();
  void give_back() { taken_.fetch_sub(1); }
  std::size_t taken() const { return taken_.load(); }

 private:
  const std::size_t places_;
  std::atomic<std::size_t> taken_{0};
};

// The blocking lookup: the numeric address (IPv4 or IPv6 text) of a name.
using NameLookup = std::function<vantrel::Result<std::string>(const std::string& host)>;
vantrel::Result<std::string> system_lookup(const std::string& host);

// The numeric address of `host`, looked up by `lookup` on a thread of its own; the caller waits
// at most `deadline`. Takes one place in each budget first, and fails at once ("too many name
// lookups in flight") when one of them is full; the places are given back when the lookup
// returns, however late. A failed or late lookup is an error.
vantrel::async::awaitable<vantrel::Result<std::string>> resolve_candidate_host(
    std::string host, std::vector<std::shared_ptr<LookupBudget>> budgets,
    std::chrono::milliseconds deadline = kCandidateLookupDeadline, NameLookup lookup = system_lookup);

}  // namespace vantrel_host::network::detail
