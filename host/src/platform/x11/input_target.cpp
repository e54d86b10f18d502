#include "platform/x11/input_target.hpp"

#include <fmt/format.h>
#include <xcb/res.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/x11/properties.hpp"

namespace vantrel_host::platform::x11 {
namespace {

// Bounds on walks that a strange window tree or a cycle of WM_TRANSIENT_FOR could make long.
constexpr int kMaxDepth = 32;
constexpr int kMaxTransientHops = 16;
constexpr std::uint32_t kMaxTitleBytes = 4096;
// WM_HINTS: the flag that says the input field is set, and that field's index.
constexpr std::uint32_t kInputHintFlag = 1;
constexpr std::size_t kInputField = 1;

// A reply, or nothing when the request failed (the window went away); a broken connection is
// told apart by the caller through `broken()`.
template <class R>
Reply<R> take(XcbConnection& connection, unsigned int sequence) {
  auto reply = connection.wait<R>(sequence);
  return reply ? std::move(reply).value() : Reply<R>();
}

bool contains(const std::vector<xcb_window_t>& windows, xcb_window_t window) {
  return std::find(windows.begin(), windows.end(), window) != windows.end();
}

InputTarget target(InputTargetKind kind, xcb_window_t window) {
  InputTarget t;
  t.kind = kind;
  t.window_id = window;
  return t;
}

// The first of `windows` that carries WM_STATE: the client window that a window manager manages.
Result<std::optional<xcb_window_t>> first_client(const Display& d, const std::vector<xcb_window_t>& windows) {
  XcbConnection& c = d.connection;
  std::vector<xcb_get_property_cookie_t> cookies;
  for (const xcb_window_t w : windows)
    cookies.push_back(request_property(c, w, d.atoms.wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0));
  std::optional<xcb_window_t> client;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    auto state = take<xcb_get_property_reply_t>(c, cookies[i].sequence);
    if (!client && state && state->type != XCB_ATOM_NONE) client = windows[i];
  }
  if (c.broken()) return c.lost();
  return client;
}

// The process of a window's X client: X-Resource knows it for every local client; else the
// window's own _NET_WM_PID. 0 when unknown.
std::uint32_t process_of(const Display& d, xcb_window_t window) {
  XcbConnection& c = d.connection;
  if (d.has_resource_extension) {
    const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto reply = take<xcb_res_query_client_ids_reply_t>(c, xcb_res_query_client_ids(c.get(), 1, &spec).sequence);
    if (reply) {
      for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
           xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) >= 1) {
          return *xcb_res_client_id_value_value(it.data);
        }
      }
    }
  }
  auto pid =
      take<xcb_get_property_reply_t>(c, request_property(c, window, d.atoms.net_wm_pid, XCB_ATOM_CARDINAL, 4).sequence);
  const auto values = values32(pid.get());
  return values.empty() ? 0 : values[0];
}

// Whether two windows were made by the same X client (resource ids carry the client's base in
// the bits outside the resource id mask) or by clients of the same process.
bool same_owner(const Display& d, xcb_window_t a, xcb_window_t b) {
  const std::uint32_t mask = xcb_get_setup(d.connection.get())->resource_id_mask;
  if ((a & ~mask) == (b & ~mask)) return true;
  const std::uint32_t pa = process_of(d, a);
  return pa != 0 && pa == process_of(d, b);
}

// Whether WM_TRANSIENT_FOR leads from `window` to `input_window`.
bool transient_for(const Display& d, xcb_window_t window, xcb_window_t input_window) {
  XcbConnection& c = d.connection;
  std::vector<xcb_window_t> seen = {window};
  xcb_window_t current = window;
  for (int hop = 0; hop < kMaxTransientHops; ++hop) {
    auto reply = take<xcb_get_property_reply_t>(
        c, request_property(c, current, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 4).sequence);
    const auto values = values32(reply.get());
    if (values.empty() || values[0] == XCB_WINDOW_NONE) return false;
    if (values[0] == input_window) return true;
    if (contains(seen, values[0])) return false;
    seen.push_back(values[0]);
    current = values[0];
  }
  return false;
}

// Judges the client window that an event would reach.
Result<InputTarget> judge_client(const Display& d, xcb_window_t input_window, xcb_window_t client) {
  XcbConnection& c = d.connection;
  if (client == input_window) return target(InputTargetKind::InputWindow, input_window);
  if (input_window != XCB_WINDOW_NONE) {
    if (transient_for(d, client, input_window)) return target(InputTargetKind::Transient, client);
    auto attributes = take<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes(c.get(), client).sequence);
    if (attributes && attributes->override_redirect != 0 && same_owner(d, client, input_window)) {
      return target(InputTargetKind::Popup, client);
    }
  }

  InputTarget other = target(InputTargetKind::Other, client);
  const auto net_wm_name = request_property(c, client, d.atoms.net_wm_name, d.atoms.utf8_string, kMaxTitleBytes);
  const auto wm_name = request_property(c, client, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kMaxTitleBytes);
  const auto wm_class = request_property(c, client, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 1024);
  auto net_wm_name_reply = take<xcb_get_property_reply_t>(c, net_wm_name.sequence);
  auto wm_name_reply = take<xcb_get_property_reply_t>(c, wm_name.sequence);
  auto wm_class_reply = take<xcb_get_property_reply_t>(c, wm_class.sequence);
  other.title = window_title(net_wm_name_reply.get(), wm_name_reply.get(), d.atoms).value_or(std::string());
  other.app_name = window_class(wm_class_reply.get(), d.atoms);
  if (c.broken()) return c.lost();
  return other;
}

// Judges a chain of windows from a top-level window down (a pointer's path) or up (a focus
// window's ancestors): the input window anywhere in it means the event is for the input window.
Result<InputTarget> judge_chain(const Display& d, xcb_window_t input_window, const std::vector<xcb_window_t>& chain,
                                xcb_window_t top_level) {
  if (input_window != XCB_WINDOW_NONE && contains(chain, input_window)) {
    return target(InputTargetKind::InputWindow, input_window);
  }
  if (chain.empty()) return judge_client(d, input_window, d.connection.root());
  auto client = first_client(d, chain);
  if (!client) return client.error();
  return judge_client(d, input_window, client->value_or(top_level));
}

}  // namespace

Result<InputTarget> pointer_target_at(const Display& d, xcb_window_t input_window, std::int32_t x, std::int32_t y) {
  XcbConnection& c = d.connection;
  auto root = c.wait<xcb_get_geometry_reply_t>(xcb_get_geometry(c.get(), c.root()).sequence);
  if (!root) return root.error();
  const auto px = static_cast<std::int16_t>(std::clamp<std::int32_t>(x, 0, std::max(0, (*root)->width - 1)));
  const auto py = static_cast<std::int16_t>(std::clamp<std::int32_t>(y, 0, std::max(0, (*root)->height - 1)));

  // Down from the root through the mapped child that holds the point, as the server looks for
  // the window an event goes to.
  std::vector<xcb_window_t> path;
  xcb_window_t current = c.root();
  for (int depth = 0; depth < kMaxDepth && current != input_window; ++depth) {
    auto translated = take<xcb_translate_coordinates_reply_t>(
        c, xcb_translate_coordinates(c.get(), c.root(), current, px, py).sequence);
    if (!translated || translated->child == XCB_WINDOW_NONE) break;
    current = translated->child;
    path.push_back(current);
  }
  if (c.broken()) return c.lost();
  return judge_chain(d, input_window, path, path.empty() ? c.root() : path.front());
}

Result<InputTarget> keyboard_focus_target(const Display& d, xcb_window_t input_window) {
  XcbConnection& c = d.connection;
  auto focus = c.wait<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c.get()).sequence);
  if (!focus) return focus.error();
  const xcb_window_t focused = (*focus)->focus;
  if (focused == XCB_WINDOW_NONE) return target(InputTargetKind::Other, XCB_WINDOW_NONE);
  if (focused == XCB_INPUT_FOCUS_POINTER_ROOT || focused == c.root()) {
    // Keys go to the window under the pointer.
    auto pointer = c.wait<xcb_query_pointer_reply_t>(xcb_query_pointer(c.get(), c.root()).sequence);
    if (!pointer) return pointer.error();
    if ((*pointer)->same_screen == 0) return target(InputTargetKind::Other, XCB_WINDOW_NONE);
    return pointer_target_at(d, input_window, (*pointer)->root_x, (*pointer)->root_y);
  }

  // The focus window and its ancestors below the root, bottom up.
  std::vector<xcb_window_t> chain = {focused};
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    auto tree = take<xcb_query_tree_reply_t>(c, xcb_query_tree(c.get(), chain.back()).sequence);
    if (!tree || tree->parent == XCB_WINDOW_NONE || tree->parent == c.root()) break;
    chain.push_back(tree->parent);
  }
  if (c.broken()) return c.lost();
  return judge_chain(d, input_window, chain, chain.back());
}

Status activate_window(const Display& d, xcb_window_t window) {
  XcbConnection& c = d.connection;
  auto hints =
      take<xcb_get_property_reply_t>(c, request_property(c, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 8).sequence);

  // The window manager raises and focuses it ("2": the request comes from a pager, which window
  // managers honour at once); without one, nobody listens and the requests below do it all.
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = d.atoms.net_active_window;
  message.data.data32[0] = 2;
  message.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(c.get(), 0, c.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c.get(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above);

  // ICCCM: a window whose WM_HINTS input field is false takes the focus only through its window
  // manager. Any other gets it at once, so that the next key event finds it focused.
  const auto values = values32(hints.get());
  const bool refuses_focus =
      values.size() > kInputField && (values[0] & kInputHintFlag) != 0 && values[kInputField] == 0;
  if (refuses_focus) {
    c.flush();
    if (c.broken()) return c.lost();
    return {};
  }
  const auto focused = xcb_set_input_focus_checked(c.get(), XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
  if (auto set = c.check(focused); !set) {
    return set.error().context(fmt::format("Failed to focus window {}", window));
  }
  return {};
}

}  // namespace vantrel_host::platform::x11
