// A configuration file and the environment: the input up to the first NUL-NUL pair is the
// file, the rest is NAME=VALUE lines for the VANTREL_* overrides. The file always ends in a
// configuration or an error, never in a crash.
#include <map>
#include <string>

#include "config/host_config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel_fuzz::quiet_log();
  const std::string_view input = vantrel_fuzz::text_of(data, size);
  const std::size_t split = input.find(std::string_view("\0\0", 2));
  const std::string_view file = input.substr(0, split);
  auto config = vantrel_host::config::parse_config(file);
  vantrel_host::config::HostConfig target = config ? *config : vantrel_host::config::HostConfig{};

  std::map<std::string, std::string> env;
  if (split != std::string_view::npos) {
    std::string_view rest = input.substr(split + 2);
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, end);
      const std::size_t equals = line.find('=');
      if (equals != std::string_view::npos) env[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  vantrel_host::config::apply_env_overrides(target, [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  return 0;
}
