#include "platform/macos/input_target.hpp"

#include <cmath>

namespace vantrel_host::platform::macos {
namespace {

InputTarget target(InputTargetKind kind, std::uint64_t window) {
  InputTarget t;
  t.kind = kind;
  t.window_id = window;
  return t;
}

const WindowEntry* find_window(const std::vector<WindowEntry>& entries, std::uint64_t window) {
  for (const WindowEntry& e : entries) {
    if (e.is(window)) return &e;
  }
  return nullptr;
}

bool same_frame(const WindowBounds& a, const WindowBounds& b) {
  return std::abs(a.x - b.x) < 1 && std::abs(a.y - b.y) < 1 && std::abs(a.width - b.width) < 1 &&
         std::abs(a.height - b.height) < 1;
}

}  // namespace

InputTarget judge_window(const WindowEntry& hit, const WindowEntry* input, std::uint64_t input_window) {
  const std::uint64_t id = hit.number ? static_cast<std::uint64_t>(*hit.number) : 0;
  if (input_window != 0 && id == input_window) return target(InputTargetKind::InputWindow, input_window);
  if (input != nullptr && input->pid && hit.pid == input->pid) {
    if (hit.layer.value_or(0) != 0) return target(InputTargetKind::Popup, id);
    if (hit.title.value_or(std::string()).empty()) return target(InputTargetKind::Transient, id);
  }
  InputTarget other = target(InputTargetKind::Other, id);
  other.title = hit.title.value_or(std::string());
  other.app_name = hit.owner_name.value_or(std::string());
  return other;
}

InputTarget pointer_target_in(const std::vector<WindowEntry>& entries, std::uint64_t input_window, double x,
                              double y) {
  for (const WindowEntry& e : entries) {
    if (!e.bounds || !e.bounds->contains(x, y)) continue;
    if (e.alpha && *e.alpha <= 0) continue;
    return judge_window(e, find_window(entries, input_window), input_window);
  }
  return target(InputTargetKind::Other, 0);
}

InputTarget keyboard_target_in(const std::vector<WindowEntry>& entries, std::uint64_t input_window,
                               const std::optional<KeyboardFocus>& focus) {
  if (!focus) return target(InputTargetKind::Other, 0);
  InputTarget none = target(InputTargetKind::Other, 0);
  for (const WindowEntry& e : entries) {
    if (e.pid != static_cast<std::int64_t>(focus->pid)) continue;
    if (none.app_name.empty()) none.app_name = e.owner_name.value_or(std::string());
    if (!focus->window || !e.bounds || !same_frame(*e.bounds, *focus->window)) continue;
    const std::string title = e.title.value_or(std::string());
    if (!title.empty() && !focus->title.empty() && title != focus->title) continue;
    return judge_window(e, find_window(entries, input_window), input_window);
  }
  return none;
}

}  // namespace vantrel_host::platform::macos
