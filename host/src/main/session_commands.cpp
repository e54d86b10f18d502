/*
 * Passes control page commands to the session loop one at a time and returns their result to the
 * waiter. run puts a command and its own one-slot reply channel into a 16-slot queue without
 * waiting, then races the reply against a timer. A pump coroutine moves queued commands one by one
 * into a one-slot ready channel, which the loop receives from; carry_out runs a taken command and
 * answers its reply channel. close ends the pump by closing the queue, drops any command held in
 * the ready slot and closes that channel.
 */
#include "main/session_commands.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

namespace vantrel_host {
namespace {

namespace asio = boost::asio;
using vantrel::async::awaitable;

constexpr std::size_t kQueueCapacity = 16;

}  // namespace

SessionCommands::SessionCommands(const vantrel::async::Executor& executor)
    : queue_(std::make_shared<vantrel::async::Channel<Pending>>(executor, kQueueCapacity)),
      ready_(std::make_shared<vantrel::async::Channel<Pending>>(executor, 1)) {
  // The pump's receive is never abandoned, so the queue keeps buffering (see async.hpp).
  vantrel::async::spawn(executor, [queue = queue_, ready = ready_]() -> awaitable<void> {
    for (;;) {
      auto [ec, pending] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
      // The queue was closed by close(): the pump ends.
      if (ec) co_return;
      auto [send_error] = co_await ready->async_send(vantrel::async::error_code{}, std::move(pending),
                                                     asio::as_tuple(asio::use_awaitable));
      // The ready channel was closed, so no further command can reach the loop.
      if (send_error) co_return;
    }
  });
}

awaitable<vantrel::Status> SessionCommands::run(SessionCommand command, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto reply = std::make_shared<vantrel::async::Channel<vantrel::Status>>(executor, 1);
  // try_send never waits: a full queue of 16 or a closed one fails at once.
  if (!queue_->try_send(vantrel::async::error_code{}, Pending{std::move(command), reply})) {
    co_return vantrel::Error("The session is busy or has ended; try again");
  }
  asio::steady_timer timer(executor, timeout);
  auto [order, reply_error, status, timer_error] =
      co_await asio::experimental::make_parallel_group(reply->async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  // order[0] is the index of the operation that finished first; the group cancels the other one. A
  // command that timed out may still be carried out later, its result then going into a reply
  // channel nobody reads.
  if (order[0] == 0 && !reply_error) co_return status;
  co_return vantrel::Error("The session did not answer in time");
}

awaitable<void> SessionCommands::carry_out(Pending pending, SessionHooks& hooks) {
  vantrel::Status status = co_await pending.command(hooks);
  (void)pending.reply->try_send(vantrel::async::error_code{}, std::move(status));
}

void SessionCommands::close() {
  queue_->close();
  // A command waiting in the ready slot is discarded; its waiter then gets the timeout error.
  ready_->try_receive([](vantrel::async::error_code, Pending) {});
  ready_->close();
}

}  // namespace vantrel_host
