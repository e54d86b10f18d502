/*
 * Runs each area's reset in turn under the one shared state lock.
 */
#include "fake_objects.hpp"

namespace fake_macos {

void reset() {
  std::lock_guard lock(state_mutex());
  reset_core_foundation();
  reset_window_server();
  reset_events();
  reset_audio();
}

}  // namespace fake_macos
