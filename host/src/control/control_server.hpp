// The control page's HTTP server: Boost.Beast on the agent's runtime, listening on 127.0.0.1
// only. It serves the page (built into the program), a QR code of the viewer's address, the
// session's state as JSON and as a stream of server-sent events, and one POST endpoint per
// action, each behind the RequestGuard. Requests are read with tight limits: 8 KiB of header,
// 4 KiB of body, 15 seconds, 32 connections and 8 event streams at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "control/control_actions.hpp"
#include "vantrel/core/async.hpp"
#include "vantrel/core/result.hpp"

namespace vantrel_host::control {

struct ControlServerOptions {
  // The port to listen on; when it is taken, the next nine are tried. 0: any free port.
  std::uint16_t port = 7437;
  std::string token;  // the access token (make_access_token)
};

class ControlServer {
 public:
  // Binds 127.0.0.1 and starts accepting on `executor`.
  static vantrel::Result<std::shared_ptr<ControlServer>> start(vantrel::async::Executor executor,
                                                               ControlServerOptions options,
                                                               std::shared_ptr<ControlActions> actions);
  virtual ~ControlServer() = default;

  virtual std::uint16_t port() const = 0;
  // "http://127.0.0.1:PORT/?token=TOKEN": the address that logs a browser in.
  virtual std::string login_url() const = 0;
  // Something changed: every open event stream sends the new state now.
  virtual void notify_changed() = 0;
  // Stops listening, closes every connection and waits until their tasks have ended.
  virtual vantrel::async::awaitable<void> stop() = 0;
};

}  // namespace vantrel_host::control
