// The private Janus that scripts/janus.sh configures: it starts here, answers its WebSocket API,
// loads nothing but the VideoRoom plugin and the WebSocket transport, and creates rooms only for
// a request that carries the admin key.
#include <gtest/gtest.h>

#include "janus_server.hpp"
#include "json_line_peer.hpp"

namespace vantrel_test {
namespace {

// Only the plugin and transport lists of the info reply are compared, each against a one-element
// array, so any extra plugin or transport that is loaded fails the comparison.
TEST(JanusService, AnswersWithOnlyTheVideoRoomAndWebSockets) {
  JanusServer janus;
  JsonLinePeer client("janus_subscriber.py");
  const auto info = client.request({{"cmd", "info"}, {"url", janus.ws_url()}});
  EXPECT_EQ(info["plugins"], nlohmann::json::array({"janus.plugin.videoroom"}));
  EXPECT_EQ(info["transports"], nlohmann::json::array({"janus.transport.websockets"}));
}

TEST(JanusService, CreatesRoomsOnlyWithTheAdminKey) {
  // The server is started with this admin key; a request has to present exactly the same string to
  // be allowed to create a room.
  JanusServer janus({.admin_key = "k3y-from-a-file"});
  JsonLinePeer client("janus_subscriber.py");
  struct Case {
    nlohmann::json admin_key;
    bool created;
  };
  // Three cases run against one server and one client: a JSON null key, a different key, and the
  // matching key. Only the last may create a room.
  for (const Case& c : {Case{nullptr, false}, Case{"wrong-key", false}, Case{"k3y-from-a-file", true}}) {
    // try_request is used so that a refused request comes back as a reply to inspect rather than
    // ending the test.
    const auto reply = client.try_request({{"cmd", "create_room"}, {"url", janus.ws_url()}, {"admin_key", c.admin_key}});
    EXPECT_EQ(reply["ok"].get<bool>(), c.created) << c.admin_key << ": " << reply.dump();
    // For a refusal the error code shows which check failed: a null key must give 429 and any
    // other wrong key 433. A reply without error_code reads as 0 and fails both.
    if (!c.created) {
      // 429: no admin_key, 433: the wrong one.
      EXPECT_EQ(reply.value("error_code", 0), c.admin_key.is_null() ? 429 : 433) << reply.dump();
    }
  }
}

TEST(JanusService, WritesItsConfigurationPrivatelyAndKeepsTheKeyOffTheCommandLine) {
  TempDir dir;
  write_file(dir / "key", "from-file-key\n");
  ProcessOptions options;
  options.set_env["VANTREL_SFU_ADMIN_KEY_FILE"] = (dir / "key").string();
  // Clearing the direct variable leaves the file named by VANTREL_SFU_ADMIN_KEY_FILE as the only
  // source of the key.
  options.unset_env = {"VANTREL_SFU_ADMIN_KEY"};
  const std::string script = std::string(VANTREL_SOURCE_DIR) + "/scripts/janus.sh";
  // The config subcommand writes the configuration into conf for port 18999; a nonzero status
  // stops the test and prints the script's stderr.
  const auto written = run({script, "config", (dir / "conf").string(), "18999"}, options);
  ASSERT_EQ(written.status, 0) << written.err;
  const auto videoroom = read_file(dir / "conf" / "janus.plugin.videoroom.jcfg");
  // The key file ends in a newline, and the value must still be closed by a quote right after the
  // key, so the newline has to be dropped.
  EXPECT_NE(videoroom.find("admin_key = \"from-file-key\""), std::string::npos) << videoroom;
  for (const char* name : {"janus.jcfg", "janus.plugin.videoroom.jcfg", "janus.transport.websockets.jcfg"}) {
    // Masking with perms::all keeps only the mode bits, so each of the three files must be exactly
    // owner read and write.
    EXPECT_EQ(std::filesystem::status(dir / "conf" / name).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
  }
  const auto transport = read_file(dir / "conf" / "janus.transport.websockets.jcfg");
  // The transport must listen on loopback only, and its admin WebSocket must stay off.
  EXPECT_NE(transport.find("ws_ip = \"127.0.0.1\""), std::string::npos) << transport;
  EXPECT_NE(transport.find("admin_ws = false"), std::string::npos) << transport;

  // No key, or one that would break out of the quoted value: refused.
  ProcessOptions no_key;
  no_key.unset_env = {"VANTREL_SFU_ADMIN_KEY", "VANTREL_SFU_ADMIN_KEY_FILE"};
  // With neither variable set the script must exit with status 2; a fresh directory keeps the
  // earlier files out of it.
  EXPECT_EQ(run({script, "config", (dir / "other").string()}, no_key).status, 2);
  ProcessOptions bad_key;
  // A key holding a quote and a newline would close the admin_key string and add an admin_ws line
  // of its own, so it must be refused with status 2.
  bad_key.set_env["VANTREL_SFU_ADMIN_KEY"] = "x\"\nadmin_ws = true";
  EXPECT_EQ(run({script, "config", (dir / "other").string()}, bad_key).status, 2);
}

}  // namespace
}  // namespace vantrel_test
