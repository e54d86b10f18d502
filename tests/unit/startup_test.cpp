/*
 * Tests host startup logic: merging command-line arguments with the file config into stream
 * options, where the SFU admin key comes from, checking media limits and TURN settings, choosing
 * the log level directive, and formatting error reports with their cause chain.
 */
#include <gtest/gtest.h>

#include "main/cli.hpp"
#include "main/error_report.hpp"
#include "main/startup.hpp"
#include "process.hpp"
#include "vantrel/core/log_capture.hpp"

#include <sys/stat.h>

namespace {

using namespace vantrel_host;

TEST(MergeStreamOptions, ServerOptionWinsOnlyWhenNotTheDefault) {
  config::HostConfig config;
  config.server = "ws://configured:9000/ws";
  config.password = "file-password";
  config.turn_url = "turn:file";
  StreamArgs args;
  // A server argument equal to the built-in default counts as unset, so the configured server
  // wins. Password and TURN URL come from the file when the arguments leave them unset.
  args.server = std::string(config::kDefaultServerUrl);
  auto first = merge_stream_options(args, config);
  ASSERT_TRUE(first.ok());
  auto merged = *first;
  EXPECT_EQ(merged.server, "ws://configured:9000/ws");
  EXPECT_EQ(merged.password, "file-password");
  EXPECT_EQ(merged.turn_url, "turn:file");

  args.server = "ws://other:1/ws";
  // An empty password is kept as a set, empty value rather than falling back to the file's
  // password.
  args.password = "";
  args.turn_url = "turn:cli";
  args.turn_username = "u";
  auto second = merge_stream_options(args, config);
  ASSERT_TRUE(second.ok());
  merged = *second;
  EXPECT_EQ(merged.server, "ws://other:1/ws");
  EXPECT_EQ(merged.password, std::optional<std::string>(""));
  EXPECT_EQ(merged.turn_url, "turn:cli");
  EXPECT_EQ(merged.turn_username, "u");
  // Settings the command line does not carry, such as JPEG quality, keep the config value.
  EXPECT_EQ(merged.jpeg_quality, config.jpeg_quality);
}

// The SFU is off unless a URL is given; its key comes from the environment or a private file.
TEST(MergeStreamOptions, SfuNeedsAUrlAndTakesItsKeyFromAPrivateFile) {
  vantrel_test::TempDir dir;
  // The key file is written with a trailing newline and private 0600 mode; the merged admin key
  // has the newline stripped.
  vantrel_test::write_file(dir / "key", "file-key\n");
  ::chmod((dir / "key").c_str(), 0600);
  config::HostConfig config;
  config.sfu_admin_key_file = (dir / "key").string();
  config.sfu_room_file = (dir / "room.json").string();
  StreamArgs args;
  args.server = std::string(config::kDefaultServerUrl);
  // Without an SFU URL the sfu options stay empty, even with a key file configured.
  auto off = merge_stream_options(args, config);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->sfu);

  args.sfu_url = "ws://127.0.0.1:8188/";
  auto on = merge_stream_options(args, config);
  ASSERT_TRUE(on.ok()) << on.error().message();
  ASSERT_TRUE(on->sfu);
  EXPECT_EQ(on->sfu->url, "ws://127.0.0.1:8188/");
  EXPECT_EQ(on->sfu->admin_key, "file-key");
  EXPECT_EQ(on->sfu->room_file, dir / "room.json");

  // A key set directly in the config, as from the environment, takes precedence over the key file.
  config.sfu_admin_key = "env-key";
  EXPECT_EQ(merge_stream_options(args, config)->sfu->admin_key, "env-key");

  config.sfu_admin_key.reset();
  ::chmod((dir / "key").c_str(), 0644);
  auto refused = merge_stream_options(args, config);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Cannot read the SFU admin key");
}

// Media settings come from the file or the environment, the command line replaces them, and the
// result is checked as a whole.
TEST(MergeStreamOptions, MediaSettingsAreMergedAndChecked) {
  struct Case {
    std::optional<std::uint32_t> file_video, cli_video, cli_audio;
    std::optional<std::string> cli_codec;
    bool no_media;
    // An empty error string marks a case that must succeed.
    std::string error;  // empty: success
  };
  // Both bounds are inclusive: 99 and 50001 fail the video range 100 to 50000, and 31 and 511 fail
  // the audio range 32 to 510. The codec name must be one of the three allowed.
  const std::vector<Case> cases = {
      {{}, {}, {}, {}, false, ""},
      {2500, {}, {}, {}, false, ""},
      {2500, 8000, 192, "H264", true, ""},
      {{}, {}, {}, "VP8", false, ""},
      {99, {}, {}, {}, false, "max_video_kbps must be between 100 and 50000 (got 99)"},
      {{}, 50001, {}, {}, false, "max_video_kbps must be between 100 and 50000 (got 50001)"},
      {{}, {}, 31, {}, false, "audio_kbps must be between 32 and 510 (got 31)"},
      {{}, {}, 511, {}, false, "audio_kbps must be between 32 and 510 (got 511)"},
      {{}, {}, {}, "av1", false, "video_codec must be \"vp8\", \"vp9\" or \"h264\" (got \"av1\")"},
  };
  for (const auto& c : cases) {
    config::HostConfig config;
    if (c.file_video) config.max_video_kbps = *c.file_video;
    StreamArgs args;
    args.server = std::string(config::kDefaultServerUrl);
    args.max_video_kbps = c.cli_video;
    args.audio_kbps = c.cli_audio;
    args.video_codec = c.cli_codec;
    args.no_media = c.no_media;
    auto merged = merge_stream_options(args, config);
    if (!c.error.empty()) {
      ASSERT_FALSE(merged.ok());
      EXPECT_EQ(merged.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(merged.ok()) << merged.error().message();
    EXPECT_EQ(merged->media_enabled, !c.no_media);
    // Video bitrate comes from the command line, then the file, then 4000. Audio defaults to 160,
    // and the codec to VP9 when none is given. The codec name is matched without regard to case,
    // since "H264" and "VP8" are accepted.
    EXPECT_EQ(merged->media.max_video_kbps, c.cli_video.value_or(c.file_video.value_or(4000)));
    EXPECT_EQ(merged->media.audio_kbps, c.cli_audio.value_or(160));
    EXPECT_EQ(merged->media.preferred_codec,
              c.cli_codec == "H264"  ? network::VideoCodec::H264
              : c.cli_codec == "VP8" ? network::VideoCodec::Vp8
                                     : network::VideoCodec::Vp9);
  }
}

TEST(ValidateTurnConfig, Table) {
  using O = std::optional<std::string>;
  struct Case {
    O url, user, cred;
    std::string error;  // empty: success
  };
  // A missing username is reported before a missing credential. A username or credential without a
  // URL needs the URL. Three empty strings count as set and pass.
  const std::vector<Case> cases = {
      {"turn:t", {}, {}, "--turn-username is required"},
      {"turn:t", {}, "c", "--turn-username is required"},
      {"turn:t", "u", {}, "--turn-credential is required"},
      {"turn:t", "u", "c", ""},
      {"", "", "", ""},
      {{}, "u", {}, "--turn-url is required"},
      {{}, {}, "c", "--turn-url is required"},
      {{}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    // A fresh capture per case means the log check sees only this call's output. The "TURN server
    // configured" line appears whenever a URL is present, even an empty one.
    vantrel::log::ScopedCapture log;
    auto status = validate_turn_config(c.url, c.user, c.cred);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok());
      EXPECT_EQ(log.contains("TURN server configured: "), c.url.has_value());
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), "TURN configuration incomplete: " + c.error + " when using TURN");
    }
  }
}

TEST(OwnLevelDirective, QuietWins) {
  Cli cli;
  EXPECT_EQ(own_level_directive(cli), "vantrel_host=info");
  cli.verbose = true;
  EXPECT_EQ(own_level_directive(cli), "vantrel_host=trace");
  // Quiet overrides verbose, giving warn; verbose alone gives trace and neither gives info.
  cli.quiet = true;
  EXPECT_EQ(own_level_directive(cli), "vantrel_host=warn");
}

TEST(ErrorReport, CausesAreListed) {
  // A single cause is listed without an index, while two or more are numbered from 0, starting
  // just below the outermost context.
  EXPECT_EQ(format_error_report(vantrel::Error("boom")), "Error: boom\n");
  EXPECT_EQ(format_error_report(vantrel::Error("inner").context("outer")),
            "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(format_error_report(vantrel::Error("a").context("b").context("c")),
            "Error: c\n\nCaused by:\n    0: b\n    1: a\n");
}

}  // namespace
