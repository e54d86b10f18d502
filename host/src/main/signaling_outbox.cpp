/*
 * Queues signaling messages per client so that each client's lane is sent in order by one drain
 * task at a time, plus a separate latest-only window list. open creates a lane, post and
 * post_offer add items through enqueue, and enqueue starts drain when the lane is idle. close and
 * close_all revoke a lane's scope, so its drain stops and skips callbacks. All lane and
 * window-list state is shared under mutex_, and each spawned sender holds a token on senders_.
 */
#include "main/signaling_outbox.hpp"

#include "vantrel/core/log.hpp"

namespace vantrel_host {
namespace {
const vantrel::log::Logger kLog{"vantrel_host"};
}

std::shared_ptr<SignalingOutbox> SignalingOutbox::create(vantrel::async::Executor executor,
                                                         std::shared_ptr<network::SignalingClient> signaling) {
  return std::shared_ptr<SignalingOutbox>(new SignalingOutbox(std::move(executor), std::move(signaling)));
}

void SignalingOutbox::open(network::ClientId client) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  auto& slot = lanes_[client];
  // Opening again keeps the existing lane and its queue; nothing opens after close_all.
  if (!slot) slot = std::make_shared<Lane>(signaling_->registrations());
}

bool SignalingOutbox::post(network::ClientId client, nlohmann::json payload, Done done, bool supersedes) {
  // ICE candidates count as negotiation messages even when not superseding, so a later superseding
  // post drops them from the queue.
  const bool candidate = payload.is_object() && payload.value("type", "") == "ice";
  Item item{{}, std::move(done), supersedes || candidate};
  item.payloads.push_back(std::move(payload));
  return enqueue(client, std::move(item), supersedes);
}

bool SignalingOutbox::post_offer(network::ClientId client, std::vector<nlohmann::json> payloads, Done done) {
  return enqueue(client, Item{std::move(payloads), std::move(done), true}, true);
}

bool SignalingOutbox::enqueue(network::ClientId client, Item item, bool supersedes) {
  std::shared_ptr<Lane> lane;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(client);
    if (closed_ || it == lanes_.end()) return false;
    lane = it->second;
    // For example, with an offer and two candidates queued, a new superseding offer removes all
    // three before it is appended.
    if (supersedes) std::erase_if(lane->items, [](const Item& queued) { return queued.negotiation; });
    if (lane->items.size() >= kLaneCapacity) {
      // Logs once per overflow; drain resets the flag when the lane empties.
      if (!lane->overflowing) {
        kLog.debug("Too many messages waiting for {}; dropping new ones until they drain", client);
      }
      lane->overflowing = true;
      return false;
    }
    lane->items.push_back(std::move(item));
    // Only the post that finds the lane idle spawns a drain, so a lane never has two senders.
    start = !std::exchange(lane->sending, true);
  }
  if (start) {
    vantrel::async::spawn(executor_, [self = shared_from_this(), client, lane,
                                      token = vantrel::async::TaskCounter::start(senders_)]() {
      return self->drain(client, lane);
    });
  }
  return true;
}

vantrel::async::awaitable<void> SignalingOutbox::drain(network::ClientId client, std::shared_ptr<Lane> lane) {
  for (;;) {
    std::optional<Item> item;
    {
      std::lock_guard lock(mutex_);
      if (lane->items.empty() || lane->scope.revoked()) {
        lane->items.clear();
        lane->sending = false;
        lane->overflowing = false;
        co_return;
      }
      item = std::move(lane->items.front());
      lane->items.pop_front();
    }
    vantrel::Status sent;
    // Payloads go out in order; the first failure stops the rest of the item and is the status
    // done receives.
    for (auto& payload : item->payloads) {
      sent = co_await signaling_->relay(client, std::move(payload), lane->scope);
      if (!sent) break;
    }
    // Once the lane is revoked, callbacks are skipped.
    if (item->done && !lane->scope.revoked()) item->done(sent);
  }
}

void SignalingOutbox::post_window_list(std::vector<network::WindowInfo> windows, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Only the newest list waits: a list posted while another is sending replaces the pending one
    // and its callback, and the replaced callback is never called.
    window_lists_.pending = std::move(windows);
    window_lists_.done = std::move(done);
    if (std::exchange(window_lists_.sending, true)) return;
  }
  vantrel::async::spawn(executor_, [self = shared_from_this(), token = vantrel::async::TaskCounter::start(senders_)]() {
    return self->drain_window_lists();
  });
}

vantrel::async::awaitable<void> SignalingOutbox::drain_window_lists() {
  for (;;) {
    std::vector<network::WindowInfo> windows;
    Done done;
    {
      std::lock_guard lock(mutex_);
      if (!window_lists_.pending || closed_) {
        window_lists_.pending.reset();
        window_lists_.sending = false;
        co_return;
      }
      windows = std::move(*window_lists_.pending);
      window_lists_.pending.reset();
      done = std::move(window_lists_.done);
    }
    auto sent = co_await signaling_->send_window_list(std::move(windows));
    if (done) done(sent);
  }
}

void SignalingOutbox::close(network::ClientId client) {
  std::lock_guard lock(mutex_);
  auto it = lanes_.find(client);
  if (it == lanes_.end()) return;
  // Revoking lets a drain that is mid-send stop after its current relay and drop its callback.
  it->second->scope.revoke();
  it->second->items.clear();
  lanes_.erase(it);
}

void SignalingOutbox::close_all() {
  std::lock_guard lock(mutex_);
  // After this, open, enqueue and post_window_list do nothing.
  closed_ = true;
  for (auto& [client, lane] : lanes_) {
    lane->scope.revoke();
    lane->items.clear();
  }
  lanes_.clear();
  window_lists_.pending.reset();
}

}  // namespace vantrel_host
