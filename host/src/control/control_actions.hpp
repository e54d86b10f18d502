// What the control page may ask of the session. The session implements it; every change is
// carried out, logged and reflected in the next snapshot before the call completes.
#pragma once

#include <string>

#include "control/control_state.hpp"
#include "vantrel/core/async.hpp"
#include "vantrel/core/result.hpp"

namespace vantrel_host::control {

using vantrel_shared::types::ClientId;

class ControlActions {
 public:
  virtual ~ControlActions() = default;

  virtual vantrel::async::awaitable<ControlState> snapshot() = 0;

  // Removes the client from the session (the signaling server closes its connection).
  virtual vantrel::async::awaitable<vantrel::Status> kick(ClientId client) = 0;
  // Lets the client's input through again, or drops it from now on.
  virtual vantrel::async::awaitable<vantrel::Status> set_input_allowed(ClientId client, bool allowed) = 0;
  // Stops (or resumes) capturing and sending frames and audio to everyone.
  virtual vantrel::async::awaitable<vantrel::Status> set_paused(bool paused) = 0;
  // Changes what remote users may do with the application's windows, at once.
  virtual vantrel::async::awaitable<vantrel::Status> set_app_access(std::string app, AppAccess access) = 0;
  // Writes the changed applications' access into the configuration file.
  virtual vantrel::async::awaitable<vantrel::Status> save_permissions() = 0;
  // Whether a joining client waits until the host admits it.
  virtual vantrel::async::awaitable<vantrel::Status> set_ask_before_admitting(bool ask) = 0;
  // Lets a waiting client in, or sends it away with a reason.
  virtual vantrel::async::awaitable<vantrel::Status> admit(ClientId client, bool accept) = 0;
};

}  // namespace vantrel_host::control
