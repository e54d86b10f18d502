/*
 * Lists an X display's application windows, front to back, and finds where one of them sits. The
 * order comes from the window manager's stacking list when a running manager vouches for it, and
 * otherwise from a walk under the root for windows carrying WM_STATE. For each window, every
 * attribute, geometry and property request goes out before any reply is read. The replies are
 * filtered, missing process ids are filled through X-Resource and /proc, queued events are
 * dispatched, and each raw window number is turned into an id by WindowIdentities. Reply errors
 * are mostly swallowed, so the connection is checked for breakage after each batch.
 */
#include "platform/x11/window_list.hpp"

#include <xcb/res.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/x11/properties.hpp"

namespace vantrel_host::platform::x11 {
namespace {

// Windows narrower or shorter than this many pixels are left out of the list.
constexpr std::uint32_t kMinimumSize = 100;
constexpr std::uint32_t kMaxTitleBytes = 4096;
// At four bytes per window id, this lets the stacking list hold up to 65536 windows.
constexpr std::uint32_t kMaxListBytes = 4 * 65536;
// How deep under a top-level window the client (the window carrying WM_STATE) is looked for:
// window managers put it in a frame, sometimes inside a second wrapper.
constexpr int kClientSearchDepth = 3;

// Turns a failed reply into an empty Reply, so callers test for null instead of handling an error.
// A broken connection is caught separately through c.broken().
template <class R>
Reply<R> take(XcbConnection& connection, unsigned int sequence) {
  auto reply = connection.wait<R>(sequence);
  return reply ? std::move(reply).value() : Reply<R>();
}

// The X server returns children bottom to top, so reversing them puts the topmost first. A failed
// query, passed as null, gives an empty list.
std::vector<xcb_window_t> children_top_first(const xcb_query_tree_reply_t* tree) {
  if (tree == nullptr) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree);
  std::vector<xcb_window_t> out(children, children + xcb_query_tree_children_length(tree));
  std::reverse(out.begin(), out.end());
  return out;
}

// The window manager's client list can be trusted only while the manager runs: its check
// window must exist and point to itself. A manager that exited leaves a stale list behind.
using ManagedClients = std::optional<std::vector<xcb_window_t>>;

// Both root properties are requested before either reply is awaited, so they cost one round trip.
// An empty optional means no manager is vouching: there is no check window, it is gone, or it
// names another window.
Result<ManagedClients> managed_clients_top_first(const Display& d) {
  XcbConnection& c = d.connection;
  const auto check_cookie = request_property(c, c.root(), d.atoms.net_supporting_wm_check, XCB_ATOM_WINDOW, 4);
  const auto list_cookie = request_property(c, c.root(), d.atoms.net_client_list_stacking, XCB_ATOM_WINDOW, kMaxListBytes);
  auto check = c.wait<xcb_get_property_reply_t>(check_cookie.sequence);
  auto list = c.wait<xcb_get_property_reply_t>(list_cookie.sequence);
  if (!check) return check.error();
  if (!list) return list.error();

  const auto check_window = values32(check->get());
  if (check_window.empty() || check_window[0] == XCB_WINDOW_NONE) return ManagedClients();
  const auto self_cookie = request_property(c, check_window[0], d.atoms.net_supporting_wm_check, XCB_ATOM_WINDOW, 4);
  auto self = c.wait<xcb_get_property_reply_t>(self_cookie.sequence);
  // A failed read of the check window's own property is an error only when the connection broke.
  // Otherwise the window is taken to be gone.
  if (!self) {
    if (c.broken()) return self.error();
    return ManagedClients();  // the check window is gone: no manager runs
  }
  const auto points_to = values32(self->get());
  if (points_to.empty() || points_to[0] != check_window[0]) return ManagedClients();

  const auto stacking = values32(list->get());  // bottom to top
  // Reverses the bottom-to-top list so that the front window comes first. For example, stacking
  // [A, B, C] becomes [C, B, A].
  return ManagedClients(std::in_place, stacking.rbegin(), stacking.rend());
}

// Without a window manager to ask: the root's children, top first, each replaced by the
// window inside it that carries WM_STATE (the client a reparenting manager framed), or kept
// as it is when none does.
Result<std::vector<xcb_window_t>> tree_clients_top_first(const Display& d) {
  XcbConnection& c = d.connection;
  const auto root_cookie = xcb_query_tree(c.get(), c.root());
  auto root_tree = c.wait<xcb_query_tree_reply_t>(root_cookie.sequence);
  if (!root_tree) return root_tree.error();
  const std::vector<xcb_window_t> top_levels = children_top_first(root_tree->get());

  // clients[i] holds the client found under top_levels[i]. Each entry of level pairs a window
  // still being searched with the index of the top-level it descends from.
  std::vector<std::optional<xcb_window_t>> clients(top_levels.size());
  std::vector<std::pair<std::size_t, xcb_window_t>> level;
  for (std::size_t i = 0; i < top_levels.size(); ++i) level.emplace_back(i, top_levels[i]);

  // The search is breadth-first, one batch per depth: WM_STATE is requested for the whole level,
  // then read, then children are asked for only in branches still without a client. With depth 3,
  // a frame F holding wrapper W holding client C finds C on the third pass.
  for (int depth = 0; depth < kClientSearchDepth && !level.empty(); ++depth) {
    std::vector<xcb_get_property_cookie_t> state_cookies;
    for (const auto& [_, window] : level) {
      // A length of 0 with type ANY is enough here, since only the reply's type is used: a missing
      // property comes back with type None.
      state_cookies.push_back(request_property(c, window, d.atoms.wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0));
    }
    for (std::size_t k = 0; k < level.size(); ++k) {
      auto state = take<xcb_get_property_reply_t>(c, state_cookies[k].sequence);
      const auto [index, window] = level[k];
      // The first window found in a branch is kept. Because children are visited top first, the
      // topmost one carrying WM_STATE wins.
      if (state && state->type != XCB_ATOM_NONE && !clients[index]) clients[index] = window;
    }
    if (c.broken()) return c.lost();

    std::vector<std::pair<std::size_t, xcb_query_tree_cookie_t>> tree_cookies;
    for (const auto& [index, window] : level) {
      if (!clients[index]) tree_cookies.emplace_back(index, xcb_query_tree(c.get(), window));
    }
    std::vector<std::pair<std::size_t, xcb_window_t>> next;
    for (const auto& [index, cookie] : tree_cookies) {
      auto tree = take<xcb_query_tree_reply_t>(c, cookie.sequence);
      for (xcb_window_t child : children_top_first(tree.get())) next.emplace_back(index, child);
    }
    if (c.broken()) return c.lost();
    level = std::move(next);
  }

  std::vector<xcb_window_t> out;
  out.reserve(top_levels.size());
  // A top-level with no client within the search depth is listed as itself.
  for (std::size_t i = 0; i < top_levels.size(); ++i) out.push_back(clients[i].value_or(top_levels[i]));
  return out;
}

// Holds the cookies of every request sent for one window. They are read back in the order they
// were sent.
struct Candidate {
  xcb_window_t window;
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_get_property_cookie_t type, state, net_wm_name, wm_name, wm_class, pid;
};

// For example, types [other, normal] give false, because the other type comes first. Types nobody
// knows are skipped, and an empty list gives true.
bool is_application_type(std::span<const std::uint32_t> types, const Atoms& atoms) {
  // The first type this code knows decides; a window with no known type is a normal one.
  for (const std::uint32_t type : types) {
    if (type == atoms.net_wm_window_type_normal || type == atoms.net_wm_window_type_dialog) return true;
    if (std::find(atoms.other_window_types.begin(), atoms.other_window_types.end(), type) !=
        atoms.other_window_types.end()) {
      return false;
    }
  }
  return true;
}

bool is_hidden(std::span<const std::uint32_t> states, const Atoms& atoms) {
  return std::find(states.begin(), states.end(), atoms.net_wm_state_hidden) != states.end();
}

// A pid of 0 means unknown and gives an empty name. A missing /proc entry also leaves the name
// empty, because getline on a failed stream writes nothing.
std::string process_name(std::uint32_t pid) {
  if (pid == 0) return {};
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

// Process ids from the X-Resource extension, for the windows that do not announce one.
void fill_missing_pids(const Display& d, std::vector<WindowInfo>& windows) {
  XcbConnection& c = d.connection;
  std::vector<std::pair<std::size_t, xcb_res_query_client_ids_cookie_t>> cookies;
  // Only windows without a pid are asked about. All queries are sent first and read afterwards.
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (windows[i].pid != 0) continue;
    const xcb_res_client_id_spec_t spec{static_cast<std::uint32_t>(windows[i].window_id),
                                        XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    cookies.emplace_back(i, xcb_res_query_client_ids(c.get(), 1, &spec));
  }
  for (const auto& [index, cookie] : cookies) {
    auto reply = take<xcb_res_query_client_ids_reply_t>(c, cookie.sequence);
    if (!reply) continue;
    // The reply may list several id values. The first one that carries the PID mask and at least
    // one value is taken. A failed reply leaves the pid at 0.
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
      if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
          xcb_res_client_id_value_value_length(it.data) >= 1) {
        windows[index].pid = *xcb_res_client_id_value_value(it.data);
        break;
      }
    }
  }
}

}  // namespace

Result<std::vector<WindowInfo>> list_windows(const Display& d, WindowTracker& tracker, WindowIdentities& identities) {
  XcbConnection& c = d.connection;
  auto managed = managed_clients_top_first(d);
  if (!managed) return managed.error();
  std::vector<xcb_window_t> order;
  // A manager's list is used when one is vouched for. The tree walk runs only when it is not, and
  // errors from either stop the listing.
  if (*managed) {
    order = std::move(**managed);
  } else {
    auto walked = tree_clients_top_first(d);
    if (!walked) return walked.error();
    order = std::move(*walked);
  }

  // Every request for every window goes out before the first reply is read.
  std::vector<Candidate> candidates;
  candidates.reserve(order.size());
  for (const xcb_window_t w : order) {
    tracker.watch(c, w);
    candidates.push_back({w, xcb_get_window_attributes(c.get(), w), xcb_get_geometry(c.get(), w),
                          request_property(c, w, d.atoms.net_wm_window_type, XCB_ATOM_ATOM, 256),
                          request_property(c, w, d.atoms.net_wm_state, XCB_ATOM_ATOM, 256),
                          request_property(c, w, d.atoms.net_wm_name, d.atoms.utf8_string, kMaxTitleBytes),
                          request_property(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kMaxTitleBytes),
                          request_property(c, w, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 1024),
                          request_property(c, w, d.atoms.net_wm_pid, XCB_ATOM_CARDINAL, 4)});
  }

  std::vector<WindowInfo> windows;
  for (const Candidate& k : candidates) {
    // All replies are collected, also those of windows already ruled out.
    auto attributes = take<xcb_get_window_attributes_reply_t>(c, k.attributes.sequence);
    auto geometry = take<xcb_get_geometry_reply_t>(c, k.geometry.sequence);
    auto type = take<xcb_get_property_reply_t>(c, k.type.sequence);
    auto state = take<xcb_get_property_reply_t>(c, k.state.sequence);
    auto net_wm_name = take<xcb_get_property_reply_t>(c, k.net_wm_name.sequence);
    auto wm_name = take<xcb_get_property_reply_t>(c, k.wm_name.sequence);
    auto wm_class = take<xcb_get_property_reply_t>(c, k.wm_class.sequence);
    auto pid = take<xcb_get_property_reply_t>(c, k.pid.sequence);
    if (!attributes || !geometry) continue;  // the window went away meanwhile

    // Only viewable, input-output windows that are not override-redirect are kept.
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE || attributes->override_redirect != 0 ||
        attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
      continue;
    }
    if (!is_application_type(values32(type.get()), d.atoms) || is_hidden(values32(state.get()), d.atoms)) continue;
    auto title = window_title(net_wm_name.get(), wm_name.get(), d.atoms);
    // A window with no title, or an empty one, is left out.
    if (!title || title->empty()) continue;
    if (geometry->width < kMinimumSize || geometry->height < kMinimumSize) continue;

    WindowInfo info;
    info.window_id = k.window;
    const auto pid_values = values32(pid.get());
    // The pid is 0 when _NET_WM_PID is absent. fill_missing_pids may still supply it.
    info.pid = pid_values.empty() ? 0 : pid_values[0];
    info.title = std::move(*title);
    info.app_name = window_class(wm_class.get(), d.atoms);
    info.permission = vantrel_shared::types::PermissionLevel::Observe;
    info.width = geometry->width;
    info.height = geometry->height;
    windows.push_back(std::move(info));
  }
  // Because take swallows errors, a lost connection during the loop only shows up here.
  if (c.broken()) return c.lost();

  if (d.has_resource_extension) fill_missing_pids(d, windows);
  if (c.broken()) return c.lost();
  for (WindowInfo& w : windows) {
    // The process name is used when WM_CLASS gave nothing. It stays empty when the pid is still 0.
    if (w.app_name.empty()) w.app_name = process_name(w.pid);
  }
  // Whatever was destroyed or changed hands while it was read is retired before it gets its id.
  c.dispatch_events();
  for (WindowInfo& w : windows) {
    // The raw window number, pid and app name go to identify, whose result replaces window_id as
    // the listed id.
    w.window_id = identities.identify(static_cast<std::uint32_t>(w.window_id), w.pid, w.app_name);
  }
  return windows;
}

Result<WindowPosition> window_position(const Display& d, const WindowIdentities& identities,
                                       std::uint64_t window_id) {
  XcbConnection& c = d.connection;
  // A malformed id is reported as not found without asking the server.
  if (!well_formed_window_id(window_id)) return Error(fmt::format("Window {} not found", window_id));
  const auto w = static_cast<xcb_window_t>(window_number(window_id));
  const auto attributes_cookie = xcb_get_window_attributes(c.get(), w);
  // Translating the window's origin (0, 0) to the root gives its top-left corner in root
  // coordinates. Both requests are sent before either is awaited.
  const auto translate_cookie = xcb_translate_coordinates(c.get(), w, c.root(), 0, 0);
  auto attributes = c.wait<xcb_get_window_attributes_reply_t>(attributes_cookie.sequence);
  auto translated = c.wait<xcb_translate_coordinates_reply_t>(translate_cookie.sequence);
  // Breakage is checked first, so that a lost connection is not reported as a missing window.
  if (c.broken()) return c.lost().context("Failed to get window list");
  if (!attributes || (*attributes)->map_state != XCB_MAP_STATE_VIEWABLE) {
    return Error(fmt::format("Window {} not found", window_id));
  }
  if (!translated) return Error(fmt::format("Failed to get bounds for window {}", window_id));
  // Dispatching events first retires ids whose windows were destroyed or replaced before these
  // replies. The check below then rejects such ids even though the number still answered.
  c.dispatch_events();
  if (!identities.current(window_id)) return Error(fmt::format("Window {} not found", window_id));
  return WindowPosition{static_cast<double>((*translated)->dst_x), static_cast<double>((*translated)->dst_y)};
}

}  // namespace vantrel_host::platform::x11
