/*
 * Starts the localhost control server with a fresh access token and a SessionControl built from
 * the session's shared parts, then links the SessionControl's change notice to the server. It also
 * records where the login address can be found. A failure before the server runs gives no page,
 * only a warning. A failure to keep the address file loses only the file. stop_control_page stops
 * the server and removes the file.
 */
#include "main/control_page.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "control/access_token.hpp"
#include "main/control_session.hpp"
#include "vantrel/core/log.hpp"
#include "vantrel/core/log_setup.hpp"

namespace vantrel_host {
namespace {
const vantrel::log::Logger kLog{"vantrel_host"};
}

std::optional<ControlPage> start_control_page(const vantrel::async::Executor& executor,
                                              const StreamingOptions& options, Session& session) {
  if (!options.control_page) return std::nullopt;
  auto token = control::make_access_token();
  if (!token) {
    kLog.warn("Control page not started: {}", token.error().message());
    return std::nullopt;
  }
  // The shared pointers are copied from the session, so the page works on the same manager,
  // permissions, window table, controls and command queue as the session loop.
  SessionControl::Parts parts;
  parts.manager = session.manager;
  parts.permissions = session.permissions;
  parts.window_table = session.window_table;
  parts.controls = session.controls;
  parts.commands = session.commands;
  parts.server_url = options.server;
  parts.password_set = options.password.has_value();
  parts.permissions_file = options.permissions_file;
  parts.input_window_id = session.selected_window.window_id;
  parts.session_id = session.session_id;
  parts.audio = session.manager->config().enable_audio;
  auto actions = std::make_shared<SessionControl>(std::move(parts));

  auto server = control::ControlServer::start(executor, {options.control_port, *token}, actions);
  if (!server) {
    kLog.warn("Control page not started: {}", server.error().message());
    return std::nullopt;
  }
  // A weak pointer keeps this callback from owning the server. Once the server is gone,
  // notifications are dropped.
  actions->on_change([weak = std::weak_ptr<control::ControlServer>(*server)] {
    if (auto live = weak.lock()) live->notify_changed();
  });
  session.control_feed = actions;

  ControlPage page{*server, std::nullopt};
  const std::string login = page.server->login_url();
  const std::string address = fmt::format("http://127.0.0.1:{}/", page.server->port());
  if (auto dir = control::private_runtime_dir()) {
    // For port 7437 this names control-7437.url, which holds the login address followed by a
    // newline.
    const auto file = *dir / fmt::format("control-{}.url", page.server->port());
    if (auto written = control::write_private_file(file, login + "\n"); written) {
      page.url_file = file;
    } else {
      kLog.warn("Could not keep the control page's address: {}", written.error().message());
    }
  } else {
    kLog.warn("Could not keep the control page's address: {}", dir.error().message());
  }
  if (page.url_file) {
    kLog.info("Control page: {} (its address with the access token is in {})", address, page.url_file->string());
  } else {
    kLog.info("Control page: {}", address);
  }
  // The token goes to the terminal only, never into the log files.
  vantrel::log::flush_all();
  // The logs are flushed first so that earlier log lines come out before the printed login
  // address.
  std::fprintf(stdout, "Control page (open it in a browser on this machine): %s\n", login.c_str());
  std::fflush(stdout);
  return page;
}

vantrel::async::awaitable<void> stop_control_page(ControlPage& page) {
  co_await page.server->stop();
  if (page.url_file) {
    // The error_code overload keeps a missing or undeletable file from throwing.
    std::error_code ignored;
    std::filesystem::remove(*page.url_file, ignored);
  }
}

}  // namespace vantrel_host
