#include <gtest/gtest.h>

#include "main/cli.hpp"
#include "main/error_report.hpp"
#include "main/startup.hpp"
#include "vantrel/core/log_capture.hpp"

namespace {

using namespace vantrel_host;

TEST(MergeStreamOptions, ServerOptionWinsOnlyWhenNotTheDefault) {
  config::HostConfig config;
  config.server = "ws://configured:9000/ws";
  config.password = "file-password";
  config.turn_url = "turn:file";
  StreamArgs args;
  args.server = std::string(config::kDefaultServerUrl);
  auto merged = merge_stream_options(args, config);
  EXPECT_EQ(merged.server, "ws://configured:9000/ws");
  EXPECT_EQ(merged.password, "file-password");
  EXPECT_EQ(merged.turn_url, "turn:file");

  args.server = "ws://other:1/ws";
  args.password = "";
  args.turn_url = "turn:cli";
  args.turn_username = "u";
  merged = merge_stream_options(args, config);
  EXPECT_EQ(merged.server, "ws://other:1/ws");
  EXPECT_EQ(merged.password, std::optional<std::string>(""));
  EXPECT_EQ(merged.turn_url, "turn:cli");
  EXPECT_EQ(merged.turn_username, "u");
  EXPECT_EQ(merged.jpeg_quality, config.jpeg_quality);
}

TEST(ValidateTurnConfig, Table) {
  using O = std::optional<std::string>;
  struct Case {
    O url, user, cred;
    std::string error;  // empty: success
  };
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
  cli.quiet = true;
  EXPECT_EQ(own_level_directive(cli), "vantrel_host=warn");
}

TEST(ErrorReport, CausesAreListed) {
  EXPECT_EQ(format_error_report(vantrel::Error("boom")), "Error: boom\n");
  EXPECT_EQ(format_error_report(vantrel::Error("inner").context("outer")),
            "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(format_error_report(vantrel::Error("a").context("b").context("c")),
            "Error: c\n\nCaused by:\n    0: b\n    1: a\n");
}

}  // namespace
