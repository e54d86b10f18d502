#include "main/session_loop.hpp"

#include <csignal>
#include <cstdlib>
#include <random>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "main/candidate_forwarder.hpp"
#include "main/media_negotiation.hpp"
#include "main/negotiator.hpp"
#include "main/relay_handler.hpp"
#include "main/request_limiter.hpp"
#include "main/signaling_outbox.hpp"
#include "vantrel/core/log.hpp"
#include "vantrel/core/log_setup.hpp"
#include "vantrel/core/task_clock.hpp"

namespace vantrel_host {
namespace {

namespace asio = boost::asio;
namespace ev = network::signaling_event;
using nlohmann::json;
using vantrel::async::awaitable;
using namespace std::chrono_literals;

const vantrel::log::Logger kLog{"vantrel_host"};



std::vector<std::uint64_t> ids_of(const std::vector<WindowInfo>& windows) {
  std::vector<std::uint64_t> ids;
  ids.reserve(windows.size());
  for (const auto& w : windows) ids.push_back(w.window_id);
  return ids;
}

// After the first interrupt has begun the shutdown, a second one ends the process at once.
void exit_on_second_interrupt(const std::shared_ptr<asio::signal_set>& interrupt) {
  interrupt->async_wait([interrupt](vantrel::async::error_code ec, int) {
    if (ec) return;
    kLog.warn("Interrupted again: exiting at once, without finishing the shutdown");
    vantrel::log::flush_all();
    std::_Exit(130);
  });
}

class SessionLoop {
 public:
  SessionLoop(Session& session, const SessionLoopOptions& options)
      : s_(session), options_(options), current_session_(session.session_id) {}

  awaitable<vantrel::Status> run() {
    auto executor = co_await asio::this_coro::executor;
    outbox_ = SignalingOutbox::create(executor, s_.signaling);
    negotiator_ = Negotiator::create({executor, s_.manager, outbox_, &forwarders_, s_.selected_window.window_id});
    vantrel::async::PeriodicTick recovery(executor, options_.recovery_period);
    vantrel::async::PeriodicTick window(executor, options_.window_period);
    // The interrupt is watched from the first wait on; one that arrives while a handler runs is
    // kept for the next wait. The handler stays installed until the process ends.
    auto interrupt = std::make_shared<asio::signal_set>(executor);
    vantrel::async::error_code install_error;
    interrupt->add(SIGINT, install_error);
    // Service managers (launchd on the Mac, systemd by default) stop an agent with SIGTERM: it
    // gets the same orderly shutdown, which lets go of held keys and buttons.
    vantrel::async::error_code terminate_error;
    interrupt->add(SIGTERM, terminate_error);

    // Signaling events reach the loop through a one-slot queue, so that waiting for them can be
    // abandoned (when another source is ready) without losing one.
    auto events = std::make_shared<vantrel::async::Channel<std::optional<network::SignalingEvent>>>(executor, 1);
    vantrel::async::spawn(executor, [events, signaling = s_.signaling]() -> awaitable<void> {
      for (;;) {
        auto event = co_await signaling->next_event();
        const bool ended = !event.has_value();
        vantrel::async::error_code ec;
        co_await events->async_send(vantrel::async::error_code{}, std::move(event),
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec || ended) co_return;
      }
    });

    std::optional<std::optional<network::SignalingEvent>> pending_event;
    bool pending_interrupt = static_cast<bool>(install_error);
    std::mt19937 random(std::random_device{}());
    enum class Source { Recovery, Window, Event, Interrupt };
    std::array<Source, 4> order = {Source::Recovery, Source::Window, Source::Event, Source::Interrupt};

    for (;;) {
      std::shuffle(order.begin(), order.end(), random);
      std::optional<Source> ready;
      for (Source source : order) {
        const bool is_ready = (source == Source::Recovery && recovery.ready()) ||
                              (source == Source::Window && window.ready()) ||
                              (source == Source::Event && pending_event.has_value()) ||
                              (source == Source::Interrupt && pending_interrupt);
        if (is_ready) {
          ready = source;
          break;
        }
      }

      if (!ready) {
        auto [completion_order, recovery_ec, window_ec, event_ec, event, interrupt_ec, signal_number] =
            co_await asio::experimental::make_parallel_group(
                recovery.armed_timer().async_wait(asio::deferred),
                window.armed_timer().async_wait(asio::deferred),
                events->async_receive(asio::deferred),
                interrupt->async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)completion_order, (void)recovery_ec, (void)window_ec, (void)signal_number;
        if (!event_ec) pending_event = std::move(event);
        if (!interrupt_ec) pending_interrupt = true;
        continue;
      }

      switch (*ready) {
        case Source::Recovery:
          recovery.consume();
          co_await ice_restart_sweep();
          break;
        case Source::Window:
          window.consume();
          co_await refresh_windows();
          break;
        case Source::Interrupt:
          kLog.info("Shutting down...");
          exit_on_second_interrupt(interrupt);
          stop_pump(*events);
          co_await shutdown();
          co_return vantrel::Status{};
        case Source::Event: {
          auto event = std::move(*pending_event);
          pending_event.reset();
          if (!event) {
            kLog.info("Signaling channel closed");
            stop_pump(*events);
            co_await shutdown();
            co_return vantrel::Status{};
          }
          if (auto ended = co_await handle_event(std::move(*event))) {
            exit_on_second_interrupt(interrupt);
            stop_pump(*events);
            co_await shutdown();
            co_return std::move(*ended);
          }
          break;
        }
      }
    }
  }

 private:
  // Ends the event pump: a send it may be waiting in is taken (closing does not wake it), and
  // its next one finds the queue closed.
  static void stop_pump(vantrel::async::Channel<std::optional<network::SignalingEvent>>& events) {
    events.try_receive([](vantrel::async::error_code, std::optional<network::SignalingEvent>) {});
    events.close();
  }

  // The restart offers are made by the negotiator, each after the client's previous offer is
  // answered.
  awaitable<void> ice_restart_sweep() {
    for (const ClientId& id : co_await s_.manager->peers_needing_recovery()) {
      kLog.info("Connection to {} needs recovery, initiating ICE restart", id);
      negotiator_->restart_ice(id);
    }
  }

  awaitable<void> refresh_windows() {
    auto windows = s_.windows->enumerate_windows();
    if (!windows) {
      kLog.debug("Failed to enumerate windows: {}", windows.error().message());
      co_return;
    }
    auto ids = ids_of(*windows);
    if (ids == s_.last_window_ids) co_return;
    kLog.info("Window list changed ({} -> {} windows), sending update", s_.last_window_ids.size(), ids.size());
    {
      auto guard = co_await s_.window_table->lock.write();
      s_.window_table->windows.clear();
      for (const auto& w : *windows) s_.window_table->windows[w.window_id] = w;
    }
    outbox_->post_window_list(permissions::filter_windows_by_permission(*windows, *s_.permissions),
                              [](const vantrel::Status& sent) {
                                if (!sent) kLog.warn("Failed to send window list update: {}", sent.error().message());
                              });
    s_.last_window_ids = std::move(ids);
  }

  // The session's result when it must shut down; nothing while it goes on.
  awaitable<std::optional<vantrel::Status>> handle_event(network::SignalingEvent event) {
    if (auto* joined = std::get_if<ev::PeerJoined>(&event)) {
      co_await peer_joined(joined->peer_id);
    } else if (auto* left = std::get_if<ev::PeerLeft>(&event)) {
      co_await client_gone(left->peer_id);
    } else if (auto* relay = std::get_if<ev::Relay>(&event)) {
      RelayContext context{*s_.manager, *outbox_,        limiter_,
                           s_.injector,  s_.permissions, s_.window_table,
                           s_.selected_window.window_id, *negotiator_};
      co_await handle_relay(context, relay->from, std::move(relay->payload));
    } else if (auto* reconnecting = std::get_if<ev::Reconnecting>(&event)) {
      kLog.warn("Connection lost, reconnecting (attempt {})...", reconnecting->attempt);
    } else if (auto* reconnected = std::get_if<ev::Reconnected>(&event)) {
      kLog.info("Reconnected to signaling server with session: {}", reconnected->session_id);
      if (reconnected->session_id != current_session_) {
        // The server ended the old session with the old connection and told its clients so;
        // they can reach this host again only by joining the new session, as new clients. Their
        // peers would otherwise stay for good, each getting an ICE restart offer every few
        // seconds that the server refuses to relay.
        current_session_ = reconnected->session_id;
        auto previous = co_await s_.manager->peer_ids();
        if (!previous.empty()) kLog.info("Removing {} client(s) of the previous session", previous.size());
        for (const auto& id : previous) co_await client_gone(id);
      }
      auto windows = s_.windows->enumerate_windows();
      if (!windows) {
        kLog.warn("Failed to enumerate windows after reconnect: {}", windows.error().message());
      } else {
        outbox_->post_window_list(
            permissions::filter_windows_by_permission(*windows, *s_.permissions), [](const vantrel::Status& sent) {
              if (!sent) kLog.warn("Failed to resend window list after reconnect: {}", sent.error().message());
            });
      }
    } else if (auto* disconnected = std::get_if<ev::Disconnected>(&event)) {
      kLog.info("Disconnected from signaling server permanently");
      if (disconnected->refusal) {
        co_return vantrel::Status(vantrel::Error("The signaling server refused this host: " + *disconnected->refusal));
      }
      co_return vantrel::Status{};
    } else if (auto* error = std::get_if<ev::Error>(&event)) {
      kLog.error("Signaling error: {}", vantrel::log::excerpt(error->message));
    }
    co_return std::nullopt;  // Registered is ignored
  }

  awaitable<void> client_gone(ClientId id) {
    kLog.info("Remote client disconnected: {}", id);
    forwarders_.stop(id);
    negotiator_->forget(id);
    outbox_->close(id);
    limiter_.forget(id);
    auto removed = co_await s_.manager->remove_peer(id);
    if (!removed) kLog.warn("Failed to remove peer: {}", removed.error().message());
    {
      // Keys and buttons a client pressed must not stay down after it has gone.
      auto guard = co_await s_.injector->mutex.lock();
      s_.injector->injector.release_held_input();
    }
  }

  awaitable<void> peer_joined(ClientId id) {
    kLog.info("Remote client connected: {}", id);
    outbox_->open(id);
    auto added = co_await s_.manager->add_peer(id);
    if (!added) {
      kLog.error("Failed to add peer: {}", added.error().message());
      co_return;
    }
    if (auto connection = co_await s_.manager->peer(id)) {
      forwarders_.start(id, connection, outbox_);
    }
    {
      auto gate = co_await forwarders_.hold(id);
      negotiator_->first_offer(id);
      auto offer = co_await s_.manager->create_offer(id);
      if (!offer) {
        kLog.error("Failed to create offer: {}", offer.error().message());
        negotiator_->first_offer_failed(id);
      } else {
        negotiator_->first_offer_sent(id);
        outbox_->post(id, offer_payload(*offer), [id](const vantrel::Status& sent) {
          if (!sent) {
            kLog.error("Failed to send offer: {}", sent.error().message());
          } else {
            kLog.info("Sent SDP offer to {}", id);
          }
        }, true);
      }
    }
    if (co_await s_.manager->peer_count() == 1) {
      auto started = co_await s_.manager->start_capture_loop();
      if (!started) {
        kLog.error("Failed to start capture loop: {}", started.error().message());
      } else {
        kLog.info("Started capture loop");
      }
    }
  }

  awaitable<void> shutdown() {
    negotiator_->close();
    outbox_->close_all();
    s_.signaling->stop();
    co_await s_.manager->shutdown();
    co_await negotiator_->wait_idle();
    forwarders_.stop_all();
    co_await s_.manager->stop_tasks();
    co_await forwarders_.wait_idle();
    // Lanes still waiting for room give up once the signaling task has ended.
    co_await outbox_->wait_idle();
    kLog.info("Host agent stopped");
  }

  Session& s_;
  SessionLoopOptions options_;
  vantrel_shared::types::SessionId current_session_;  // the session the server has now
  CandidateForwarders forwarders_;
  std::shared_ptr<SignalingOutbox> outbox_;
  std::shared_ptr<Negotiator> negotiator_;  // after forwarders_: its tasks use them
  RequestLimiter limiter_{std::make_shared<vantrel::async::RealClock>()};
};

}  // namespace

awaitable<vantrel::Status> run_session_loop(Session& session, SessionLoopOptions options) {
  SessionLoop loop(session, options);
  co_return co_await loop.run();
}

}  // namespace vantrel_host
