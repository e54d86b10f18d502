// The real vantrel-host binary: command line, exit statuses, error report and log output.
#include <gtest/gtest.h>

#include <ctime>

#include "process.hpp"

namespace {

using vantrel_test::ProcessOptions;
using vantrel_test::RunResult;
using vantrel_test::TempDir;

// The binary is resolved inside the build tree, so these tests run the program that was just built
// and not one found on the PATH.
const std::string kHost = VANTREL_BINARY_DIR "/host/src/main/vantrel-host";

// Each test gets a fresh, empty working directory and home directory, so files written by one test
// never reach another.
class HostCli : public ::testing::Test {
 protected:
  // Relative paths given to the host resolve against this directory, such as "logs/deep",
  // "blocker/logs" and the "vantrel-host.toml" that some tests write here.
  TempDir work;
  TempDir home;

  // Runs vantrel-host in an empty working directory with its own home and no display, so that
  // no configuration file and no desktop of the machine leak in.
  RunResult host(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    ProcessOptions options;
    options.working_directory = work.path();
    // NO_COLOR is both unset and then set to "1" below, so console output is plain unless a test
    // passes its own NO_COLOR.
    options.unset_env = {"DISPLAY", "VANTREL_LOG", "NO_COLOR", "VANTREL_SERVER", "VANTREL_PASSWORD",
                         "VANTREL_TURN_URL", "VANTREL_TURN_USERNAME", "VANTREL_TURN_CREDENTIAL",
                         "VANTREL_STUN_URLS", "PULSE_SERVER"};
    options.set_env = {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home / "config").string()},
                       {"NO_COLOR", "1"}};
    // Caller values are applied after the defaults and replace them, e.g. {"NO_COLOR", ""}
    // overrides the "1" set above.
    for (auto& [k, v] : env) options.set_env[k] = v;
    // The binary path becomes argv[0], so callers pass only the arguments.
    args.insert(args.begin(), kHost);
    return vantrel_test::run(args, options);
  }
};

TEST_F(HostCli, HelpAndVersionExitZero) {
  auto help = host({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"Vantrel Host Agent - captures and streams DAW windows to remote clients",
                           "--log-dir LOG_DIR", "Directory for log files (enables file logging)",
                           "Log file prefix (default: \"vantrel-host\")", "-q,--quiet",
                           "Quiet mode - only show warnings and errors", "Verbose mode - show debug messages",
                           "Start streaming mode and connect to signaling server",
                           "Demo mode - enumerate and capture windows (default)"}) {
    // The missing text is streamed with the failure, so a changed help string shows exactly which
    // line differs.
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  auto stream_help = host({"stream", "--help"});
  EXPECT_EQ(stream_help.status, 0);
  for (const char* text : {"-s,--server SERVER", "ws://localhost:8080/ws", "Signaling server WebSocket URL",
                           "-p,--password PASSWORD", "Session password (protects the session from unauthorized access)",
                           "--turn-url TURN_URL", "TURN server URL (e.g., turn:", ":3478)",
                           "--turn-username TURN_USERNAME", "TURN server username",
                           "--turn-credential TURN_CREDENTIAL", "TURN server credential"}) {
    EXPECT_NE(stream_help.out.find(text), std::string::npos) << text;
  }
  for (const char* flag : {"-V", "--version"}) {
    auto version = host({flag});
    EXPECT_EQ(version.status, 0);
    // The version goes to standard output as one exact line, including its trailing newline.
    EXPECT_EQ(version.out, "vantrel-host 0.0.1\n");
  }
}

// Covers an unknown flag, an option without its value, an unknown subcommand and a stream-only
// option given to demo; each must exit 2 with a message on stderr.
TEST_F(HostCli, UsageErrorsExitTwo) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"stream", "--server"}, {"unknown-command"}, {"demo", "--password", "x"}}) {
    auto r = host(args);
    // Only the first argument is printed to identify the failing case.
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_FALSE(r.err.empty());
  }
}

// An incomplete TURN set is a runtime error (status 1, not 2), and the whole stderr must match
// exactly. The URL is checked before the username, and the username before the credential.
TEST_F(HostCli, TurnOptionsAreValidatedAsASet) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"stream", "--turn-url", "turn:t:3478"}, "TURN configuration incomplete: --turn-username is required when using TURN"},
      {{"stream", "--turn-url", "turn:t:3478", "--turn-username", "u"}, "TURN configuration incomplete: --turn-credential is required when using TURN"},
      {{"stream", "--turn-username", "u"}, "TURN configuration incomplete: --turn-url is required when using TURN"},
      {{"stream", "--turn-credential", "c"}, "TURN configuration incomplete: --turn-url is required when using TURN"},
  };
  for (const auto& c : cases) {
    auto r = host(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
  }
  // Values from the configuration file are checked the same way.
  vantrel_test::write_file(work / "vantrel-host.toml", "turn_username = \"u\"\n");
  // The configuration file in the working directory is picked up with no flag, so its username
  // alone triggers the missing-URL error.
  auto from_file = host({"stream"});
  EXPECT_EQ(from_file.status, 1);
  EXPECT_EQ(from_file.err, "Error: TURN configuration incomplete: --turn-url is required when using TURN\n");
  // The URL comes from the environment and the username from the file, so the sources are merged
  // before validation and only the credential is reported missing.
  auto from_env = host({"stream"}, {{"VANTREL_TURN_URL", "turn:x"}});
  EXPECT_NE(from_env.err.find("--turn-credential is required"), std::string::npos);
}

// "--turn-url t" makes stream fail validation with status 1 right after startup logging, which
// gives a quick run that still prints the startup INFO line.
TEST_F(HostCli, GlobalOptionsBeforeOrAfterTheSubcommand) {
  for (auto args : std::vector<std::vector<std::string>>{{"-q", "stream", "--turn-url", "t"},
                                                         {"stream", "-q", "--turn-url", "t"},
                                                         {"stream", "--turn-url", "t", "--quiet"}}) {
    auto r = host(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("starting"), std::string::npos) << "quiet hides INFO";
  }
  auto loud = host({"stream", "--turn-url", "t"});
  EXPECT_NE(loud.out.find("INFO vantrel_host: Vantrel Host Agent v0.0.1 starting"), std::string::npos) << loud.out;
  // With both -v and -q, the startup INFO line stays hidden, so quiet takes precedence.
  auto both = host({"-v", "-q", "stream", "--turn-url", "t"});
  EXPECT_EQ(both.out.find("starting"), std::string::npos);
}

TEST_F(HostCli, EnvironmentFilterAndOwnLevel) {
  // The environment can enable other targets, but the flags decide the program's own level.
  auto r = host({"-q", "stream", "--turn-url", "t"}, {{"VANTREL_LOG", "vantrel_host=trace"}});
  EXPECT_EQ(r.out.find("starting"), std::string::npos);
  // An empty NO_COLOR replaces the fixture's "1", and ANSI escape sequences then appear in the
  // console output.
  auto colour = host({"stream", "--turn-url", "t"}, {{"NO_COLOR", ""}});
  EXPECT_NE(colour.out.find("\x1b["), std::string::npos);
  auto plain = host({"stream", "--turn-url", "t"});
  EXPECT_EQ(plain.out.find("\x1b["), std::string::npos);
}

TEST_F(HostCli, FileLoggingWritesDatedFilesWithSourceLines) {
  auto r = host({"stream", "--log-dir", "logs/deep", "--log-prefix", "agent", "--turn-url", "t"});
  EXPECT_EQ(r.status, 1);
  // The directory is printed quoted and the prefix unquoted, as in "logs/deep"/agent.
  EXPECT_NE(r.out.find("File logging enabled: \"logs/deep\"/agent"), std::string::npos) << r.out;
  // The expected file name is prefix.YYYY-MM-DD using the current UTC date, e.g. agent.2024-01-31
  // style names.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  // The nested directory did not exist before the run, so the host must create every missing
  // level.
  const std::string file = vantrel_test::read_file(work / "logs" / "deep" / (std::string("agent.") + date));
  EXPECT_NE(file.find("Vantrel Host Agent v0.0.1 starting"), std::string::npos);
  EXPECT_NE(file.find("startup.cpp:"), std::string::npos);
  // The console still gets every record.
  EXPECT_NE(r.out.find("Vantrel Host Agent v0.0.1 starting"), std::string::npos);
}

// A regular file named "blocker" makes it impossible to create "blocker/logs". No subcommand is
// given, so the default mode still sets up logging first.
TEST_F(HostCli, LogDirectoryThatCannotBeCreatedIsAStartupError) {
  vantrel_test::write_file(work / "blocker", "");
  auto r = host({"--log-dir", "blocker/logs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Failed to set up file logging"), std::string::npos) << r.err;
  // The error is reported as a chain: the outer message, then "Caused by:", then the underlying
  // directory failure.
  EXPECT_NE(r.err.find("Caused by:"), std::string::npos);
  EXPECT_NE(r.err.find("Failed to create log directory"), std::string::npos);
}

TEST_F(HostCli, ConfigurationFileIsReportedAndSecretsStayOut) {
  vantrel_test::write_file(work / "vantrel-host.toml",
                           "password = \"topsecret\"\nturn_url = \"turn:t\"\nturn_username = \"u\"\n"
                           "turn_credential = \"credsecret\"\n");
  // -v is passed so the configuration and TURN messages are printed. The server URL is one that
  // cannot be reached, and only the output text is checked here, not the exit status.
  auto r = host({"-v", "stream", "--server", "ftp://nowhere"});
  EXPECT_NE(r.out.find("Loaded configuration from \"vantrel-host.toml\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TURN server configured: turn:t"), std::string::npos);
  // The TURN URL may be shown, but neither the password nor the TURN credential from the file may
  // appear on stdout or stderr.
  EXPECT_EQ(r.out.find("topsecret"), std::string::npos);
  EXPECT_EQ(r.out.find("credsecret"), std::string::npos);
  EXPECT_EQ(r.err.find("topsecret"), std::string::npos);
}

}  // namespace
