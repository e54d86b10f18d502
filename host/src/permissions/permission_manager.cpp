/*
 * Decides how much access remote users get to each application's windows. from_config parses the
 * default level and keeps the three name lists. decide checks levels set by the host under a
 * mutex, then the block, allow_interact and allow_observe lists by two-way substring match, then
 * the default. The coroutine lookups check per-client and per-window grants under async read locks
 * before falling back to the application's level. filter_windows_by_permission keeps the windows
 * whose application is not Hidden.
 */
#include "permissions/permission_manager.hpp"

#include "vantrel/core/log.hpp"
#include "vantrel/core/utf8.hpp"

namespace vantrel_host::permissions {
namespace {

const vantrel::log::Logger kLog{"vantrel_host::permissions"};

// Matching ignores case, and both spellings of mix control are accepted. Any other name gives
// Hidden, so a misspelled default hides every application that no list matches.
PermissionLevel parse_default_level(std::string_view name) {
  const std::string lower = vantrel::utf8::to_lower(name);
  if (lower == "observe") return PermissionLevel::Observe;
  if (lower == "interact") return PermissionLevel::Interact;
  if (lower == "mixcontrol" || lower == "mix_control") return PermissionLevel::MixControl;
  return PermissionLevel::Hidden;
}

void log_list(const char* heading, const std::vector<std::string>& entries) {
  // An empty list logs nothing, not even its heading.
  if (entries.empty()) return;
  kLog.info("{}", heading);
  for (const auto& entry : entries) kLog.info("  - {}", entry);
}

}  // namespace

std::shared_ptr<PermissionManager> PermissionManager::from_config(
    const config::PermissionConfig& config) {
  const PermissionLevel level = parse_default_level(config.default_permission);
  // The constructor is private, so make_shared cannot reach it and a raw new is used.
  std::shared_ptr<PermissionManager> manager(new PermissionManager(
      AppRules{config.allow_interact, config.allow_observe, config.block}, level));
  kLog.info("Permission manager initialized:");
  kLog.info("  Default permission: {}", level);
  kLog.info("  Allow interact: {} apps", config.allow_interact.size());
  kLog.info("  Allow observe: {} apps", config.allow_observe.size());
  kLog.info("  Blocked: {} apps", config.block.size());
  return manager;
}

bool PermissionManager::matches_any(std::string_view app_name,
                                    const std::vector<std::string>& list) {
  // Both sides are lower-cased on every call. For example, "Firefox Developer Edition" matches the
  // entry "firefox", and "code" matches the entry "Visual Studio Code".
  const std::string name = vantrel::utf8::to_lower(app_name);
  for (const auto& entry : list) {
    const std::string pattern = vantrel::utf8::to_lower(entry);
    if (name.find(pattern) != std::string::npos || pattern.find(name) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void PermissionManager::set_app_level(std::string_view app_name, PermissionLevel level) {
  std::lock_guard lock(app_levels_mutex_);
  // The key is lower-cased so that lookups in any case find it; a second call for the same name
  // replaces the level.
  app_levels_[vantrel::utf8::to_lower(app_name)] = level;
}

PermissionLevel PermissionManager::get_app_permission(std::string_view app_name) const {
  return decide(app_name, true);
}

PermissionLevel PermissionManager::app_permission_quietly(std::string_view app_name) const {
  return decide(app_name, false);
}

PermissionLevel PermissionManager::decide(std::string_view app_name, bool log) const {
  {
    std::lock_guard lock(app_levels_mutex_);
    // The empty check skips lower-casing the name when the host has set no level.
    if (!app_levels_.empty()) {
      // This is an exact match on the lower-cased name, unlike the lists' substring match.
      if (auto it = app_levels_.find(vantrel::utf8::to_lower(app_name)); it != app_levels_.end()) {
        if (log) kLog.debug("App '{}' set to {} by the host", app_name, it->second);
        return it->second;
      }
    }
  }
  // The order decides conflicts: an application in both block and allow_interact is Hidden, and
  // one in both allow lists gets Interact.
  if (matches_any(app_name, rules_.block)) {
    if (log) kLog.debug("App '{}' is blocked", app_name);
    return PermissionLevel::Hidden;
  }
  if (matches_any(app_name, rules_.allow_interact)) {
    if (log) kLog.debug("App '{}' allowed with Interact", app_name);
    return PermissionLevel::Interact;
  }
  if (matches_any(app_name, rules_.allow_observe)) {
    if (log) kLog.debug("App '{}' allowed with Observe", app_name);
    return PermissionLevel::Observe;
  }
  if (log) kLog.debug("App '{}' using default permission: {}", app_name, default_permission_);
  return default_permission_;
}

vantrel::async::awaitable<PermissionLevel> PermissionManager::get_window_permission(
    std::uint64_t window_id, std::string app_name) {
  {
    // The read guard ends with this block, so the lock is not held during the fall-back.
    auto guard = co_await window_permissions_lock_.read();
    if (auto it = window_permissions_.find(window_id); it != window_permissions_.end()) {
      co_return it->second;
    }
  }
  co_return get_app_permission(app_name);
}

vantrel::async::awaitable<PermissionLevel> PermissionManager::get_effective_permission(
    ClientId client, std::uint64_t window_id, std::string app_name) {
  {
    auto guard = co_await client_overrides_lock_.read();
    if (auto it = client_overrides_.find(client); it != client_overrides_.end()) {
      // A client's grant for this window wins over both the window's grant and the application's
      // level.
      if (auto w = it->second.find(window_id); w != it->second.end()) co_return w->second;
    }
  }
  co_return co_await get_window_permission(window_id, std::move(app_name));
}

void PermissionManager::log_rules() const {
  kLog.info("=== Permission Rules ===");
  kLog.info("Default: {}", default_permission_);
  log_list("Allow Interact:", rules_.allow_interact);
  log_list("Allow Observe:", rules_.allow_observe);
  log_list("Blocked:", rules_.block);
  kLog.info("========================");
}

std::vector<WindowInfo> filter_windows_by_permission(const std::vector<WindowInfo>& windows,
                                                     const PermissionManager& manager) {
  std::vector<WindowInfo> kept;
  for (const auto& window : windows) {
    // Only the application's level counts here, and each window logs a DEBUG record through
    // get_app_permission.
    if (manager.get_app_permission(window.app_name) != PermissionLevel::Hidden) {
      kept.push_back(window);
    }
  }
  return kept;
}

}  // namespace vantrel_host::permissions
