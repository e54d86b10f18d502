// A twenty-minute outage of the signaling server, walked through on a manual clock: the session
// side keeps reading events and posting what it has to send (offers, candidates, window lists)
// without ever waiting for the server, and once the server is back the host registers again and
// serves a client of the new session.
#include <gtest/gtest.h>

#include "main/signaling_outbox.hpp"
#include "process.hpp"
#include "signaling_events.hpp"
#include "signaling_server.hpp"
#include "vantrel/core/log_capture.hpp"
#include "vantrel/core/runtime.hpp"
#include "ws_test_client.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel_host::SignalingOutbox;
using vantrel_host::network::SignalingClient;
using vantrel_host::network::SignalingEvent;
namespace event = vantrel_host::network::signaling_event;
using vantrel_test::next_event;
using vantrel_test::poll_event;

// Joins `session` as a remote client; its client id.
std::optional<vantrel_shared::types::ClientId> join(vantrel_test::WsTestClient& remote, const std::string& session) {
  remote.send_json({{"type", "join_session"}, {"session_id", session}, {"password", nullptr}});
  auto admitted = remote.next_of_type("registered");
  if (!admitted) return std::nullopt;
  auto id = vantrel_shared::types::Uuid::parse((*admitted)["client_id"].get<std::string>());
  if (!id) return std::nullopt;
  return *id;
}

TEST(SignalingOutage, TwentyMinutesWithoutAServerEndInANewSessionThatServesANewClient) {
  vantrel::log::ScopedCapture capture;
  vantrel::async::Runtime runtime(2);
  vantrel_test::SignalingServer server;
  auto clock = std::make_shared<vantrel::async::ManualClock>();
  vantrel_host::network::SignalingClientOptions options;
  options.clock = clock;
  auto connected = SignalingClient::connect(runtime.executor(), server.ws_url(), std::nullopt, options);
  ASSERT_TRUE(connected);
  std::shared_ptr<SignalingClient> client = std::move(*connected);
  auto outbox = SignalingOutbox::create(runtime.executor(), client);

  auto registered = next_event(runtime, *client);
  ASSERT_TRUE(registered && std::holds_alternative<event::Registered>(*registered));
  const auto first_session = std::get<event::Registered>(*registered).session_id;
  vantrel_test::WsTestClient old_remote(server.port());
  auto old_id = join(old_remote, first_session.to_string());
  ASSERT_TRUE(old_id);
  auto joined = next_event(runtime, *client);
  ASSERT_TRUE(joined && std::holds_alternative<event::PeerJoined>(*joined));
  outbox->open(*old_id);

  server.kill();
  const auto outage_start = clock->now();
  std::uint32_t attempts = 0;
  std::size_t posted = 0;
  while (clock->now() - outage_start < 20min) {
    auto next = poll_event(runtime, *client, 20s);
    ASSERT_TRUE(next) << "the event queue stalled after attempt " << attempts;
    if (auto* reconnecting = std::get_if<event::Reconnecting>(&*next)) attempts = reconnecting->attempt;
    // What the loop does meanwhile: an ICE restart offer for the old client every sweep, its
    // candidates, window lists. Far more than the 32 places of the signaling queue; none of it
    // may make the loop wait.
    const auto before = std::chrono::steady_clock::now();
    outbox->post(*old_id, {{"sdp", "v=0 restart"}, {"type", "offer"}}, nullptr, true);
    for (int i = 0; i < 10; ++i) {
      // Each offer starts the lane afresh, so its candidates always find room.
      EXPECT_TRUE(outbox->post(*old_id, {{"candidate", {{"candidate", "candidate:1"}}}, {"type", "ice"}}, nullptr));
      ++posted;
    }
    std::vector<vantrel_shared::types::WindowInfo> windows;
    outbox->post_window_list(std::move(windows), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  }
  EXPECT_GE(attempts, 35u);  // about 30 s apart once the back-off has grown
  EXPECT_GT(posted, vantrel_host::network::kSignalingQueueCapacity);

  server.restart();
  std::optional<SignalingEvent> next;
  do {
    next = next_event(runtime, *client, 30s);
  } while (next && std::holds_alternative<event::Reconnecting>(*next));
  ASSERT_TRUE(next && std::holds_alternative<event::Reconnected>(*next));
  const auto new_session = std::get<event::Reconnected>(*next).session_id;
  EXPECT_NE(new_session, first_session);
  // The old session's client is gone with it: its offers and candidates are dropped, not sent.
  outbox->close(*old_id);

  vantrel_test::WsTestClient new_remote(server.port());
  auto new_id = join(new_remote, new_session.to_string());
  ASSERT_TRUE(new_id);
  auto new_joined = next_event(runtime, *client);
  ASSERT_TRUE(new_joined && std::holds_alternative<event::PeerJoined>(*new_joined));
  EXPECT_FALSE(outbox->post(*old_id, {{"type", "ice"}}, nullptr));  // gone for good
  outbox->open(*new_id);
  const nlohmann::json offer = {{"sdp", "v=0 new"}, {"type", "offer"}};
  std::atomic<bool> handed_over{false};
  outbox->post(*new_id, offer, [&](const vantrel::Status& sent) { handed_over = sent.ok(); }, true);
  auto relayed = new_remote.next_of_type("relay", 20s);
  ASSERT_TRUE(relayed);
  EXPECT_EQ((*relayed)["payload"], offer);
  EXPECT_TRUE(vantrel_test::eventually([&] { return handed_over.load(); }));
  // Nothing for the old client reached the server (it would have answered with an error).
  auto extra = poll_event(runtime, *client, 1s);
  EXPECT_FALSE(extra && std::holds_alternative<event::Error>(*extra))
      << std::get<event::Error>(*extra).message;

  outbox->close_all();
  client->stop();
  runtime.block_on(outbox->wait_idle());
}

}  // namespace
