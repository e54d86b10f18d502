// Window ids that name one window for good.
//
// A window server hands a window number out again once its window is gone: an X server gives a
// new client the lowest free id range, the Mac's window server may recycle a number. A host that
// remembered only the number would take a new window of another application for the one it
// judged, and stream or control it. So the ids the host hands out carry, above the window
// server's number (the low 32 bits), how many times that number has stood for another window
// since the host first saw it. An id whose window went away, or whose owner (process or
// application) changed, never names anything again: the window that gets its number next is
// listed under a new id and judged afresh.
//
// The first window seen under a number keeps the plain number as its id. The count wraps after
// 2^20 windows under one number, which keeps every id below 2^53 (exact in JSON readers that
// use doubles).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace vantrel_host::platform {

inline constexpr std::uint32_t kWindowGenerations = 1u << 20;

constexpr std::uint64_t make_window_id(std::uint32_t number, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation % kWindowGenerations) << 32) | number;
}
constexpr std::uint32_t window_number(std::uint64_t id) { return static_cast<std::uint32_t>(id & 0xffffffffu); }
constexpr std::uint32_t window_generation(std::uint64_t id) { return static_cast<std::uint32_t>(id >> 32); }
// Whether the id is one this scheme can have handed out (number non-zero, count in range).
constexpr bool well_formed_window_id(std::uint64_t id) {
  return window_number(id) != 0 && window_generation(id) < kWindowGenerations;
}

// The windows a backend has listed, by number: which generation each number is in and whom the
// window belonged to when it was listed. Not thread-safe: the backend serialises its calls.
class WindowIdentities {
 public:
  // The id of the window listed now under `number`, owned by process `pid` of application `app`:
  // the id it had while it is the same window; a new id when the number was retired since, or
  // when the owner differs from the one recorded (the number names another window now).
  std::uint64_t identify(std::uint32_t number, std::uint32_t pid, const std::string& app);

  // The window under `number` is gone, or is no longer what it was (its application or process
  // changed): every id it had stops naming anything. Unknown numbers are ignored.
  void retire(std::uint32_t number);
  // Everything listed so far is retired (the backend lost track, for example after reconnecting).
  void retire_all();

  // Whether `id` names the window it named when it was listed: neither retired nor given to
  // another window since. A number never listed has no record to go by: its plain number (the
  // first generation) is taken to name whatever window has it, as the window server's own id
  // does; the host hands out only ids it listed.
  bool current(std::uint64_t id) const;
  // Whether `id` is current and the window under its number still has this owner.
  bool owned_by(std::uint64_t id, std::uint32_t pid, const std::string& app) const;

 private:
  struct Record {
    std::uint32_t generation = 0;
    bool retired = false;
    std::uint32_t pid = 0;
    std::string app;
  };
  std::unordered_map<std::uint32_t, Record> records_;
};

}  // namespace vantrel_host::platform
