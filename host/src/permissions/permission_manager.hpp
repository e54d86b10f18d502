// Per-application access rules: which windows remote users may see, and which they may control.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/host_config.hpp"
#include "vantrel/core/async.hpp"
#include "vantrel/shared/types.hpp"

namespace vantrel_host::permissions {

using vantrel_shared::types::ClientId;
using vantrel_shared::types::PermissionLevel;
using vantrel_shared::types::WindowInfo;

struct AppRules {
  std::vector<std::string> allow_interact;
  std::vector<std::string> allow_observe;
  std::vector<std::string> block;
};

class PermissionManager {
 public:
  // Compiles the configured rules and logs a summary.
  static std::shared_ptr<PermissionManager> from_config(const config::PermissionConfig& config);

  // Case-insensitive match in both directions: the name contains an entry, or an entry
  // contains the name.
  static bool matches_any(std::string_view app_name, const std::vector<std::string>& list);

  // A level set for the application by name (any case), then block, then allow_interact, then
  // allow_observe, then the default level.
  PermissionLevel get_app_permission(std::string_view app_name) const;
  // The same without the DEBUG record, for displays that ask again and again.
  PermissionLevel app_permission_quietly(std::string_view app_name) const;
  // Replaces the level of the application of exactly this name (in any case), ahead of the
  // configured rules, from now on.
  void set_app_level(std::string_view app_name, PermissionLevel level);
  vantrel::async::awaitable<PermissionLevel> get_window_permission(std::uint64_t window_id,
                                                                   std::string app_name);
  vantrel::async::awaitable<PermissionLevel> get_effective_permission(ClientId client,
                                                                      std::uint64_t window_id,
                                                                      std::string app_name);
  void log_rules() const;

  PermissionLevel default_permission() const { return default_permission_; }
  const AppRules& rules() const { return rules_; }

 private:
  PermissionManager(AppRules rules, PermissionLevel default_permission)
      : rules_(std::move(rules)), default_permission_(default_permission) {}

  PermissionLevel decide(std::string_view app_name, bool log) const;

  AppRules rules_;
  mutable std::mutex app_levels_mutex_;
  std::map<std::string, PermissionLevel> app_levels_;  // by lower-case name
  // Per-window and per-client grants. Nothing adds entries yet; lookups go through them so that
  // grants can be added without changing the callers.
  vantrel::async::AsyncRwLock window_permissions_lock_;
  std::unordered_map<std::uint64_t, PermissionLevel> window_permissions_;
  vantrel::async::AsyncRwLock client_overrides_lock_;
  std::unordered_map<ClientId, std::unordered_map<std::uint64_t, PermissionLevel>> client_overrides_;
  PermissionLevel default_permission_;
};

// The windows whose application is not Hidden, in order and unchanged.
std::vector<WindowInfo> filter_windows_by_permission(const std::vector<WindowInfo>& windows,
                                                     const PermissionManager& manager);

}  // namespace vantrel_host::permissions
