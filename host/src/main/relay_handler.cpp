/*
 * Carries each payload a client sends through the relay to its end. handle_relay drops payloads
 * from clients not yet let in, decodes the rest with decode_relay_request and charges the request
 * limiter's bucket for the request's rate class, then awaits the one handler that matches. The
 * handlers share the RelayContext: negotiation takes answers, the streaming manager takes
 * candidates and the capture set, the window table, permissions and injector serve input, and the
 * outbox lane carries replies. Log lines a client causes are keyed per client and line, and reach
 * the log at most once a second with a count of those held back. A select or deselect that really
 * changed the capture set asks negotiation for new tracks only after its confirmation is posted.
 */
#include "main/relay_handler.hpp"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "main/media_negotiation.hpp"
#include "main/negotiator.hpp"
#include "main/relay_request.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host {
namespace {

using nlohmann::json;
using vantrel::async::awaitable;
using vantrel_shared::types::PermissionLevel;
namespace request = relay_request;

const vantrel::log::Logger kLog{"vantrel_host"};

// Every line below that a client's message causes goes through the request limiter: at most one
// a second per client and kind, the next one counting those held back.

awaitable<void> handle_answer(RelayContext& context, ClientId from, std::string sdp) {
  // The line may be held back, but the answer is applied either way; `held` is the number of lines
  // skipped since the last one written, so zero adds nothing to the text.
  if (auto held = context.limiter.line_allowed(from, MemberLine::AnswerReceived)) {
    kLog.info("Received SDP answer from {}{}", from, held_back(*held));
  }
  // An answer that fails to apply is only logged: no reply goes back to the client.
  auto applied = co_await context.negotiation.apply_answer(from, std::move(sdp));
  if (!applied) {
    if (auto held = context.limiter.line_allowed(from, MemberLine::AnswerFailed)) {
      kLog.error("Failed to set remote answer: {}{}", vantrel::log::excerpt(applied.error().message()), held_back(*held));
    }
  }
}

awaitable<void> handle_ice(RelayContext& context, ClientId from, json candidate) {
  if (auto held = context.limiter.line_allowed(from, MemberLine::CandidateReceived)) {
    kLog.info("Received ICE candidate from {}{}", from, held_back(*held));
  }
  // The candidate is handed on undecoded; the manager's result decides whether it was usable, and
  // failure is only logged.
  auto added = co_await context.manager.add_ice_candidate(from, std::move(candidate));
  if (!added) {
    if (auto held = context.limiter.line_allowed(from, MemberLine::CandidateFailed)) {
      kLog.error("Failed to add ICE candidate: {}{}", vantrel::log::excerpt(added.error().message()), held_back(*held));
    }
  }
}

awaitable<void> handle_input(RelayContext& context, ClientId from, json event) {
  // This check comes before the table lock and the permission lookup, so input from a view-only
  // client costs neither.
  if (!context.controls->input_allowed(from)) {
    kLog.debug("Input from {} dropped: the host has made it view only", from);
    co_return;
  }
  // If the input window is not in the table, the permission lookup below runs without an app name.
  std::string app_name;
  {
    // The read guard ends with this block, so the table is not held locked across the permission
    // await that follows.
    auto guard = co_await context.window_table->lock.read();
    auto it = context.window_table->windows.find(context.input_window_id);
    if (it != context.window_table->windows.end()) app_name = it->second.app_name;
  }
  const PermissionLevel level =
      co_await context.permissions->get_effective_permission(from, context.input_window_id, app_name);
  // Any level other than Interact, Hidden included, drops the event without a reply.
  if (level != PermissionLevel::Interact) {
    kLog.debug("Client {} does not have interact permission for window {} ({})", from,
               context.input_window_id, app_name);
    co_return;
  }
  auto decoded = vantrel_shared::types::decode_input_event(event);
  if (!decoded) {
    // Bad events have their own spacing key, so a client sending a stream of garbage produces at
    // most one warning a second.
    if (auto count = context.limiter.line_allowed(from, MemberLine::BadInputEvent)) {
      kLog.warn("Failed to parse input event: {}{}", vantrel::log::excerpt(decoded.error().message()),
                held_back(*count));
    }
    co_return;
  }
  // The injector's mutex serialises injection across concurrently handled payloads; the guard
  // lives to the end of the coroutine, covering inject and its error log.
  auto guard = co_await context.injector->mutex.lock();
  auto injected = context.injector->injector.inject(*decoded);
  if (!injected) {
    if (auto held = context.limiter.line_allowed(from, MemberLine::InjectFailed)) {
      kLog.error("Failed to inject input: {}{}", injected.error().message(), held_back(*held));
    }
  }
}

// Replies go through the client's outbox lane: handling never waits for the server.
void reply(RelayContext& context, ClientId to, json payload, const char* failure) {
  // The completion keeps only the `failure` pointer; every caller in this file passes a string
  // literal, so the text is still there whenever the send finishes.
  context.outbox.post(to, std::move(payload), [failure](const vantrel::Status& sent) {
    if (!sent) kLog.warn("{}: {}", failure, sent.error().message());
  });
}

awaitable<void> handle_select(RelayContext& context, ClientId from, std::uint64_t window_id) {
  if (auto held = context.limiter.line_allowed(from, MemberLine::SelectRequested)) {
    kLog.info("Client {} requested to view window {}{}", from, window_id, held_back(*held));
  }
  // Empty when the table does not know the window, which makes the select fail without asking the
  // window source or the permissions.
  std::optional<std::string> app_name;
  {
    auto guard = co_await context.window_table->lock.read();
    auto it = context.window_table->windows.find(window_id);
    if (it != context.window_table->windows.end()) app_name = it->second.app_name;
  }
  bool success = false;
  bool changed = false;
  // The table may lag the desktop by a moment: a window that went away since is refused (its
  // number may name another window already).
  auto current = app_name ? context.windows->is_current(window_id) : vantrel::Result<bool>(false);
  // The conditions short-circuit: permissions are only asked for a window that is known and
  // current, and only a Hidden level refuses it.
  if (app_name && current && *current &&
      co_await context.permissions->get_effective_permission(from, window_id, *app_name) != PermissionLevel::Hidden) {
    const bool added = co_await context.manager.add_capture_window(window_id);
    // A failed add still answers success when the window is already being captured, so repeating a
    // select gives the client a positive confirmation.
    success = added || co_await context.manager.is_capturing_window(window_id);
    if (added) changed = true;
  }
  json confirmation = {{"type", "window_selected"}, {"window_id", window_id}, {"success", success}};
  reply(context, from, std::move(confirmation), "Failed to send window selection confirmation");
  // Only an add that actually grew the capture set triggers renegotiation; repeats and refusals
  // reply without touching the tracks.
  if (changed) context.negotiation.tracks_changed();
}

awaitable<void> handle_deselect(RelayContext& context, ClientId from, std::uint64_t window_id) {
  if (auto held = context.limiter.line_allowed(from, MemberLine::DeselectRequested)) {
    kLog.info("Client {} requested to stop viewing window {}{}", from, window_id, held_back(*held));
  }
  const bool removed = co_await context.manager.remove_capture_window(window_id);
  // Success also when the window was not being captured at all, since the client's wish (not
  // viewing it) already holds.
  const bool success = removed || !co_await context.manager.is_capturing_window(window_id);
  json confirmation = {{"type", "window_deselected"}, {"window_id", window_id}, {"success", success}};
  reply(context, from, std::move(confirmation), "Failed to send window deselection confirmation");
  // As with select, a deselect that removed nothing does not renegotiate.
  if (removed) context.negotiation.tracks_changed();
}

awaitable<void> handle_get_capture_windows(RelayContext& context, ClientId from) {
  const auto ids = co_await context.manager.capture_windows();
  json list = {{"type", "capture_windows"}, {"window_ids", ids}};
  reply(context, from, std::move(list), "Failed to send capture windows list");
}

// How the client's stream is doing, as its sender sees it (for the viewer's statistics).
awaitable<void> handle_get_stream_stats(RelayContext& context, ClientId from) {
  // A client the manager has no statistics for gets no reply at all.
  auto stats = co_await context.manager.client_statistics(from);
  if (!stats) co_return;
  // fps is rounded to one decimal (29.97 becomes 299.7, rounds to 300, then 30.0); the kbps
  // figures become whole numbers, and a missing estimate is sent as null.
  json reply_payload = {
      {"audio_blocks_dropped", stats->audio_blocks_dropped},
      {"audio_blocks_sent", stats->audio_blocks_sent},
      {"backlog_bytes", stats->backlog_bytes},
      {"estimated_kbps", stats->estimated_kbps ? json(std::lround(*stats->estimated_kbps)) : json(nullptr)},
      {"fps", std::round(stats->fps * 10) / 10},
      {"frames_sent", stats->frames_sent},
      {"frames_skipped", stats->frames_skipped},
      {"quality", stats->quality},
      {"sent_kbps", std::lround(stats->sent_kbps)},
      {"type", "stream_stats"},
  };
  reply(context, from, std::move(reply_payload), "Failed to send stream statistics");
}

}  // namespace

awaitable<void> handle_relay(RelayContext& context, ClientId from, json payload) {
  // Payloads from a client awaiting admission are dropped before decoding, so they spend no tokens
  // and cause no log lines beyond this debug one.
  if (!context.controls->admitted(from)) {
    kLog.debug("Payload from {} dropped: it has not been let in", from);
    co_return;
  }
  RelayRequest decoded = decode_relay_request(payload);
  if (std::holds_alternative<request::Unknown>(decoded)) {
    if (auto count = context.limiter.line_allowed(from, MemberLine::UnknownType)) {
      // The payload is dumped compact with non-ASCII kept; replace makes invalid UTF-8 come out as
      // replacement characters rather than throwing from the dump.
      kLog.warn("Unknown relay message type from {}: {}{}", from,
                vantrel::log::excerpt(payload.dump(-1, ' ', false, json::error_handler_t::replace)),
                held_back(*count));
    }
    co_return;
  }
  const auto rate = rate_class(decoded);
  // Malformed requests have no rate class and end here without a word; a refusal by the limiter
  // also ends here, logged only by the limiter's own debug line.
  if (!rate || !context.limiter.admit(from, *rate)) co_return;

  // Members are passed on by name: g++ 12 mishandles aggregate temporaries in co_await.
  if (auto* answer = std::get_if<request::Answer>(&decoded)) {
    co_await handle_answer(context, from, std::move(answer->sdp));
  } else if (auto* ice = std::get_if<request::Ice>(&decoded)) {
    co_await handle_ice(context, from, std::move(ice->candidate));
  } else if (auto* input = std::get_if<request::Input>(&decoded)) {
    co_await handle_input(context, from, std::move(input->event));
  } else if (auto* select = std::get_if<request::SelectWindow>(&decoded)) {
    co_await handle_select(context, from, select->window_id);
  } else if (auto* deselect = std::get_if<request::DeselectWindow>(&decoded)) {
    co_await handle_deselect(context, from, deselect->window_id);
  } else if (std::holds_alternative<request::GetCaptureWindows>(decoded)) {
    co_await handle_get_capture_windows(context, from);
  } else if (std::holds_alternative<request::GetStreamStats>(decoded)) {
    co_await handle_get_stream_stats(context, from);
  } else if (auto* media = std::get_if<request::MediaRequest>(&decoded)) {
    // The whole request is moved on, including its error text, so the media handler can answer a
    // request it cannot serve.
    co_await handle_media_request(context, from, std::move(*media));
  }
}

}  // namespace vantrel_host
