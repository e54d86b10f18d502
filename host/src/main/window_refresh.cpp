/*
 * Keeps a session in step with the desktop's windows each time refresh_windows is called. It
 * enumerates the windows, rebuilds the shared window table under its write lock, and gives the
 * outbox a permission-filtered window list only when the ordered ids differ from the previous
 * call. It then drops captures of windows that are gone or hidden by the rules and picks a new
 * input window if the current one is gone. After either change it posts the new capture list or
 * input window to every peer the manager reports.
 */
#include "main/window_refresh.hpp"

#include <algorithm>

#include "vantrel/core/log.hpp"

namespace vantrel_host {
namespace {

using nlohmann::json;
using vantrel::async::awaitable;
using vantrel_shared::types::PermissionLevel;

const vantrel::log::Logger kLog{"vantrel_host"};

// Whether the id still names its window. A source that cannot tell (an error) is trusted for
// now: the capture and the injection check again before they act.
bool still_there(platform::WindowSource& windows, std::uint64_t window_id) {
  auto current = windows.is_current(window_id);
  return !current || *current;
}

// Each client is posted its own copy; a client without an open lane is skipped by post, whose
// false result is ignored here, and a failed hand-over is only logged with `failure` as its
// prefix.
void tell_every_client(SignalingOutbox& outbox, const std::vector<ClientId>& clients, const json& payload,
                       const char* failure) {
  for (const auto& client : clients) {
    outbox.post(client, payload, [failure](const vantrel::Status& sent) {
      if (!sent) kLog.warn("{}: {}", failure, sent.error().message());
    });
  }
}

// Removes from the capture list every window that is gone or that the rules hide. True when the
// list changed.
awaitable<bool> drop_departed_captures(Session& s, const std::vector<WindowInfo>& listed) {
  bool changed = false;
  for (const std::uint64_t id : co_await s.manager->capture_windows()) {
    const auto entry = std::find_if(listed.begin(), listed.end(), [id](const WindowInfo& w) { return w.window_id == id; });
    // A captured window missing from the enumeration is not treated as hidden here; it is removed
    // only when is_current reports it gone, and kept when is_current errors.
    const bool hidden_by_rules =
        entry != listed.end() && s.permissions->get_app_permission(entry->app_name) == PermissionLevel::Hidden;
    if (!hidden_by_rules && still_there(*s.windows, id)) continue;
    // Only removals the manager reports as done count as a change and get logged.
    if (co_await s.manager->remove_capture_window(id)) {
      changed = true;
      kLog.info("Window {} is gone or may no longer be shared: it is no longer captured", id);
    }
  }
  co_return changed;
}

// Chooses a new input window when the one in use is gone. True when it changed.
awaitable<bool> replace_departed_input_window(Session& s, const std::vector<WindowInfo>& listed) {
  // Zero means no input window, so a session without one looks for a candidate on every refresh.
  if (s.input_window_id != 0 && still_there(*s.windows, s.input_window_id)) co_return false;
  std::uint64_t chosen = 0;
  // The first window in enumeration order that the rules do not hide becomes the input window;
  // with none, chosen stays 0 and remote input goes off.
  for (const auto& w : listed) {
    if (s.permissions->get_app_permission(w.app_name) != PermissionLevel::Hidden) {
      chosen = w.window_id;
      break;
    }
  }
  // E.g. no input window before and still no eligible window: nothing changes and no client is
  // told.
  if (chosen == s.input_window_id) co_return false;
  const std::uint64_t previous = std::exchange(s.input_window_id, chosen);
  {
    // Held under the injector's mutex so no injection runs between releasing held input and
    // retargeting it to the new window.
    auto guard = co_await s.injector->mutex.lock();
    s.injector->injector.release_held_input();
    s.injector->injector.set_input_window(chosen);
  }
  if (chosen == 0) {
    kLog.info("Input window {} is gone and no other window may be shared: remote input is off", previous);
  } else if (previous == 0) {
    kLog.info("Remote input goes to window {} now", chosen);
  } else {
    kLog.info("Input window {} is gone: remote input goes to window {} now", previous, chosen);
  }
  co_return true;
}

}  // namespace

json input_window_payload(std::uint64_t window_id) {
  // Zero is sent as null: input_window_payload(0) gives {"type":"input_window","window_id":null}.
  return json{{"type", "input_window"}, {"window_id", window_id == 0 ? json(nullptr) : json(window_id)}};
}

awaitable<bool> refresh_windows(Session& s, SignalingOutbox& outbox) {
  auto windows = s.windows->enumerate_windows();
  // On failure the table, the last ids and the bindings stay as they were and no capture change is
  // reported.
  if (!windows) {
    kLog.debug("Failed to enumerate windows: {}", windows.error().message());
    co_return false;
  }
  std::vector<std::uint64_t> ids;
  ids.reserve(windows->size());
  for (const auto& w : *windows) ids.push_back(w.window_id);
  {
    // Cleared and refilled under the write lock so readers never see a half-built table.
    auto guard = co_await s.window_table->lock.write();
    s.window_table->windows.clear();
    for (const auto& w : *windows) s.window_table->windows[w.window_id] = w;
  }
  // Compared as ordered vectors: the same windows in another order count as a change, while a
  // renamed window with the same id does not.
  if (ids != s.last_window_ids) {
    kLog.info("Window list changed ({} -> {} windows), sending update", s.last_window_ids.size(), ids.size());
    // The table keeps every window; clients receive only the ones the permissions let them see.
    outbox.post_window_list(permissions::filter_windows_by_permission(*windows, *s.permissions),
                            [](const vantrel::Status& sent) {
                              if (!sent) kLog.warn("Failed to send window list update: {}", sent.error().message());
                            });
    // Updated as soon as the list is posted, so a failed hand-over is not retried until the ids
    // change again.
    s.last_window_ids = std::move(ids);
  }

  const bool captures_changed = co_await drop_departed_captures(s, *windows);
  const bool input_changed = co_await replace_departed_input_window(s, *windows);
  if (captures_changed || input_changed) {
    // Peers are fetched once after both steps, so one refresh sends each message at most once per
    // client.
    const auto clients = co_await s.manager->peer_ids();
    if (captures_changed) {
      const std::vector<std::uint64_t> captured = co_await s.manager->capture_windows();
      json list = {{"type", "capture_windows"}, {"window_ids", captured}};
      tell_every_client(outbox, clients, list, "Failed to send capture windows list");
    }
    if (input_changed) {
      tell_every_client(outbox, clients, input_window_payload(s.input_window_id), "Failed to send the input window");
    }
  }
  // An input window change alone returns false: only a capture change needs new tracks.
  co_return captures_changed;
}

}  // namespace vantrel_host
