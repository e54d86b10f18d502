#include "platform/window_identity.hpp"

namespace vantrel_host::platform {

std::uint64_t WindowIdentities::identify(std::uint32_t number, std::uint32_t pid, const std::string& app) {
  auto [it, created] = records_.try_emplace(number);
  Record& record = it->second;
  if (created || record.retired || record.pid != pid || record.app != app) {
    if (!created) record.generation = (record.generation + 1) % kWindowGenerations;
    record.retired = false;
    record.pid = pid;
    record.app = app;
  }
  return make_window_id(number, record.generation);
}

void WindowIdentities::retire(std::uint32_t number) {
  if (auto it = records_.find(number); it != records_.end()) it->second.retired = true;
}

void WindowIdentities::retire_all() {
  for (auto& [number, record] : records_) record.retired = true;
}

bool WindowIdentities::current(std::uint64_t id) const {
  if (!well_formed_window_id(id)) return false;
  auto it = records_.find(window_number(id));
  if (it == records_.end()) return window_generation(id) == 0;
  const Record& record = it->second;
  return !record.retired && record.generation == window_generation(id);
}

bool WindowIdentities::owned_by(std::uint64_t id, std::uint32_t pid, const std::string& app) const {
  if (!current(id)) return false;
  auto it = records_.find(window_number(id));
  return it == records_.end() || (it->second.pid == pid && it->second.app == app);
}

}  // namespace vantrel_host::platform
