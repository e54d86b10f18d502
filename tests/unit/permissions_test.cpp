/*
 * Tests for the permission manager: each test builds a PermissionManager from a PermissionConfig
 * through the helper below, then checks how app names map to levels, how the default-permission
 * text is parsed, what gets logged, how window lists are filtered and how the async per-window
 * lookup falls back. Most tests switch logging off with a ScopedCapture; the logging test raises
 * it to trace and reads the captured lines instead.
 */
#include <gtest/gtest.h>

#include "permissions/permission_manager.hpp"
#include "vantrel/core/log_capture.hpp"
#include "vantrel/core/runtime.hpp"

namespace {

using namespace vantrel_host::permissions;
using vantrel_host::config::PermissionConfig;
using vantrel_shared::types::Uuid;

// With no argument the config is default-constructed, so manager() on its own exercises the
// built-in allow and block lists.
std::shared_ptr<PermissionManager> manager(PermissionConfig config = {}) {
  return PermissionManager::from_config(config);
}

TEST(AppPermission, DefaultRules) {
  vantrel::log::ScopedCapture log("off");
  auto m = manager();
  // The expectations show case-insensitive substring matching in both directions: a short name
  // found inside a list entry matches, as does an entry found inside a longer app name. Names on
  // no list fall to the Hidden default.
  const std::vector<std::pair<std::string, PermissionLevel>> cases = {
      {"Terminal", PermissionLevel::Hidden},
      {"Ableton Live 12 Suite", PermissionLevel::Interact},
      {"Firefox", PermissionLevel::Hidden},
      {"waves central", PermissionLevel::Interact},
      {"Live", PermissionLevel::Interact},          // contained in "Ableton Live"
      {"Mail Merge Pro", PermissionLevel::Hidden},  // contains "mail"
      {"Pro Tools Ultimate", PermissionLevel::Interact},
      {"Logic", PermissionLevel::Interact},
      {"", PermissionLevel::Hidden},  // matches every non-empty list; block is checked first
      {"REAPER", PermissionLevel::Interact},
  };
  // Streaming the app name into the failure message shows which case failed, since all cases share
  // one loop.
  for (const auto& [app, level] : cases) EXPECT_EQ(m->get_app_permission(app), level) << app;
}

TEST(AppPermission, ListPrecedenceAndSpecialEntries) {
  vantrel::log::ScopedCapture log("off");
  PermissionConfig both;
  // The same name on both lists, differing only in case, resolves to Hidden, so the block list is
  // checked first and case does not matter.
  both.allow_interact = {"Reaper"};
  both.block = {"reaper"};
  EXPECT_EQ(manager(both)->get_app_permission("REAPER"), PermissionLevel::Hidden);

  PermissionConfig observe;
  // An app on both allow lists gets Interact, so allow_interact is consulted before allow_observe;
  // the emptied block list keeps the built-in blocks out of the way.
  observe.allow_interact = {"Bitwig"};
  observe.allow_observe = {"Bitwig", "Finder"};
  observe.block = {};
  EXPECT_EQ(manager(observe)->get_app_permission("Bitwig Studio"), PermissionLevel::Interact);
  EXPECT_EQ(manager(observe)->get_app_permission("Finder"), PermissionLevel::Observe);

  // With allow_interact and block emptied, the empty name matches nothing and falls back to
  // default_permission, parsed here from "observe".
  PermissionConfig empty_lists;
  empty_lists.allow_interact = {};
  empty_lists.block = {};
  empty_lists.default_permission = "observe";
  EXPECT_EQ(manager(empty_lists)->get_app_permission(""), PermissionLevel::Observe);

  PermissionConfig empty_entry;
  // An empty entry acts as a wildcard, because every name contains the empty string, so any app
  // gets Interact.
  empty_entry.allow_interact = {""};
  empty_entry.block = {};
  EXPECT_EQ(manager(empty_entry)->get_app_permission("Anything"), PermissionLevel::Interact);
}

TEST(DefaultPermission, NameMapping) {
  vantrel::log::ScopedCapture log("off");
  // Parsing ignores case and accepts underscores and CamelCase, but not hyphens: "mix-control" is
  // unknown. Unknown, empty or misspelt text gives Hidden instead of an error.
  const std::vector<std::pair<std::string, PermissionLevel>> cases = {
      {"Interact", PermissionLevel::Interact}, {"INTERACT", PermissionLevel::Interact},
      {"observe", PermissionLevel::Observe},   {"mix-control", PermissionLevel::Hidden},
      {"MIX_CONTROL", PermissionLevel::MixControl}, {"MixControl", PermissionLevel::MixControl},
      {"hidden", PermissionLevel::Hidden},     {"", PermissionLevel::Hidden},
      {"obsrve", PermissionLevel::Hidden},
  };
  for (const auto& [name, level] : cases) {
    // A fresh config for each name keeps cases independent.
    PermissionConfig c;
    c.default_permission = name;
    EXPECT_EQ(manager(c)->default_permission(), level) << name;
  }
}

TEST(PermissionLogging, SummaryRulesAndDecisions) {
  // Trace level is needed so the per-decision DEBUG lines are captured as well as the INFO
  // summary.
  vantrel::log::ScopedCapture log("vantrel_host=trace");
  PermissionConfig c;
  // Emptying allow_observe makes the summary report 0 apps and makes log_rules omit the Allow
  // Observe section. The 16 and 13 counts come from the built-in interact and block lists.
  c.allow_observe = {};
  auto m = manager(c);
  m->log_rules();
  (void)m->get_app_permission("Terminal");
  (void)m->get_app_permission("Cubase");
  (void)m->get_app_permission("Notes");
  // lines_of keeps only this target's lines, as "LEVEL message" without the target. contains()
  // below searches the full text, where the target sits between the level and the message.
  auto lines = log.sink().lines_of("vantrel_host::permissions");
  std::vector<std::string> expected = {
      "INFO Permission manager initialized:",
      "INFO   Default permission: Hidden",
      "INFO   Allow interact: 16 apps",
      "INFO   Allow observe: 0 apps",
      "INFO   Blocked: 13 apps",
      "INFO === Permission Rules ===",
      "INFO Default: Hidden",
      "INFO Allow Interact:",
      "INFO   - Pro Tools",
  };
  // Asserting the size first keeps the indexed loop from reading past the end when fewer lines
  // were logged.
  ASSERT_GE(lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
  EXPECT_TRUE(log.contains("INFO vantrel_host::permissions: Blocked:"));
  EXPECT_FALSE(log.contains("Allow Observe:"));
  EXPECT_TRUE(log.contains("INFO vantrel_host::permissions: ========================"));
  // The three lookups cover each decision path: blocked, allowed by a list, and falling to the
  // default.
  EXPECT_TRUE(log.contains("DEBUG vantrel_host::permissions: App 'Terminal' is blocked"));
  EXPECT_TRUE(log.contains("DEBUG vantrel_host::permissions: App 'Cubase' allowed with Interact"));
  EXPECT_TRUE(log.contains("DEBUG vantrel_host::permissions: App 'Notes' using default permission: Hidden"));
}

TEST(WindowFilter, KeepsOrderAndAnnouncedPermission) {
  vantrel::log::ScopedCapture log("off");
  using vantrel_shared::types::WindowInfo;
  // Every window arrives marked Observe, whatever its app's rule would give.
  std::vector<WindowInfo> windows = {
      {1, 10, "Edit", "Pro Tools", PermissionLevel::Observe, 1280, 800},
      {2, 11, "Shell", "Terminal", PermissionLevel::Observe, 800, 600},
      {3, 12, "Browser", "Firefox", PermissionLevel::Observe, 800, 600},
      {4, 13, "Mixer", "Reaper", PermissionLevel::Observe, 800, 600},
  };
  // Filtering drops windows whose app resolves to Hidden, keeps input order, and leaves each kept
  // window's permission field as it came in. The first app resolves to Interact, yet its window
  // stays Observe.
  auto kept = filter_windows_by_permission(windows, *manager());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], windows[0]);
  EXPECT_EQ(kept[0].permission, PermissionLevel::Observe);
  EXPECT_EQ(kept[1], windows[3]);

  PermissionConfig observe_all;
  observe_all.default_permission = "observe";
  // With an observe default, the app that was Hidden only by default is now kept, while the
  // blocked one still goes, leaving 3.
  EXPECT_EQ(filter_windows_by_permission(windows, *manager(observe_all)).size(), 3u);
  // Empty input gives empty output, and a list holding only a blocked window filters to nothing.
  EXPECT_TRUE(filter_windows_by_permission({}, *manager()).empty());
  EXPECT_TRUE(filter_windows_by_permission({windows[1]}, *manager()).empty());
}

TEST(EffectivePermission, FallsBackToTheApplicationLevel) {
  vantrel::log::ScopedCapture log("off");
  // The lookups are coroutines, so a two-thread runtime drives them to completion with block_on.
  vantrel::async::Runtime runtime(2);
  auto m = manager();
  const auto client = Uuid::random();
  // No window-specific rule was set for this client and window 7, so each result equals the
  // app-level rule. get_window_permission falls back the same way, giving Hidden for an app on no
  // list.
  EXPECT_EQ(runtime.block_on(m->get_effective_permission(client, 7, "Cubase")), PermissionLevel::Interact);
  EXPECT_EQ(runtime.block_on(m->get_effective_permission(client, 7, "Terminal")), PermissionLevel::Hidden);
  EXPECT_EQ(runtime.block_on(m->get_window_permission(7, "Finder")), PermissionLevel::Hidden);
}

}  // namespace
