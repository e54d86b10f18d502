// The state a streaming session shares between its start-up, its loop and relay handling.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "input/input_injector.hpp"
#include "main/host_controls.hpp"
#include "main/request_limiter.hpp"
#include "main/signaling_outbox.hpp"
#include "network/signaling/signaling_client.hpp"
#include "permissions/permission_manager.hpp"
#include "platform/platform.hpp"
#include "streaming/streaming_manager.hpp"
#include "vantrel/core/async.hpp"
#include "vantrel/shared/types.hpp"

namespace vantrel_host {

using vantrel_shared::types::ClientId;
using vantrel_shared::types::WindowInfo;

class Negotiator;

// The windows of the last enumeration, hidden ones included: window id -> record.
struct WindowTable {
  vantrel::async::AsyncRwLock lock;
  std::map<std::uint64_t, WindowInfo> windows;
};

// The session's one input injector; whoever uses it holds the mutex for the whole operation.
struct SharedInjector {
  explicit SharedInjector(input::InputInjector injector) : injector(std::move(injector)) {}
  vantrel::async::AsyncMutex mutex;
  input::InputInjector injector;
};

// Tells the control page what changed in the session.
class ControlFeed {
 public:
  virtual ~ControlFeed() = default;
  // The server gave the session a new id (after a reconnection).
  virtual void session_changed(vantrel_shared::types::SessionId id) = 0;
  // Clients, windows or the host's decisions changed.
  virtual void changed() = 0;
};

// What relay handling works on.
struct RelayContext {
  streaming::StreamingManager& manager;
  SignalingOutbox& outbox;
  RequestLimiter& limiter;
  std::shared_ptr<SharedInjector> injector;
  std::shared_ptr<permissions::PermissionManager> permissions;
  std::shared_ptr<WindowTable> window_table;
  std::shared_ptr<platform::WindowSource> windows;
  std::uint64_t input_window_id;
  std::shared_ptr<const HostControls> controls;
  // One offer at a time per client: answers go through it, and changes that need new offers.
  Negotiator& negotiation;
};

}  // namespace vantrel_host
