// Saving access changed on the control page: the `[permissions]` lists are edited as text, and
// everything else in the file stays as the user wrote it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config/host_config.hpp"
#include "control/permission_file.hpp"
#include "process.hpp"

namespace {

using namespace vantrel_host::control;
using vantrel_host::config::parse_config;
using vantrel_host::config::PermissionConfig;

PermissionConfig lists_of(std::string_view text) {
  auto parsed = parse_config(text);
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed ? parsed->permissions : PermissionConfig{};
}

std::string edit(std::string_view text, std::vector<AccessChange> changes) {
  auto edited = edit_permission_lists(text, lists_of(text), changes);
  EXPECT_TRUE(edited) << edited.error().message();
  return edited ? *edited : std::string();
}

const char* kCommented = R"(# My studio's agent
server = "wss://signal.example.com/ws"   # the club's server
password = "s3cret"

[permissions]
# Who may touch what.
default_permission = "hidden"
allow_interact = [
  "Reaper",    # the DAW
  "FabFilter",
]
allow_observe = ["Meters"]  # watch only
block = ["Terminal", "Slack"]

[extra]
note = "kept"
)";

TEST(PermissionFile, MovesAnAppBetweenListsAndKeepsEverythingElse) {
  const std::string edited = edit(kCommented, {{"reaper", AppAccess::Block}});
  EXPECT_EQ(edited, R"(# My studio's agent
server = "wss://signal.example.com/ws"   # the club's server
password = "s3cret"

[permissions]
# Who may touch what.
default_permission = "hidden"
allow_interact = [
  # the DAW
  "FabFilter",
]
allow_observe = ["Meters"]  # watch only
block = ["Terminal", "Slack", "reaper"]

[extra]
note = "kept"
)");
  auto config = parse_config(edited);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->server, "wss://signal.example.com/ws");
  EXPECT_EQ(config->password, "s3cret");
}

TEST(PermissionFile, RemovesLastAndOnlyEntriesCleanly) {
  // The last entry without a trailing comma takes the comma before it; an emptied list stays.
  EXPECT_EQ(edit("[permissions]\nblock = [\"Slack\", \"Terminal\"]\nallow_observe = [\"Mail\"]\n",
                 {{"terminal", AppAccess::Observe}}),
            "[permissions]\nblock = [\"Slack\"]\nallow_observe = [\"Mail\", \"terminal\"]\n");
  EXPECT_EQ(edit("[permissions]\nblock = [\"Terminal\"]\nallow_observe = []\n", {{"Terminal", AppAccess::Observe}}),
            "[permissions]\nblock = []\nallow_observe = [\"Terminal\"]\n");
  // Every spelling of the name goes, and one entry is left.
  EXPECT_EQ(edit("[permissions]\nallow_interact = [\"Mixer\", \"MIXER\", 'mixer']\n", {{"Mixer", AppAccess::Allow}}),
            "[permissions]\nallow_interact = [\"Mixer\"]\n");
}

TEST(PermissionFile, WritesOutListsTheFileLeftToTheirDefaults) {
  // Moving a default DAW to observe must take it out of the default allow_interact list, which
  // the file does not have: that list is written out whole, less the app.
  const std::string text = "# only a server\nserver = \"ws://studio:8080/ws\"\n\n[permissions]\nallow_observe = []\n";
  const std::string edited = edit(text, {{"Reaper", AppAccess::Observe}});
  EXPECT_TRUE(edited.starts_with("# only a server\nserver = \"ws://studio:8080/ws\"\n\n[permissions]\n"
                                 "allow_observe = [\"Reaper\"]\nallow_interact = [\"Pro Tools\", "))
      << edited;
  PermissionConfig expected;
  std::erase(expected.allow_interact, "Reaper");
  expected.allow_observe = {"Reaper"};
  EXPECT_EQ(lists_of(edited), expected);

  // No table at all: one is added at the end.
  EXPECT_EQ(edit("server = \"ws://a:1/ws\"", {{"Zoom", AppAccess::Block}}),
            "server = \"ws://a:1/ws\"\n\n[permissions]\nblock = [" +
                std::string("\"Keychain Access\", \"1Password\", \"Bitwarden\", \"LastPass\", \"System Preferences\", "
                            "\"System Settings\", \"Terminal\", \"iTerm\", \"Messages\", \"Mail\", \"Slack\", "
                            "\"Discord\", \"Zoom\"]\n"));
  EXPECT_EQ(edit("", {{"Ardour", AppAccess::Allow}}).substr(0, 33), "[permissions]\nallow_interact = [\"");
}

TEST(PermissionFile, NamesWithQuotesAndEscapesRoundTrip) {
  const std::string edited = edit("[permissions]\nallow_observe = [\"A \\\"B\\\" \\u00e9\"]\n",
                                  {{"A \"B\" \xc3\xa9", AppAccess::Block}, {"Back\\slash", AppAccess::Observe}});
  const PermissionConfig lists = lists_of(edited);
  EXPECT_EQ(lists.allow_observe, std::vector<std::string>{"Back\\slash"});
  EXPECT_EQ(lists.block.back(), "A \"B\" \xc3\xa9");
}

TEST(PermissionFile, RefusesWhatItCannotEditSafely) {
  const PermissionConfig defaults;
  const std::vector<AccessChange> change = {{"Reaper", AppAccess::Block}};
  // Other forms of the table, and lists that hold something else, are left to the user.
  EXPECT_FALSE(edit_permission_lists("permissions.block = [\"x\"]\n", defaults, change));
  EXPECT_FALSE(edit_permission_lists("permissions = { block = [\"x\"] }\n", defaults, change));
  EXPECT_FALSE(edit_permission_lists("[permissions]\nblock = \"Terminal\"\n", defaults, change));
  // Another entry would still decide first: "Rea" in block matches "Reaper" before allow_interact.
  auto shadowed = edit_permission_lists("[permissions]\nblock = [\"Rea\"]\n", lists_of("[permissions]\nblock = [\"Rea\"]\n"),
                                        {{"Reaper", AppAccess::Allow}});
  ASSERT_FALSE(shadowed);
  EXPECT_NE(shadowed.error().message().find("\"Rea\" in block"), std::string::npos) << shadowed.error().message();
}

TEST(PermissionFile, SaveReplacesTheFileKeepingItsMode) {
  vantrel_test::TempDir dir;
  const auto file = dir / "vantrel-host.toml";
  vantrel_test::write_file(file, kCommented);
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(save_permission_changes(file, {{"Slack", AppAccess::Observe}}));
  const std::string saved = vantrel_test::read_file(file);
  EXPECT_NE(saved.find("block = [\"Terminal\"]"), std::string::npos) << saved;
  EXPECT_NE(saved.find("# Who may touch what."), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  // A new file is the user's alone, in a folder made for it.
  const auto fresh = dir / "config" / "vantrel" / "host.toml";
  ASSERT_TRUE(save_permission_changes(fresh, {{"Ardour", AppAccess::Allow}}));
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A file that does not read as a configuration is not touched.
  vantrel_test::write_file(file, "server = \n");
  EXPECT_FALSE(save_permission_changes(file, {{"Slack", AppAccess::Observe}}));
  EXPECT_EQ(vantrel_test::read_file(file), "server = \n");
}

TEST(PermissionFile, SavesWhereTheConfigurationWasRead) {
  vantrel_test::TempDir dir;
  const auto user = dir / "user.toml";
  const auto system = dir / "system.toml";
  std::vector<std::filesystem::path> candidates = {"no-such-vantrel-host.toml", user, system};
  EXPECT_EQ(save_target(candidates), user);  // none exists: the user's own file
  vantrel_test::write_file(system, "");
  EXPECT_EQ(save_target(candidates), system);  // the file that was read
  vantrel_test::write_file(user, "");
  EXPECT_EQ(save_target(candidates), user);
}

}  // namespace
