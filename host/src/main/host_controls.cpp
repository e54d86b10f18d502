/*
 * Keeps each joined client's join time, admitted flag and input flag, together with the
 * session-wide paused and ask-before-admitting settings, all under one mutex. Every method locks
 * it for a single read or change.
 */
#include "main/host_controls.hpp"

#include <chrono>

namespace vantrel_host {

bool HostControls::joined(ClientId client) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::lock_guard lock(mutex_);
  // Joining again overwrites the record: the join time is reset and input is allowed. The client
  // is admitted at once only while ask_ is false, which is also the return value. since_ms holds
  // wall-clock milliseconds since the epoch.
  clients_[client] = Client{now.count(), !ask_, true};
  return !ask_;
}

bool HostControls::admit(ClientId client) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client);
  // Only the first admit of a waiting client returns true. An unknown or already admitted client
  // gives false.
  if (it == clients_.end() || it->second.admitted) return false;
  it->second.admitted = true;
  return true;
}

void HostControls::forget(ClientId client) {
  std::lock_guard lock(mutex_);
  clients_.erase(client);
}

bool HostControls::known(ClientId client) const {
  std::lock_guard lock(mutex_);
  return clients_.contains(client);
}

bool HostControls::waiting(ClientId client) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client);
  return it != clients_.end() && !it->second.admitted;
}

bool HostControls::admitted(ClientId client) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client);
  return it != clients_.end() && it->second.admitted;
}

bool HostControls::input_allowed(ClientId client) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client);
  // A waiting client never has input, whatever its flag says.
  return it != clients_.end() && it->second.admitted && it->second.input_allowed;
}

bool HostControls::set_input_allowed(ClientId client, bool allowed) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client);
  // The flag can be set for a waiting client and takes effect once that client is admitted.
  if (it == clients_.end()) return false;
  it->second.input_allowed = allowed;
  return true;
}

bool HostControls::paused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

void HostControls::set_paused(bool paused) {
  std::lock_guard lock(mutex_);
  paused_ = paused;
}

bool HostControls::ask_before_admitting() const {
  std::lock_guard lock(mutex_);
  return ask_;
}

void HostControls::set_ask_before_admitting(bool ask) {
  std::lock_guard lock(mutex_);
  ask_ = ask;
}

// Returns a copy, so callers read it without holding the lock.
std::map<ClientId, HostControls::Client> HostControls::clients() const {
  std::lock_guard lock(mutex_);
  return clients_;
}

nlohmann::json HostControls::state_payload(ClientId client) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client);
  // An unknown client gets false for both waiting and view_only. view_only follows the input flag
  // even while the client is waiting.
  const bool waiting = it != clients_.end() && !it->second.admitted;
  const bool view_only = it != clients_.end() && !it->second.input_allowed;
  return {{"paused", paused_}, {"type", "host_state"}, {"view_only", view_only}, {"waiting", waiting}};
}

}  // namespace vantrel_host
