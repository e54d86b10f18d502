// Taking the signaling client's events in a test, with a time limit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "network/signaling/signaling_client.hpp"
#include "vantrel/core/runtime.hpp"

namespace vantrel_test {

// The next event, or nothing when none comes in time.
inline std::optional<vantrel_host::network::SignalingEvent> poll_event(
    vantrel::async::Runtime& runtime, vantrel_host::network::SignalingClient& client, std::chrono::milliseconds timeout) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using Outcome = std::variant<std::optional<vantrel_host::network::SignalingEvent>, std::monostate>;
  auto result = runtime.block_on([&]() -> vantrel::async::awaitable<Outcome> {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    co_return co_await (client.next_event() || timer.async_wait(asio::use_awaitable));
  }());
  if (result.index() == 1) return std::nullopt;
  return std::get<0>(std::move(result));
}

// The next event, or nothing (and a test failure) when none comes in time.
inline std::optional<vantrel_host::network::SignalingEvent> next_event(
    vantrel::async::Runtime& runtime, vantrel_host::network::SignalingClient& client,
    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto event = poll_event(runtime, client, timeout);
  if (!event) ADD_FAILURE() << "no signaling event within " << timeout.count() << " ms";
  return event;
}

// The next event if it is a T; a test failure otherwise.
template <class T>
std::optional<T> expect_event(vantrel::async::Runtime& runtime, vantrel_host::network::SignalingClient& client,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto e = next_event(runtime, client, timeout);
  if (!e) return std::nullopt;
  if (!std::holds_alternative<T>(*e)) {
    ADD_FAILURE() << "unexpected event, variant index " << e->index();
    return std::nullopt;
  }
  return std::get<T>(std::move(*e));
}

}  // namespace vantrel_test
