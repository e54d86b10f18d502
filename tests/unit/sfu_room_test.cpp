/*
 * Tests the SFU helpers: the random room credentials, the JSON body that creates a room, the
 * per-track descriptions, and pulling errors out of Janus replies at core and plugin level.
 */
#include <gtest/gtest.h>

#include <set>

#include "network/sfu/janus_client.hpp"
#include "network/sfu/videoroom_publisher.hpp"

namespace {

using namespace vantrel_host::network;
using nlohmann::json;

TEST(SfuRoom, AccessIsRandomAndFitsABrowsersNumbers) {
  std::set<std::string> pins;
  for (int i = 0; i < 50; ++i) {
    // Room and feed ids stay below 2^53 so a browser's JavaScript number holds them exactly, and
    // the room id is never zero. Pin and secret are 32 lowercase hex characters, and 50 draws must
    // give 50 distinct pins.
    const auto access = sfu::random_room_access();
    EXPECT_GT(access.room, 0u);
    EXPECT_LT(access.room, std::uint64_t{1} << 53);
    EXPECT_LT(access.feed, std::uint64_t{1} << 53);
    EXPECT_EQ(access.pin.size(), 32u);
    EXPECT_EQ(access.secret.size(), 32u);
    EXPECT_EQ(access.pin.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(access.pin, access.secret);
    pins.insert(access.pin);
  }
  EXPECT_EQ(pins.size(), 50u);
}

TEST(SfuRoom, ThePrivateRoomTakesOnlyOnePublisher) {
  sfu::RoomAccess access{7, 9, "pin", "secret"};
  // The request fixes one publisher in a private, non-permanent room. The video codec list starts
  // with the preferred codec, with the rest in a fixed order per choice.
  const json request = sfu::create_room_request(access, "admin", VideoCodec::Vp8);
  EXPECT_EQ(request["request"], "create");
  EXPECT_EQ(request["room"], 7);
  EXPECT_EQ(request["pin"], "pin");
  EXPECT_EQ(request["secret"], "secret");
  EXPECT_EQ(request["admin_key"], "admin");
  EXPECT_EQ(request["publishers"], 1);
  EXPECT_EQ(request["is_private"], true);
  EXPECT_EQ(request["permanent"], false);
  EXPECT_EQ(request["audiocodec"], "opus");
  EXPECT_EQ(request["fir_freq"], 10);
  EXPECT_EQ(request["videocodec"], "vp8,vp9,h264");
  EXPECT_EQ(sfu::create_room_request(access, "", VideoCodec::H264)["videocodec"], "h264,vp9,vp8");
  // An empty admin key leaves the admin_key field out instead of sending an empty string.
  EXPECT_FALSE(sfu::create_room_request(access, "", VideoCodec::Vp9).contains("admin_key"));
}

TEST(SfuRoom, DescriptionsNameTheWindowOfEachTrack) {
  // A track carrying a window id is described as "window N"; one with an empty id is described as
  // "audio".
  const json descriptions = sfu::track_descriptions({{"video", "0", 42}, {"video", "1", 43}, {"audio", "2", {}}});
  EXPECT_EQ(descriptions, json::parse(R"([{"description":"window 42","mid":"0"},{"description":"window 43","mid":"1"},
                                           {"description":"audio","mid":"2"}])"));
}

TEST(SfuRoom, JanusErrorsOfTheCoreAndOfThePlugin) {
  // A success reply gives no error. A core error comes from the top-level error object, while a
  // plugin error is found in plugindata.data, and each gets its own message prefix.
  EXPECT_FALSE(sfu::janus_error(json::parse(R"({"janus":"success","data":{"id":1}})")));
  auto core = sfu::janus_error(json::parse(R"({"janus":"error","error":{"code":458,"reason":"No such session"}})"));
  ASSERT_TRUE(core);
  EXPECT_EQ(core->message(), "Janus error 458: No such session");
  auto plugin = sfu::janus_error(json::parse(
      R"({"janus":"event","plugindata":{"plugin":"janus.plugin.videoroom","data":{"error_code":433,"error":"Unauthorized"}}})"));
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->message(), "Janus plugin error 433: Unauthorized");
}

}  // namespace
