// Name lookup for remote ICE candidates whose address is a host name (browsers hide their
// addresses behind mDNS ".local" names).
#pragma once

#include <chrono>
#include <string>

#include "vantrel/core/async.hpp"
#include "vantrel/core/result.hpp"

namespace vantrel_host::network::detail {

// How long one candidate's name lookup may take before the candidate is given up.
inline constexpr std::chrono::milliseconds kCandidateLookupDeadline{2000};

// The numeric address (IPv4 or IPv6 text) of `host`. The lookup runs on a thread of its own, so
// no runtime thread is blocked; the caller waits at most `deadline`. A failed or late lookup is
// an error.
vantrel::async::awaitable<vantrel::Result<std::string>> resolve_candidate_host(
    std::string host, std::chrono::milliseconds deadline = kCandidateLookupDeadline);

}  // namespace vantrel_host::network::detail
