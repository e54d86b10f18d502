#include "main/relay_handler.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "vantrel/core/log.hpp"

namespace vantrel_host {
namespace {

using nlohmann::json;
using vantrel::async::awaitable;
using vantrel_shared::types::PermissionLevel;

const vantrel::log::Logger kLog{"vantrel_host"};

constexpr std::array<std::string_view, 6> kKinds = {"answer", "ice", "input", "select_window",
                                                    "deselect_window", "get_capture_windows"};

// Warnings a client can cause, spaced out per client by the request limiter.
enum Warning : int { kUnknownType, kBadInputEvent };

RequestKind kind_of(std::string_view kind) {
  if (kind == "answer" || kind == "ice") return RequestKind::Negotiation;
  if (kind == "input") return RequestKind::Input;
  return RequestKind::Reply;
}

// ", N similar warnings held back" after a warning that stood for others, or nothing.
std::string held_back(std::uint64_t count) {
  return count == 0 ? std::string() : fmt::format(" ({} similar warnings held back)", count);
}

// A "window_id" member that is a non-negative integer.
std::optional<std::uint64_t> window_id_of(const json& payload) {
  auto it = payload.find("window_id");
  if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

awaitable<void> handle_answer(RelayContext& context, ClientId from, const json& payload) {
  auto sdp = payload.find("sdp");
  if (sdp == payload.end() || !sdp->is_string()) co_return;
  kLog.info("Received SDP answer from {}", from);
  auto applied = co_await context.manager.set_remote_answer(from, sdp->get<std::string>());
  if (!applied) kLog.error("Failed to set remote answer: {}", applied.error().message());
}

awaitable<void> handle_ice(RelayContext& context, ClientId from, const json& payload) {
  auto candidate = payload.find("candidate");
  if (candidate == payload.end()) co_return;
  kLog.info("Received ICE candidate from {}", from);
  auto added = co_await context.manager.add_ice_candidate(from, *candidate);
  if (!added) kLog.error("Failed to add ICE candidate: {}", added.error().message());
}

awaitable<void> handle_input(RelayContext& context, ClientId from, const json& payload) {
  auto event = payload.find("event");
  if (event == payload.end()) co_return;
  std::string app_name;
  {
    auto guard = co_await context.window_table->lock.read();
    auto it = context.window_table->windows.find(context.input_window_id);
    if (it != context.window_table->windows.end()) app_name = it->second.app_name;
  }
  const PermissionLevel level =
      co_await context.permissions->get_effective_permission(from, context.input_window_id, app_name);
  if (level != PermissionLevel::Interact) {
    kLog.debug("Client {} does not have interact permission for window {} ({})", from,
               context.input_window_id, app_name);
    co_return;
  }
  auto decoded = vantrel_shared::types::decode_input_event(*event);
  if (!decoded) {
    if (auto count = context.limiter.warning_allowed(from, kBadInputEvent)) {
      kLog.warn("Failed to parse input event: {}{}", vantrel::log::excerpt(decoded.error().message()),
                held_back(*count));
    }
    co_return;
  }
  auto guard = co_await context.injector->mutex.lock();
  auto injected = context.injector->injector.inject(*decoded);
  if (!injected) kLog.error("Failed to inject input: {}", injected.error().message());
}

// Replies go through the client's outbox lane: handling never waits for the server.
void reply(RelayContext& context, ClientId to, json payload, const char* failure) {
  context.outbox.post(to, std::move(payload), [failure](const vantrel::Status& sent) {
    if (!sent) kLog.warn("{}: {}", failure, sent.error().message());
  });
}

awaitable<void> handle_select(RelayContext& context, ClientId from, std::uint64_t window_id) {
  kLog.info("Client {} requested to view window {}", from, window_id);
  std::optional<std::string> app_name;
  {
    auto guard = co_await context.window_table->lock.read();
    auto it = context.window_table->windows.find(window_id);
    if (it != context.window_table->windows.end()) app_name = it->second.app_name;
  }
  bool success = false;
  if (app_name && co_await context.permissions->get_effective_permission(from, window_id, *app_name) !=
                      PermissionLevel::Hidden) {
    success = co_await context.manager.add_capture_window(window_id) ||
              co_await context.manager.is_capturing_window(window_id);
  }
  json confirmation = {{"type", "window_selected"}, {"window_id", window_id}, {"success", success}};
  reply(context, from, std::move(confirmation), "Failed to send window selection confirmation");
}

awaitable<void> handle_deselect(RelayContext& context, ClientId from, std::uint64_t window_id) {
  kLog.info("Client {} requested to stop viewing window {}", from, window_id);
  const bool success = co_await context.manager.remove_capture_window(window_id) ||
                       !co_await context.manager.is_capturing_window(window_id);
  json confirmation = {{"type", "window_deselected"}, {"window_id", window_id}, {"success", success}};
  reply(context, from, std::move(confirmation), "Failed to send window deselection confirmation");
}

awaitable<void> handle_get_capture_windows(RelayContext& context, ClientId from) {
  const auto ids = co_await context.manager.capture_windows();
  json list = {{"type", "capture_windows"}, {"window_ids", ids}};
  reply(context, from, std::move(list), "Failed to send capture windows list");
}

}  // namespace

awaitable<void> handle_relay(RelayContext& context, ClientId from, json payload) {
  const json* type = nullptr;
  if (payload.is_object()) {
    auto it = payload.find("type");
    if (it != payload.end()) type = &*it;
  }
  if (type == nullptr || !type->is_string() ||
      std::find(kKinds.begin(), kKinds.end(), type->get_ref<const std::string&>()) == kKinds.end()) {
    if (auto count = context.limiter.warning_allowed(from, kUnknownType)) {
      kLog.warn("Unknown relay message type from {}: {}{}", from,
                vantrel::log::excerpt(payload.dump(-1, ' ', false, json::error_handler_t::replace)),
                held_back(*count));
    }
    co_return;
  }
  const std::string& kind = type->get_ref<const std::string&>();
  if (!context.limiter.admit(from, kind_of(kind))) co_return;
  if (kind == "answer") {
    co_await handle_answer(context, from, payload);
  } else if (kind == "ice") {
    co_await handle_ice(context, from, payload);
  } else if (kind == "input") {
    co_await handle_input(context, from, payload);
  } else if (kind == "get_capture_windows") {
    co_await handle_get_capture_windows(context, from);
  } else if (auto window_id = window_id_of(payload)) {
    if (kind == "select_window") {
      co_await handle_select(context, from, *window_id);
    } else {
      co_await handle_deselect(context, from, *window_id);
    }
  }
}

}  // namespace vantrel_host
