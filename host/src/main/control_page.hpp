// The session's control page: started once the session is ready, its address printed with the
// access token (on standard output, once; never into the log) and kept in a file only the user
// can read, stopped before the agent exits.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "control/control_server.hpp"
#include "main/session_loop.hpp"
#include "main/startup.hpp"

namespace vantrel_host {

struct ControlPage {
  std::shared_ptr<control::ControlServer> server;
  std::optional<std::filesystem::path> url_file;  // control-PORT.url in the runtime folder
};

// Nothing when the page is turned off or cannot start (a warning says why): the session goes on
// without it.
std::optional<ControlPage> start_control_page(const vantrel::async::Executor& executor,
                                              const StreamingOptions& options, Session& session);

// Stops the server and removes the address file.
vantrel::async::awaitable<void> stop_control_page(ControlPage& page);

}  // namespace vantrel_host
