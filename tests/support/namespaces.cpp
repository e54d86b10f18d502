/*
 * Builds and removes network namespaces with `ip netns` and opens sockets inside them. Names carry
 * "vlab<pid>-", so `remove_orphans` can tell, by asking whether that pid still lives, which
 * leftovers to delete. `add` records a name as soon as it exists, so `remove_all` can undo a
 * half-built setup. `socket_in` enters a namespace only from a thread that ends right after.
 */
#include "namespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "process.hpp"

namespace vantrel_test::namespaces {

void must(const std::vector<std::string>& argv) {
  // A command still running after 20 s comes back from `run` with status -1 and so fails here too.
  const RunResult r = run(argv, {}, std::chrono::seconds(20));
  if (r.status != 0) {
    std::string command;
    for (const auto& a : argv) command += a + " ";
    throw std::runtime_error("`" + command + "` failed (" + std::to_string(r.status) + "): " + r.err + r.out);
  }
}

std::string owned_prefix() { return "vlab" + std::to_string(::getpid()) + "-"; }

void remove_orphans() {
  const RunResult list = run({"ip", "netns", "list"});
  static const std::regex kOwned(R"(^vlab(\d+)-\S+)");
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, kOwned)) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(match[1]));
    // Signal 0 only probes the pid. Only ESRCH means it is gone; EPERM means it lives under
    // another user, so its namespaces are kept.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    // match[0] is the whole name up to the first space, since `ip netns list` may follow a name
    // with " (id: N)". A failed delete is ignored.
    run({"ip", "netns", "del", match[0]});
  }
}

void add(const std::string& name, std::vector<std::string>& made) {
  must({"ip", "netns", "add", name});
  // Recorded before the later steps, so a failing sysctl or link command still leaves the
  // namespace on the list for cleanup.
  made.push_back(name);
  must(in(name, {"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"}));
  must({"ip", "-n", name, "link", "set", "lo", "up"});
}

void remove_all(std::vector<std::string>& made) noexcept {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    try {
      run({"ip", "netns", "del", *it});
    } catch (...) {
    }
  }
  made.clear();
}

std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return argv;
}

int socket_in(const std::string& ns, int domain, int type, int protocol) {
  int made = -1;
  std::string error;
  // A thread of its own enters the namespace and ends there, so no thread of the test moves.
  std::thread([&] {
    const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // setns changes only the calling thread, and the socket stays in the namespace it was made in
    // after the thread ends.
    if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      error = "cannot enter " + ns + ": " + std::strerror(errno);
    } else if ((made = ::socket(domain, type | SOCK_CLOEXEC, protocol)) < 0) {
      error = std::string("socket failed: ") + std::strerror(errno);
    }
    if (target >= 0) ::close(target);
  }).join();
  if (made < 0) throw std::runtime_error(error);
  return made;
}

}  // namespace vantrel_test::namespaces
