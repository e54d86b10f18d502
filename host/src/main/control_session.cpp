/*
 * Serves the control page from the session's shared parts. snapshot gathers client and window
 * views from the host controls, the streaming manager and the window table. The host's decisions
 * are wrapped as SessionCommands for the session loop to run. Access-rule changes stay unsaved
 * until save_permissions writes them to the permissions file. mutex_ guards the session id, the
 * unsaved changes, the notify callback and the audio tracking, and it is released before each
 * co_await.
 */
#include "main/control_session.hpp"

#include <algorithm>

#include "vantrel/core/log.hpp"
#include "vantrel/core/utf8.hpp"

namespace vantrel_host {
namespace {

using vantrel::async::awaitable;
using namespace std::chrono_literals;

const vantrel::log::Logger kLog{"vantrel_host"};

// Audio counts as reaching a client while its block count moved this recently.
constexpr auto kAudioRecent = 2s;

}  // namespace

void SessionControl::on_change(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

void SessionControl::changed() {
  // The callback is copied under the lock and called after the lock is released, so it may call
  // back into this object without deadlocking on mutex_.
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    notify = notify_;
  }
  if (notify) notify();
}

void SessionControl::session_changed(vantrel_shared::types::SessionId id) {
  {
    std::lock_guard lock(mutex_);
    session_id_ = id;
    // Audio tracking starts over for the new session.
    audio_seen_.clear();
  }
  changed();
}

bool SessionControl::audio_flowing(ClientId client, std::uint64_t blocks_sent) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // A client seen for the first time is stored as having moved exactly kAudioRecent ago, so it
  // reads as not flowing until its count changes. For example, a first call with 10 blocks gives
  // false. A call one second later with 15 records the move and gives true, and later calls with
  // 15 keep giving true until two seconds after that move.
  auto [it, fresh] = audio_seen_.try_emplace(client, AudioSeen{blocks_sent, now - kAudioRecent});
  if (it->second.blocks != blocks_sent) it->second = AudioSeen{blocks_sent, now};
  (void)fresh;
  return now - it->second.moved < kAudioRecent;
}

awaitable<control::ControlState> SessionControl::snapshot() {
  control::ControlState state;
  {
    std::lock_guard lock(mutex_);
    // The session id and unsaved apps are read in a short locked block, because the std::mutex
    // cannot be held across the co_awaits below.
    state.session_id = session_id_.to_string();
    for (const auto& change : unsaved_) state.unsaved_apps.push_back(change.app);
  }
  state.viewer_url = control::viewer_url(p_.server_url, state.session_id);
  state.password_set = p_.password_set;
  state.paused = p_.controls->paused();
  state.ask_before_admitting = p_.controls->ask_before_admitting();
  state.config_file = p_.permissions_file.string();

  const auto clients = p_.controls->clients();
  {
    std::lock_guard lock(mutex_);
    // Tracking is dropped for clients the controls no longer know, which keeps audio_seen_ limited
    // to current clients.
    std::erase_if(audio_seen_, [&](const auto& entry) { return !clients.contains(entry.first); });
  }
  for (const auto& [id, client] : clients) {
    control::ClientView view;
    view.id = id.to_string();
    view.admitted = client.admitted;
    view.input_allowed = client.input_allowed;
    view.since_ms = client.since_ms;
    // Only admitted clients are asked about their connection, media mode and statistics. A waiting
    // client shows only its flags and its join time.
    if (client.admitted) {
      if (auto connection = co_await p_.manager->peer(id)) {
        view.connected = connection->data_channel_open();
        view.address = connection->remote_address();
      }
      const std::optional<bool> media = co_await p_.manager->media_mode(id);
      view.media = media.value_or(false);
      if (auto stats = co_await p_.manager->client_statistics(id)) {
        view.link_kbps = stats->estimated_kbps;
        view.quality = stats->quality;
        view.fps = state.paused ? 0 : stats->fps;
        const bool flowing = audio_flowing(id, stats->audio_blocks_sent);
        // No audio is shown while paused or when the session streams no audio. In media mode an
        // open data channel counts as audio; otherwise the block count must have moved within
        // kAudioRecent.
        view.audio = !state.paused && p_.audio && (view.media ? view.connected : flowing);
      }
    }
    state.clients.push_back(std::move(view));
  }

  const auto captured = co_await p_.manager->capture_windows();
  {
    // Windows are read under the table's read lock. A window counts as sent when the manager's
    // capture list holds its id and the session is not paused.
    auto guard = co_await p_.window_table->lock.read();
    for (const auto& [id, window] : p_.window_table->windows) {
      control::WindowView view;
      view.id = id;
      view.title = window.title;
      view.app = window.app_name;
      view.access = control::access_of(p_.permissions->app_permission_quietly(window.app_name));
      view.sent = !state.paused && std::find(captured.begin(), captured.end(), id) != captured.end();
      view.input_window = id == p_.input_window_id;
      state.windows.push_back(std::move(view));
    }
  }
  co_return state;
}

// Commands are made into named std::function values before the co_await: g++ 12 can destroy a
// temporary converted for a coroutine's argument too early.
awaitable<vantrel::Status> SessionControl::kick(ClientId client) {
  SessionCommand command = [client](SessionHooks& hooks) { return hooks.kick(client); };
  co_return co_await p_.commands->run(std::move(command));
}

awaitable<vantrel::Status> SessionControl::set_input_allowed(ClientId client, bool allowed) {
  SessionCommand command = [client, allowed](SessionHooks& hooks) { return hooks.set_input_allowed(client, allowed); };
  co_return co_await p_.commands->run(std::move(command));
}

awaitable<vantrel::Status> SessionControl::set_paused(bool paused) {
  SessionCommand command = [paused](SessionHooks& hooks) { return hooks.set_paused(paused); };
  co_return co_await p_.commands->run(std::move(command));
}

awaitable<vantrel::Status> SessionControl::admit(ClientId client, bool accept) {
  SessionCommand command = [client, accept](SessionHooks& hooks) { return hooks.admit(client, accept); };
  co_return co_await p_.commands->run(std::move(command));
}

awaitable<vantrel::Status> SessionControl::set_app_access(std::string app, control::AppAccess access) {
  if (app.empty()) co_return vantrel::Error("No application named");
  SessionCommand command = [app, access](SessionHooks& hooks) {
    return hooks.set_app_level(app, control::level_of(access));
  };
  // The change is recorded only after the session loop has applied it. An earlier unsaved change
  // for the same app, compared in lower case, is replaced, so each app appears once in unsaved_.
  auto done = co_await p_.commands->run(std::move(command));
  if (!done) co_return done;
  std::lock_guard lock(mutex_);
  std::erase_if(unsaved_, [&](const control::AccessChange& change) {
    return vantrel::utf8::to_lower(change.app) == vantrel::utf8::to_lower(app);
  });
  unsaved_.push_back({std::move(app), access});
  co_return vantrel::Status{};
}

awaitable<vantrel::Status> SessionControl::save_permissions() {
  std::vector<control::AccessChange> changes;
  {
    std::lock_guard lock(mutex_);
    // The list is copied so the file is written without holding mutex_. An empty list writes
    // nothing and reports success.
    changes = unsaved_;
  }
  if (changes.empty()) co_return vantrel::Status{};
  auto saved = control::save_permission_changes(p_.permissions_file, changes);
  if (!saved) {
    kLog.warn("Control page: could not save the access rules: {}", saved.error().message());
    co_return saved;
  }
  std::string apps;
  for (const auto& change : changes) apps += (apps.empty() ? "" : ", ") + change.app + " " + std::string(name(change.access));
  kLog.info("Control page: saved the access rules ({}) to {}", apps, p_.permissions_file.string());
  std::lock_guard lock(mutex_);
  // Changes made while the file was written stay unsaved.
  std::erase_if(unsaved_, [&](const control::AccessChange& change) {
    // An entry leaves the list only when both its app and its access match a saved change exactly.
    // A change to another access level made during the write stays in the list.
    return std::any_of(changes.begin(), changes.end(), [&](const control::AccessChange& saved_change) {
      return saved_change.app == change.app && saved_change.access == change.access;
    });
  });
  co_return vantrel::Status{};
}

awaitable<vantrel::Status> SessionControl::set_ask_before_admitting(bool ask) {
  // This setting goes straight to HostControls rather than through the session loop, and it always
  // reports success.
  p_.controls->set_ask_before_admitting(ask);
  kLog.info("Control page: {}", ask ? "joining clients now wait to be let in" : "joining clients are let in at once");
  co_return vantrel::Status{};
}

}  // namespace vantrel_host
