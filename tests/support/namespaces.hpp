// The network namespaces a test process makes (needs root and iproute2). Each carries the prefix
// "vlab<pid>-" of the process that made it, so that a later test process can delete what one that
// was killed (by a time-out, say) left behind.
#pragma once

#include <string>
#include <vector>

namespace vantrel_test::namespaces {

// Runs a command to completion; throws std::runtime_error with its output when it fails.
void must(const std::vector<std::string>& argv);

// "vlab<pid>-" for this process.
std::string owned_prefix();

// Deletes the namespaces of test processes that are no longer running.
void remove_orphans();

// A new namespace with its loopback up and IPv4 only (IPv6 addresses that turn up a moment after
// a link, through duplicate address detection, make a browser abort its page loads with
// ERR_NETWORK_CHANGED). Appends its name to `made` once it exists.
void add(const std::string& name, std::vector<std::string>& made);

// Deletes the namespaces in `made`, newest first, and empties the list. Never throws.
void remove_all(std::vector<std::string>& made) noexcept;

// `argv` run inside the namespace `ns`.
std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv);

// socket(domain, type | SOCK_CLOEXEC, protocol) made inside the namespace `ns` (by a short-lived thread
// that enters it), for a test to send and receive there itself. Throws std::runtime_error.
int socket_in(const std::string& ns, int domain, int type, int protocol = 0);

}  // namespace vantrel_test::namespaces
