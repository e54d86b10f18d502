#include "namespaces.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "process.hpp"

namespace vantrel_test::namespaces {

void must(const std::vector<std::string>& argv) {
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
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    run({"ip", "netns", "del", match[0]});
  }
}

void add(const std::string& name, std::vector<std::string>& made) {
  must({"ip", "netns", "add", name});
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

}  // namespace vantrel_test::namespaces
