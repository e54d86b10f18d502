/*
 * Tests the host configuration: parsing a TOML document into HostConfig, the VANTREL_ environment
 * overrides applied on top, the candidate file paths, loading from the first existing candidate,
 * and reading secret key files. Environment lookups go through an EnvReader built from a map, so
 * no test touches the real environment. A file that is unreadable or invalid leaves the defaults,
 * and the environment is applied after it. Captured log output shows what is written and that
 * secrets never are.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "config/host_config.hpp"
#include "config/secret_file.hpp"
#include "config/toml_guard.hpp"
#include "process.hpp"
#include "vantrel/core/log_capture.hpp"

namespace {

using namespace vantrel_host::config;
using vantrel_test::TempDir;
using vantrel_test::write_file;

// The reader owns its map, so it stays valid after the caller's map is gone. A name missing from
// the map reads as unset, which is not the same as a name set to an empty string.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// jpeg_quality 255 and target_fps 4294967295 are accepted as the largest values each setting
// takes, since 300 and 4294967296 are rejected below. The unknown key and the misspelt permissions
// key are ignored rather than treated as errors.
TEST(ParseConfig, FullDocument) {
  auto config = parse_config(R"(
server = "wss://signal.example/ws"
password = "pw"
turn_url = "turn:t.example:3478"
turn_username = "u"
turn_credential = "c"
stun_urls = "stun:a, stun:b"
jpeg_quality = 255
target_fps = 4294967295
adaptive_quality = false
capture_cursor = false
unknown_key = [1, 2]

[permissions]
default_permission = "observe"
allow_observe = ["Finder"]
blocked = ["misspelt key, ignored"]
)");
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->server, "wss://signal.example/ws");
  EXPECT_EQ(config->password, "pw");
  EXPECT_EQ(config->stun_urls, "stun:a, stun:b");
  EXPECT_EQ(config->jpeg_quality, 255);
  EXPECT_EQ(config->target_fps, 4294967295u);
  EXPECT_FALSE(config->adaptive_quality);
  EXPECT_FALSE(config->capture_cursor);
  EXPECT_EQ(config->permissions.default_permission, "observe");
  EXPECT_EQ(config->permissions.allow_observe, std::vector<std::string>{"Finder"});
  // Keys missing from the table keep their own defaults.
  EXPECT_EQ(config->permissions.allow_interact, PermissionConfig{}.allow_interact);
  EXPECT_EQ(config->permissions.block, PermissionConfig{}.block);
}

// An empty document equals a default HostConfig. Its permission lists are built-in lists of 16 and
// 13 entries, not empty vectors.
TEST(ParseConfig, EmptyDocumentIsAllDefaults) {
  auto config = parse_config("");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(*config, HostConfig{});
  EXPECT_EQ(config->server, kDefaultServerUrl);
  EXPECT_EQ(config->permissions.allow_interact.size(), 16u);
  EXPECT_EQ(config->permissions.block.size(), 13u);
}

TEST(ParseConfig, RejectsTheWholeFile) {
  // One bad value rejects the whole document, not just that key. The bad values include
  // out-of-range, negative and fractional numbers, a list where text is expected, wrong types, a
  // duplicate key, a non-table permissions, text that is not TOML, and a string that is not valid
  // UTF-8.
  const std::vector<std::string> bad = {
      "server = \"ws://x\"\njpeg_quality = 300",
      "jpeg_quality = -1",
      "target_fps = 4294967296",
      "jpeg_quality = 75.0",
      "stun_urls = [\"stun:a\", \"stun:b\"]",
      "server = 5",
      "adaptive_quality = \"yes\"",
      "server = \"a\"\nserver = \"b\"",
      "permissions = 3",
      "[permissions]\nallow_interact = [\"ok\", 3]",
      "[permissions]\ndefault_permission = true",
      "this is not toml",
      "title = \"\xff\"",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_config(text).ok()) << text;
}

// Input that crashed or misled the TOML library is refused with a message before it gets there;
// what a person writes (non-ASCII in strings and comments, dates, nesting a few levels deep) is
// still read.
TEST(ParseConfig, RefusesWhatTheTomlLibraryCannotHandle) {
  // Builds a key of depth dotted parts followed by "= 1". At 40000 parts the text is about 80000
  // bytes, over 64 KiB, so the size limit refuses it before the nesting check is reached.
  auto dotted = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "a.";
    return text + "a = 1";
  };
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Error messages are compared exactly and name the line. Twenty dotted levels pass while 1000
  // fail, and non-ASCII bytes pass only inside comments and basic or multi-line literal strings.
  const std::vector<Case> cases = {
      {dotted(40000), "TOML parse error: file is larger than 64 KiB"},  // the stack overflow found
      {dotted(1000), "TOML parse error: keys nested too deeply at line 1"},
      {dotted(20), ""},
      {"a = " + std::string(40000, '['), "TOML parse error: arrays or tables nested too deeply at line 1"},
      {"\xce\x9e", "TOML parse error: non-ASCII character outside a string or comment at line 1"},
      {"a = \xc3\xa9", "TOML parse error: non-ASCII character outside a string or comment at line 1"},
      {std::string("[\0", 2), "TOML parse error: control character at line 1"},
      {"x = 1\nt = 1979-05-27T[", "TOML parse error: date without a time after T at line 2"},
      {"# caf\xc3\xa9\n[permissions]\nallow_interact = [\"Caf\xc3\xa9 \\\" Studio\", '''Bitwig\n\xc3\xa9''']", ""},
      {"when = 1979-05-27T07:32:00Z\nday = 1979-05-27\na.b.c = 1", ""},
      {std::string(kMaxConfigBytes + 1, '#'), "TOML parse error: file is larger than 64 KiB"},
  };
  // Texts are cut to 80 characters in failure output so the long generated inputs do not flood it.
  // An accepted case that fails prints the parse error.
  for (const auto& c : cases) {
    auto config = parse_config(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(config.ok()) << c.text.substr(0, 80) << ": " << config.error().message();
    } else {
      ASSERT_FALSE(config.ok()) << c.text.substr(0, 80);
      EXPECT_EQ(config.error().message(), c.error) << c.text.substr(0, 80);
    }
  }
}

TEST(EnvOverrides, NumbersAndTexts) {
  struct Case {
    std::string value;
    std::uint8_t quality;
  };
  // VANTREL_JPEG_QUALITY takes a whole number from 0 to 255, optionally after a +. Surrounding
  // spaces, a minus sign, 256, words, an empty value or a lone + all keep the default of 75, while
  // 0 is taken.
  for (const auto& c : std::vector<Case>{{"80", 80}, {"+80", 80}, {" 80", 75}, {"80 ", 75}, {"-80", 75},
                                         {"256", 75}, {"", 75}, {"high", 75}, {"0", 0}, {"+", 75}}) {
    HostConfig config;
    apply_env_overrides(config, env_of({{"VANTREL_JPEG_QUALITY", c.value}}));
    EXPECT_EQ(config.jpeg_quality, c.quality) << "'" << c.value << "'";
  }
  // Text values are taken as given. An empty password becomes an empty string rather than unset,
  // the server keeps its spaces, and a target fps of 0 is accepted.
  HostConfig config;
  apply_env_overrides(config, env_of({{"VANTREL_TARGET_FPS", "0"},
                                      {"VANTREL_PASSWORD", ""},
                                      {"VANTREL_SERVER", " ws://spaced "},
                                      {"VANTREL_TURN_URL", "turn:t"},
                                      {"VANTREL_STUN_URLS", "stun:s"}}));
  EXPECT_EQ(config.target_fps, 0u);
  EXPECT_EQ(config.password, std::optional<std::string>(""));
  EXPECT_EQ(config.server, " ws://spaced ");
  EXPECT_EQ(config.turn_url, "turn:t");
  EXPECT_EQ(config.stun_urls, "stun:s");
}

// Media settings from the file and the environment; a value the environment gets wrong is
// named in a warning and leaves the setting as it was.
TEST(EnvOverrides, MediaSettings) {
  // Media settings parse from the file with their own types, and a string for audio_kbps fails the
  // whole parse like any other type error.
  auto parsed = parse_config("media_mode = false\nmax_video_kbps = 2500\naudio_kbps = 128\nvideo_codec = \"vp9\"\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_FALSE(parsed->media_mode);
  EXPECT_EQ(parsed->max_video_kbps, 2500u);
  EXPECT_EQ(parsed->audio_kbps, 128u);
  EXPECT_EQ(parsed->video_codec, "vp9");
  EXPECT_FALSE(parse_config("audio_kbps = \"loud\"\n").ok());

  // The log is captured to check the warning. A bad environment value keeps the file's 128 and
  // names both the variable and the value it ignored.
  vantrel::log::ScopedCapture log;
  HostConfig config = *parsed;
  apply_env_overrides(config, env_of({{"VANTREL_MEDIA_MODE", "yes"},
                                      {"VANTREL_MAX_VIDEO_KBPS", "6000"},
                                      {"VANTREL_AUDIO_KBPS", "lots"},
                                      {"VANTREL_VIDEO_CODEC", "h264"}}));
  EXPECT_TRUE(config.media_mode);
  EXPECT_EQ(config.max_video_kbps, 6000u);
  EXPECT_EQ(config.audio_kbps, 128u);
  EXPECT_EQ(config.video_codec, "h264");
  EXPECT_TRUE(log.contains("Ignoring VANTREL_AUDIO_KBPS=\"lots\": not a whole number"));
  // yes was accepted above, while maybe is refused with a warning and leaves media_mode true.
  apply_env_overrides(config, env_of({{"VANTREL_MEDIA_MODE", "maybe"}}));
  EXPECT_TRUE(config.media_mode);
  EXPECT_TRUE(log.contains("Ignoring VANTREL_MEDIA_MODE=\"maybe\": use true or false"));
}

TEST(ConfigCandidates, XdgThenHomeThenUserDatabase) {
  using vantrel_host::config::ConfigLayout;
  // Candidates come in search order: vantrel-host.toml in the working directory, then the user's
  // file, then /etc/vantrel/host.toml.
  auto paths = config_candidates(env_of({{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}), ConfigLayout::Xdg);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], "vantrel-host.toml");
  EXPECT_EQ(paths[1], "/xdg/vantrel/host.toml");
  EXPECT_EQ(paths[2], "/etc/vantrel/host.toml");

  // A relative XDG_CONFIG_HOME is not used, and the user's file falls back to HOME/.config.
  paths = config_candidates(env_of({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}), ConfigLayout::Xdg);
  EXPECT_EQ(paths[1], "/home/u/.config/vantrel/host.toml");
  // An empty HOME falls back to the user database.
  paths = config_candidates(env_of({{"HOME", ""}}), ConfigLayout::Xdg);
  ASSERT_EQ(paths.size(), 3u);
  // With HOME empty, the user directory comes from the user database, so only the suffix is fixed.
  // The path must not begin at /.config, which is what joining the empty HOME would give.
  EXPECT_NE(paths[1].string().find("/.config/vantrel/host.toml"), std::string::npos);
  EXPECT_NE(paths[1].string().rfind("/.config", 0), 0u);
}

TEST(ConfigCandidates, OnTheMacTheUsersFileIsInApplicationSupport) {
  using vantrel_host::config::ConfigLayout;
  // Under the ApplicationSupport layout, XDG_CONFIG_HOME is ignored and the user's file sits under
  // HOME/Library/Application Support.
  auto paths = config_candidates(env_of({{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/Users/u"}}),
                                 ConfigLayout::ApplicationSupport);
  EXPECT_EQ(paths, (std::vector<std::filesystem::path>{"vantrel-host.toml",
                                                       "/Users/u/Library/Application Support/vantrel/host.toml",
                                                       "/etc/vantrel/host.toml"}));
  // An empty HOME falls back to the user database.
  paths = config_candidates(env_of({{"HOME", ""}}), ConfigLayout::ApplicationSupport);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_TRUE(paths[1].string().ends_with("/Library/Application Support/vantrel/host.toml")) << paths[1];
  // A path beginning at /Library would mean the empty HOME was joined instead of the user database
  // being asked.
  EXPECT_FALSE(paths[1].string().starts_with("/Library")) << paths[1];
}

// Each test gets a fresh temporary directory and a log capture at trace level for vantrel_host, so
// info and warning lines can be matched.
class LoadConfig : public ::testing::Test {
 protected:
  TempDir dir;
  vantrel::log::ScopedCapture log{"vantrel_host=trace"};
};

TEST_F(LoadConfig, FirstExistingCandidateOnly) {
  write_file(dir / "first.toml", "server = \"ws://first\"");
  write_file(dir / "second.toml", "server = \"ws://second\"");
  // The missing candidate is skipped and only the first existing one is read. second.toml is never
  // used, and the info line names the file chosen.
  auto config = load_config({dir / "missing.toml", dir / "first.toml", dir / "second.toml"}, env_of({}));
  EXPECT_EQ(config.server, "ws://first");
  EXPECT_TRUE(log.contains("INFO vantrel_host::config: Loaded configuration from \"" + (dir / "first.toml").string() + "\""));
}

TEST_F(LoadConfig, UnreadableChoiceMeansDefaultsAndNoFallThrough) {
  // The first candidate exists but is a directory, so it cannot be read as a file. load_config
  // warns, keeps the defaults, does not fall through to second.toml, and still applies
  // VANTREL_TARGET_FPS.
  std::filesystem::create_directory(dir / "vantrel-host.toml");
  write_file(dir / "second.toml", "server = \"ws://second\"");
  auto config = load_config({dir / "vantrel-host.toml", dir / "second.toml"},
                            env_of({{"VANTREL_TARGET_FPS", "12"}}));
  EXPECT_EQ(config.server, kDefaultServerUrl);
  EXPECT_EQ(config.target_fps, 12u);
  EXPECT_TRUE(log.contains("WARN vantrel_host::config: Failed to load config file \"" +
                           (dir / "vantrel-host.toml").string() + "\": "));
}

TEST_F(LoadConfig, InvalidFileKeepsDefaultsThenEnvironment) {
  // The out-of-range quality discards the whole file, server included. The server then comes from
  // the environment, jpeg_quality stays at 75, and the failure is logged exactly once.
  write_file(dir / "c.toml", "server = \"ws://file\"\njpeg_quality = 300\n");
  auto config = load_config({dir / "c.toml"}, env_of({{"VANTREL_SERVER", "ws://env"}}));
  EXPECT_EQ(config.server, "ws://env");
  EXPECT_EQ(config.jpeg_quality, 75);
  EXPECT_EQ(log.sink().count("Failed to load config file"), 1u);
}

TEST_F(LoadConfig, NothingFoundLogsNothing) {
  // With no candidate present, the defaults come back and nothing is logged, not even at trace
  // level.
  auto config = load_config({dir / "none.toml"}, env_of({}));
  EXPECT_EQ(config, HostConfig{});
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LoadConfig, SecretsNeverReachTheLog) {
  // turn_url = 5 makes the parse fail, so the error path runs while the file holds secrets. No log
  // line may contain the file's password, the TURN credential or the environment password.
  write_file(dir / "c.toml", "password = \"hunter2\"\nturn_credential = \"s3cret\"\nturn_url = 5\n");
  (void)load_config({dir / "c.toml"}, env_of({{"VANTREL_PASSWORD", "envpw"}}));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("envpw"), std::string::npos) << line;
  }
}

TEST(SfuSettings, FromTheFileAndTheEnvironmentButTheKeyOnlyFromTheEnvironment) {
  // sfu_admin_key in the file parses without error but is dropped. The key comes only from
  // VANTREL_SFU_ADMIN_KEY, while the URL and the file paths come from either source.
  auto parsed = parse_config(
      "sfu_url = \"ws://file:8188/\"\nsfu_admin_key_file = \"/etc/k\"\nsfu_room_file = \"/tmp/r\"\nsfu_admin_key = \"x\"\n");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->sfu_url, "ws://file:8188/");
  EXPECT_EQ(parsed->sfu_admin_key_file, "/etc/k");
  EXPECT_EQ(parsed->sfu_room_file, "/tmp/r");
  EXPECT_FALSE(parsed->sfu_admin_key) << "a key written into the configuration file is not used";
  EXPECT_EQ(HostConfig{}.sfu_url, std::nullopt) << "off by default";

  HostConfig config = *parsed;
  apply_env_overrides(config, env_of({{"VANTREL_SFU_URL", "ws://env/"}, {"VANTREL_SFU_ADMIN_KEY", "k"},
                                      {"VANTREL_SFU_ADMIN_KEY_FILE", "/run/k"}, {"VANTREL_SFU_ROOM_FILE", "/run/r"}}));
  EXPECT_EQ(config.sfu_url, "ws://env/");
  EXPECT_EQ(config.sfu_admin_key, "k");
  EXPECT_EQ(config.sfu_admin_key_file, "/run/k");
  EXPECT_EQ(config.sfu_room_file, "/run/r");
}

TEST(SecretFile, OnlyAPrivateFileWithAKeyIsRead) {
  TempDir dir;
  struct Case {
    std::string contents;
    mode_t mode;
    std::optional<std::string> key;
  };
  // A key file is read only when group and others have no permission bits. The key is its first
  // line with a trailing LF or CRLF removed, and an empty first line or an empty file gives no
  // key.
  const Case cases[] = {
      {"k3y\nrest\n", 0600, "k3y"},
      {"k3y\r\n", 0400, "k3y"},
      {"k3y", 0600, "k3y"},
      {"k3y\n", 0640, std::nullopt},
      {"k3y\n", 0604, std::nullopt},
      {"\nk3y\n", 0600, std::nullopt},
      {"", 0600, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file, so one case's mode cannot carry into the next.
    const auto path = dir / ("key" + std::to_string(n++));
    write_file(path, c.contents);
    ::chmod(path.c_str(), c.mode);
    auto key = read_secret_file(path);
    EXPECT_EQ(key ? std::optional<std::string>(*key) : std::nullopt, c.key) << c.contents << " " << c.mode;
    if (!key) {
      // Whatever the reason for refusing, the error message must not contain the file's contents.
      EXPECT_EQ(key.error().message().find("k3y"), std::string::npos) << "the error shows the secret";
    }
  }
  // A missing path and a directory both fail rather than yield a key.
  EXPECT_FALSE(read_secret_file(dir / "missing"));
  EXPECT_FALSE(read_secret_file(dir.path())) << "a directory";
}

}  // namespace
