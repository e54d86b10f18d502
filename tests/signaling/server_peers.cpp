/*
 * Builds test participants on a running signaling server; each Peer owns a WsTestClient on that
 * server's port. host registers and keeps the ids from the reply. remote only sends a join.
 * admitted goes on to read, in order, the remote's registered reply and its peer_joined naming the
 * host, and then the host's matching peer_joined. Failures are recorded as gtest expectations, and
 * the Peer is returned anyway with its ids left empty.
 */
#include "server_peers.hpp"

namespace vantrel_test {

Peer ServerPeers::host(json config) const {
  Peer peer{std::make_unique<WsTestClient>(server_.port()), "", ""};
  peer.ws->send_json(registration(config));
  auto reply = peer.ws->next_json();
  EXPECT_TRUE(reply && (*reply)["type"] == "registered") << (reply ? reply->dump() : "nothing");
  if (reply && (*reply)["type"] == "registered") {
    peer.id = (*reply)["client_id"];
    peer.session = (*reply)["session_id"];
  }
  return peer;
}

Peer ServerPeers::remote(const std::string& session, std::optional<std::string> password) const {
  Peer peer{std::make_unique<WsTestClient>(server_.port()), "", session};
  peer.ws->send_json(join(session, password));
  return peer;
}

Peer ServerPeers::admitted(Peer& host_peer, std::optional<std::string> password) const {
  Peer peer = remote(host_peer.session, password);
  auto reply = peer.ws->next_json();
  EXPECT_TRUE(reply && (*reply)["type"] == "registered") << (reply ? reply->dump() : "nothing");
  if (reply) peer.id = (*reply).value("client_id", "");
  EXPECT_EQ(peer.ws->next_json(), (json{{"type", "peer_joined"}, {"peer_id", host_peer.id}}));
  auto joined = host_peer.ws->next_of_type("peer_joined");
  EXPECT_TRUE(joined && (*joined)["peer_id"] == peer.id);
  return peer;
}

std::string ServerPeers::next_error(WsTestClient& ws) {
  auto message = ws.next_json();
  // When the message is missing or is not an error, a description is returned in place of a code,
  // so a comparison with the expected code fails and shows that text.
  if (!message || (*message)["type"] != "error") return message ? "not an error: " + message->dump() : "nothing";
  return (*message)["code"];
}

// The pong has to be the very next message, so anything already queued before it makes the result
// false.
bool ServerPeers::nothing_pending(WsTestClient& ws) {
  ws.send_json({{"type", "ping"}});
  auto message = ws.next_json();
  return message && *message == json{{"type", "pong"}};
}

}  // namespace vantrel_test
