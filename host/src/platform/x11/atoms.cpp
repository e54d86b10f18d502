#include "platform/x11/atoms.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace vantrel_host::platform::x11 {
namespace {

constexpr std::array<std::string_view, 12> kOtherWindowTypes = {
    "_NET_WM_WINDOW_TYPE_DESKTOP",       "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",       "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",       "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",       "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",         "_NET_WM_WINDOW_TYPE_DND"};

}  // namespace

Result<Atoms> Atoms::intern(XcbConnection& connection) {
  Atoms atoms;
  std::vector<std::pair<std::string_view, xcb_atom_t*>> wanted = {
      {"_NET_SUPPORTING_WM_CHECK", &atoms.net_supporting_wm_check},
      {"_NET_CLIENT_LIST", &atoms.net_client_list},
      {"_NET_CLIENT_LIST_STACKING", &atoms.net_client_list_stacking},
      {"_NET_ACTIVE_WINDOW", &atoms.net_active_window},
      {"_NET_WM_NAME", &atoms.net_wm_name},
      {"_NET_WM_PID", &atoms.net_wm_pid},
      {"_NET_WM_STATE", &atoms.net_wm_state},
      {"_NET_WM_STATE_HIDDEN", &atoms.net_wm_state_hidden},
      {"_NET_WM_WINDOW_TYPE", &atoms.net_wm_window_type},
      {"_NET_WM_WINDOW_TYPE_NORMAL", &atoms.net_wm_window_type_normal},
      {"_NET_WM_WINDOW_TYPE_DIALOG", &atoms.net_wm_window_type_dialog},
      {"WM_STATE", &atoms.wm_state},
      {"UTF8_STRING", &atoms.utf8_string},
      {"COMPOUND_TEXT", &atoms.compound_text},
  };
  atoms.other_window_types.resize(kOtherWindowTypes.size());
  for (std::size_t i = 0; i < kOtherWindowTypes.size(); ++i) {
    wanted.emplace_back(kOtherWindowTypes[i], &atoms.other_window_types[i]);
  }

  std::vector<xcb_intern_atom_cookie_t> cookies;
  cookies.reserve(wanted.size());
  for (const auto& [name, _] : wanted) {
    cookies.push_back(xcb_intern_atom(connection.get(), 0, static_cast<std::uint16_t>(name.size()), name.data()));
  }
  std::optional<Error> first_error;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    auto reply = connection.wait<xcb_intern_atom_reply_t>(cookies[i].sequence);
    if (reply) {
      *wanted[i].second = (*reply)->atom;
    } else if (!first_error) {
      first_error = reply.error();
    }
  }
  if (first_error) return *first_error;
  return atoms;
}

}  // namespace vantrel_host::platform::x11
