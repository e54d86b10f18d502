// Requests of the control page that the session loop carries out between its other work, one
// at a time, so that they never race a join, a departure or a relayed payload. The page's side
// waits for the result, for at most a few seconds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "vantrel/core/async.hpp"
#include "vantrel/core/result.hpp"
#include "vantrel/shared/types.hpp"

namespace vantrel_host {

using vantrel_shared::types::ClientId;
using vantrel_shared::types::PermissionLevel;

// What the loop offers the control page.
class SessionHooks {
 public:
  virtual ~SessionHooks() = default;
  virtual vantrel::async::awaitable<vantrel::Status> kick(ClientId client) = 0;
  virtual vantrel::async::awaitable<vantrel::Status> admit(ClientId client, bool accept) = 0;
  virtual vantrel::async::awaitable<vantrel::Status> set_paused(bool paused) = 0;
  virtual vantrel::async::awaitable<vantrel::Status> set_input_allowed(ClientId client, bool allowed) = 0;
  virtual vantrel::async::awaitable<vantrel::Status> set_app_level(std::string app, PermissionLevel level) = 0;
};

using SessionCommand = std::function<vantrel::async::awaitable<vantrel::Status>(SessionHooks&)>;

class SessionCommands {
 public:
  struct Pending {
    SessionCommand command;
    std::shared_ptr<vantrel::async::Channel<vantrel::Status>> reply;
  };

  explicit SessionCommands(const vantrel::async::Executor& executor);

  // Hands the command to the loop and waits for its result; an error when the loop does not get
  // to it in time (it is busy for long, or has ended).
  vantrel::async::awaitable<vantrel::Status> run(SessionCommand command,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The loop's side: a one-slot queue, which a wait abandoned for another source leaves intact.
  vantrel::async::Channel<Pending>& ready() { return *ready_; }
  // Carries out a command the loop took and answers its waiter.
  static vantrel::async::awaitable<void> carry_out(Pending pending, SessionHooks& hooks);
  // The loop has ended: nothing more is taken.
  void close();

 private:
  std::shared_ptr<vantrel::async::Channel<Pending>> queue_;
  std::shared_ptr<vantrel::async::Channel<Pending>> ready_;
};

}  // namespace vantrel_host
