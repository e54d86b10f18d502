#include "platform/x11/damage_tracker.hpp"

#include <algorithm>

#include "platform/x11/window_tracker.hpp"

namespace vantrel_host::platform::x11 {

DamageTracker::DamageTracker(XcbConnection& connection) : connection_(connection) {
  if (!has_extension(connection, &xcb_damage_id)) return;
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection.get(), &xcb_damage_id);
  if (extension == nullptr || !extension->present) return;
  first_event_ = extension->first_event;
  // The version must be asked for before any other request of the extension.
  const auto cookie = xcb_damage_query_version(connection.get(), 1, 1);
  auto version = connection.wait<xcb_damage_query_version_reply_t>(cookie.sequence);
  available_ = version && ((*version)->major_version > 1 || (*version)->minor_version >= 1);
}

DamageTracker::~DamageTracker() {
  if (connection_.broken()) return;
  for (const auto& [window, watched] : watched_) xcb_damage_destroy(connection_.get(), watched.damage);
  connection_.flush();
}

bool DamageTracker::any_changed(const std::vector<xcb_window_t>& windows) {
  if (!available_ || connection_.broken()) return true;
  connection_.dispatch_events();
  return std::any_of(windows.begin(), windows.end(), [this](xcb_window_t window) {
    auto it = watched_.find(window);
    return it == watched_.end() || it->second.dirty;
  });
}

bool DamageTracker::changed(xcb_window_t window) {
  if (!available_ || connection_.broken()) return true;
  connection_.dispatch_events();
  auto it = watched_.find(window);
  if (it == watched_.end()) {
    const xcb_damage_damage_t damage = xcb_generate_id(connection_.get());
    const auto cookie =
        xcb_damage_create_checked(connection_.get(), damage, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    if (connection_.check(cookie)) {
      watched_[window] = Watched{damage, false};
      windows_[damage] = window;
      // Resizes, maps, unmaps and the end of the window count as changes too (the mask is the one
      // every selection of this connection uses, so that none undoes another's).
      xcb_change_window_attributes(connection_.get(), window, XCB_CW_EVENT_MASK, &kWatchedWindowEvents);
      connection_.flush();
    }
    return true;
  }
  if (!it->second.dirty) return false;
  it->second.dirty = false;
  // Cleared now, before the image is read: what is drawn from here on is reported again.
  xcb_damage_subtract(connection_.get(), it->second.damage, XCB_NONE, XCB_NONE);
  connection_.flush();
  return true;
}

void DamageTracker::forget(xcb_window_t window) {
  auto it = watched_.find(window);
  if (it == watched_.end()) return;
  xcb_damage_destroy(connection_.get(), it->second.damage);
  windows_.erase(it->second.damage);
  watched_.erase(it);
}

void DamageTracker::on_event(const xcb_generic_event_t& event) {
  if (!available_) return;
  const std::uint8_t type = event.response_type & 0x7f;
  auto mark = [&](xcb_window_t window) {
    if (auto it = watched_.find(window); it != watched_.end()) it->second.dirty = true;
  };
  if (type == first_event_ + XCB_DAMAGE_NOTIFY) {
    const auto& notify = reinterpret_cast<const xcb_damage_notify_event_t&>(event);
    if (auto window = windows_.find(notify.damage); window != windows_.end()) mark(window->second);
  } else if (type == XCB_CONFIGURE_NOTIFY) {
    mark(reinterpret_cast<const xcb_configure_notify_event_t&>(event).window);
  } else if (type == XCB_MAP_NOTIFY) {
    mark(reinterpret_cast<const xcb_map_notify_event_t&>(event).window);
  } else if (type == XCB_UNMAP_NOTIFY) {
    mark(reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window);
  } else if (type == XCB_DESTROY_NOTIFY) {
    // Its damage went with it; asking again watches it anew, which fails, so it counts as changed
    // and its capture reports that it is gone.
    const xcb_window_t window = reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window;
    if (auto it = watched_.find(window); it != watched_.end()) {
      windows_.erase(it->second.damage);
      watched_.erase(it);
    }
  }
}

}  // namespace vantrel_host::platform::x11
