// What the host's own user decided about the session, shared by the session loop, relay
// handling and the control page: who has been let in, whose input is taken away, whether
// sharing is paused and whether joining clients wait to be let in. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "vantrel/shared/types.hpp"

namespace vantrel_host {

using vantrel_shared::types::ClientId;

class HostControls {
 public:
  struct Client {
    std::int64_t since_ms = 0;  // when it joined, milliseconds since the Unix epoch
    bool admitted = true;
    bool input_allowed = true;
  };

  explicit HostControls(bool ask_before_admitting) : ask_(ask_before_admitting) {}

  // A client joined; it waits to be let in while the host asks first. True when it is let in.
  bool joined(ClientId client);
  // Lets a waiting client in; false when it is not waiting.
  bool admit(ClientId client);
  void forget(ClientId client);

  bool known(ClientId client) const;
  bool waiting(ClientId client) const;
  // Whether the client's payloads are handled: it joined and was let in.
  bool admitted(ClientId client) const;
  bool input_allowed(ClientId client) const;
  // False for an unknown client.
  bool set_input_allowed(ClientId client, bool allowed);

  bool paused() const;
  void set_paused(bool paused);
  bool ask_before_admitting() const;
  void set_ask_before_admitting(bool ask);

  std::map<ClientId, Client> clients() const;

  // {"paused":…,"type":"host_state","view_only":…,"waiting":…}: what the client's viewer shows.
  nlohmann::json state_payload(ClientId client) const;

 private:
  mutable std::mutex mutex_;
  std::map<ClientId, Client> clients_;
  bool paused_ = false;
  bool ask_;
};

}  // namespace vantrel_host
