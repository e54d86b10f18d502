#include "main/session_loop.hpp"

#include <csignal>
#include <cstdlib>
#include <random>
#include <set>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "main/candidate_forwarder.hpp"
#include "main/media_negotiation.hpp"
#include "main/negotiator.hpp"
#include "main/relay_handler.hpp"
#include "main/request_limiter.hpp"
#include "main/signaling_outbox.hpp"
#include "main/window_refresh.hpp"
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



// After the first interrupt has begun the shutdown, a second one ends the process at once.
void exit_on_second_interrupt(const std::shared_ptr<asio::signal_set>& interrupt) {
  interrupt->async_wait([interrupt](vantrel::async::error_code ec, int) {
    if (ec) return;
    kLog.warn("Interrupted again: exiting at once, without finishing the shutdown");
    vantrel::log::flush_all();
    std::_Exit(130);
  });
}

// Why a client the host turns away (or removes) leaves; the viewer shows it.
constexpr const char* kRefusedReason = "The host did not let you into this session.";
constexpr const char* kRemovedReason = "The host removed you from this session.";

class SessionLoop final : public SessionHooks {
 public:
  SessionLoop(Session& session, const SessionLoopOptions& options)
      : s_(session), options_(options), current_session_(session.session_id) {}

  awaitable<vantrel::Status> run() {
    auto executor = co_await asio::this_coro::executor;
    executor_ = executor;
    outbox_ = SignalingOutbox::create(executor, s_.signaling);
    negotiator_ = Negotiator::create({executor, s_.manager, outbox_, &forwarders_, &limiter_, s_.input_window_id});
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

    // The platform reports changes of the windows from a thread of its own; one waiting report
    // stands for any number of them.
    auto window_changes = std::make_shared<vantrel::async::Channel<bool>>(executor, 1);
    s_.windows->watch_changes([window_changes] { window_changes->try_send(vantrel::async::error_code{}, true); });

    std::optional<std::optional<network::SignalingEvent>> pending_event;
    std::optional<SessionCommands::Pending> pending_command;
    bool pending_interrupt = static_cast<bool>(install_error);
    bool pending_window_change = false;
    std::mt19937 random(std::random_device{}());
    enum class Source { Recovery, Window, Event, Interrupt, Command };
    std::array<Source, 5> order = {Source::Recovery, Source::Window, Source::Event, Source::Interrupt,
                                   Source::Command};

    for (;;) {
      std::shuffle(order.begin(), order.end(), random);
      std::optional<Source> ready;
      for (Source source : order) {
        const bool is_ready = (source == Source::Recovery && recovery.ready()) ||
                              (source == Source::Window && (window.ready() || pending_window_change)) ||
                              (source == Source::Event && pending_event.has_value()) ||
                              (source == Source::Interrupt && pending_interrupt) ||
                              (source == Source::Command && pending_command.has_value());
        if (is_ready) {
          ready = source;
          break;
        }
      }

      if (!ready) {
        auto [completion_order, recovery_ec, window_ec, event_ec, event, interrupt_ec, signal_number, change_ec,
              change, command_ec, command] =
            co_await asio::experimental::make_parallel_group(
                recovery.armed_timer().async_wait(asio::deferred),
                window.armed_timer().async_wait(asio::deferred),
                events->async_receive(asio::deferred),
                interrupt->async_wait(asio::deferred),
                window_changes->async_receive(asio::deferred),
                s_.commands->ready().async_receive(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)completion_order, (void)recovery_ec, (void)window_ec, (void)signal_number, (void)change;
        if (!event_ec) pending_event = std::move(event);
        if (!interrupt_ec) pending_interrupt = true;
        if (!change_ec) pending_window_change = true;
        if (!command_ec) pending_command = std::move(command);
        continue;
      }

      switch (*ready) {
        case Source::Recovery:
          recovery.consume();
          co_await ice_restart_sweep();
          break;
        case Source::Window:
          if (window.ready()) window.consume();
          pending_window_change = false;
          if (co_await refresh_windows(s_, *outbox_)) negotiator_->tracks_changed();
          negotiator_->set_input_window(s_.input_window_id);
          break;
        case Source::Command: {
          auto command = std::move(*pending_command);
          pending_command.reset();
          co_await SessionCommands::carry_out(std::move(command), *this);
          changed();
          break;
        }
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

  RelayContext relay_context() {
    return RelayContext{*s_.manager,     *outbox_,   limiter_,           s_.injector, s_.permissions,
                        s_.window_table, s_.windows, s_.input_window_id, s_.controls, *negotiator_};
  }

  // The session's result when it must shut down; nothing while it goes on.
  awaitable<std::optional<vantrel::Status>> handle_event(network::SignalingEvent event) {
    if (auto* joined = std::get_if<ev::PeerJoined>(&event)) {
      co_await client_joined(joined->peer_id);
    } else if (auto* left = std::get_if<ev::PeerLeft>(&event)) {
      // A client the host removed is gone already.
      if (!kicked_.erase(left->peer_id)) co_await client_gone(left->peer_id);
    } else if (auto* relay = std::get_if<ev::Relay>(&event)) {
      RelayContext context = relay_context();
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
        if (s_.control_feed) s_.control_feed->session_changed(current_session_);
        kicked_.clear();
        auto previous = co_await s_.manager->peer_ids();
        if (!previous.empty()) kLog.info("Removing {} client(s) of the previous session", previous.size());
        for (const auto& id : previous) co_await client_gone(id);
        // And those still waiting to be let in.
        const auto waiting = s_.controls->clients();
        for (const auto& [id, client] : waiting) co_await client_gone(id);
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
    s_.controls->forget(id);
    changed();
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
    // A client that joins while sharing is paused is told so (the defaults need no message).
    if (s_.controls->paused()) send_state(id);
    changed();
  }

  awaitable<void> shutdown() {
    s_.windows->watch_changes(nullptr);
    s_.commands->close();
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

  void changed() {
    if (s_.control_feed) s_.control_feed->changed();
  }

  // Tells the client what its viewer should show of the host's decisions.
  void send_state(ClientId id) {
    outbox_->post(id, s_.controls->state_payload(id), [](const vantrel::Status& sent) {
      if (!sent) kLog.warn("Failed to send the host's state: {}", sent.error().message());
    });
  }

  // A joining client is let in at once, or waits while the host asks first.
  awaitable<void> client_joined(ClientId id) {
    if (s_.controls->joined(id)) {
      co_await peer_joined(id);
      co_return;
    }
    kLog.info("Remote client connected: {} (waiting to be let in)", id);
    outbox_->open(id);
    send_state(id);
    changed();
  }

  // Asks the server to end the client's membership; the client hears `reason`.
  void send_kick(ClientId id, const char* reason) {
    kicked_.insert(id);
    vantrel::async::spawn(executor_,
                          [signaling = s_.signaling, id, reason = std::string(reason)]() -> awaitable<void> {
                            std::optional<std::string> text = reason;
                            auto sent = co_await signaling->kick_client(id, std::move(text));
                            if (!sent) kLog.warn("Failed to remove client {}: {}", id, sent.error().message());
                          });
  }

  // --- what the control page asks for (SessionHooks) ---

  awaitable<vantrel::Status> kick(ClientId id) override {
    if (!s_.controls->known(id)) co_return vantrel::Error("No such client in the session");
    kLog.info("Control page: removing client {}", id);
    send_kick(id, kRemovedReason);
    co_await client_gone(id);
    co_return vantrel::Status{};
  }

  awaitable<vantrel::Status> admit(ClientId id, bool accept) override {
    if (!s_.controls->waiting(id)) co_return vantrel::Error("That client is not waiting to be let in");
    if (!accept) {
      kLog.info("Control page: turning client {} away", id);
      send_kick(id, kRefusedReason);
      co_await client_gone(id);
      co_return vantrel::Status{};
    }
    kLog.info("Control page: letting client {} in", id);
    s_.controls->admit(id);
    co_await peer_joined(id);
    // After the offer, which would supersede it in the client's lane: the wait is over.
    if (!s_.controls->paused()) send_state(id);
    co_return vantrel::Status{};
  }

  awaitable<vantrel::Status> set_paused(bool paused) override {
    if (s_.controls->paused() == paused) co_return vantrel::Status{};
    kLog.info("Control page: sharing {}", paused ? "paused: nothing is captured or sent" : "resumed");
    s_.controls->set_paused(paused);
    s_.manager->set_paused(paused);
    for (const auto& [id, client] : s_.controls->clients()) {
      if (client.admitted) send_state(id);
    }
    co_return vantrel::Status{};
  }

  awaitable<vantrel::Status> set_input_allowed(ClientId id, bool allowed) override {
    if (!s_.controls->set_input_allowed(id, allowed)) co_return vantrel::Error("No such client in the session");
    kLog.info("Control page: client {} {}", id, allowed ? "may control the shared window again" : "is now view only");
    if (!allowed) {
      // Whatever the client holds down is let go with its control.
      auto guard = co_await s_.injector->mutex.lock();
      s_.injector->injector.release_held_input();
    }
    send_state(id);
    co_return vantrel::Status{};
  }

  awaitable<vantrel::Status> set_app_level(std::string app, PermissionLevel level) override {
    kLog.info("Control page: windows of {} are now {}", app,
              level == PermissionLevel::Interact ? "allowed (watch and control)"
              : level == PermissionLevel::Hidden ? "blocked"
                                                 : "observed (watch only)");
    s_.permissions->set_app_level(app, level);
    // The clients' window list, the capture list and input follow at once.
    std::vector<WindowInfo> windows;
    {
      auto guard = co_await s_.window_table->lock.read();
      for (const auto& id : s_.last_window_ids) {
        if (auto it = s_.window_table->windows.find(id); it != s_.window_table->windows.end()) {
          windows.push_back(it->second);
        }
      }
    }
    outbox_->post_window_list(permissions::filter_windows_by_permission(windows, *s_.permissions),
                              [](const vantrel::Status& sent) {
                                if (!sent) kLog.warn("Failed to send window list update: {}", sent.error().message());
                              });
    bool capture_changed = false;
    for (const auto& window : windows) {
      const bool hidden = s_.permissions->get_app_permission(window.app_name) == PermissionLevel::Hidden;
      if (hidden) {
        const bool removed = co_await s_.manager->remove_capture_window(window.window_id);
        if (!removed) continue;
        kLog.info("Stopped capturing window {} ({}): its application is blocked", window.window_id, window.app_name);
        blocked_captures_.insert(window.window_id);
        capture_changed = true;
      } else if (blocked_captures_.erase(window.window_id) != 0) {
        const bool added = co_await s_.manager->add_capture_window(window.window_id);
        if (!added) continue;
        kLog.info("Capturing window {} ({}) again", window.window_id, window.app_name);
        capture_changed = true;
      }
    }
    if (capture_changed) negotiator_->tracks_changed();
    co_return vantrel::Status{};
  }

  Session& s_;
  SessionLoopOptions options_;
  vantrel_shared::types::SessionId current_session_;  // the session the server has now
  CandidateForwarders forwarders_;
  std::shared_ptr<SignalingOutbox> outbox_;
  vantrel::async::Executor executor_;
  std::set<ClientId> kicked_;                   // removed by the host, their departure still to come
  std::set<std::uint64_t> blocked_captures_;    // captured until their application was blocked
  RequestLimiter limiter_{std::make_shared<vantrel::async::RealClock>()};
  std::shared_ptr<Negotiator> negotiator_;  // after forwarders_ and limiter_: its tasks use them
};

}  // namespace

awaitable<vantrel::Status> run_session_loop(Session& session, SessionLoopOptions options) {
  SessionLoop loop(session, options);
  co_return co_await loop.run();
}

}  // namespace vantrel_host
