// The session as the control page sees it: snapshots of its clients and windows, and the host's
// decisions, which the session loop carries out (SessionCommands). Also the loop's way to tell
// the page that something changed.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/control_actions.hpp"
#include "control/permission_file.hpp"
#include "main/host_controls.hpp"
#include "main/session_commands.hpp"
#include "main/session_state.hpp"

namespace vantrel_host {

class SessionControl final : public control::ControlActions, public ControlFeed {
 public:
  struct Parts {
    std::shared_ptr<streaming::StreamingManager> manager;
    std::shared_ptr<permissions::PermissionManager> permissions;
    std::shared_ptr<WindowTable> window_table;
    std::shared_ptr<HostControls> controls;
    std::shared_ptr<SessionCommands> commands;
    std::string server_url;
    bool password_set = false;
    std::filesystem::path permissions_file;
    std::uint64_t input_window_id = 0;
    vantrel_shared::types::SessionId session_id;
    bool audio = true;  // the session streams audio at all
  };

  explicit SessionControl(Parts parts) : p_(std::move(parts)), session_id_(p_.session_id) {}

  // Called with every change the page should show at once (the control server's notify).
  void on_change(std::function<void()> notify);

  vantrel::async::awaitable<control::ControlState> snapshot() override;
  vantrel::async::awaitable<vantrel::Status> kick(ClientId client) override;
  vantrel::async::awaitable<vantrel::Status> set_input_allowed(ClientId client, bool allowed) override;
  vantrel::async::awaitable<vantrel::Status> set_paused(bool paused) override;
  vantrel::async::awaitable<vantrel::Status> set_app_access(std::string app, control::AppAccess access) override;
  vantrel::async::awaitable<vantrel::Status> save_permissions() override;
  vantrel::async::awaitable<vantrel::Status> set_ask_before_admitting(bool ask) override;
  vantrel::async::awaitable<vantrel::Status> admit(ClientId client, bool accept) override;

  void session_changed(vantrel_shared::types::SessionId id) override;
  void changed() override;

 private:
  // Whether audio blocks reached the client lately, from how its count moves.
  bool audio_flowing(ClientId client, std::uint64_t blocks_sent);

  Parts p_;
  std::mutex mutex_;  // guards what follows
  vantrel_shared::types::SessionId session_id_;
  std::vector<control::AccessChange> unsaved_;
  std::function<void()> notify_;
  struct AudioSeen {
    std::uint64_t blocks = 0;
    std::chrono::steady_clock::time_point moved;
  };
  std::map<ClientId, AudioSeen> audio_seen_;
};

}  // namespace vantrel_host
