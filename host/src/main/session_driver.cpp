#include "main/session_driver.hpp"

#include <algorithm>

#include "main/control_page.hpp"
#include "main/messages.hpp"
#include "main/session_loop.hpp"
#include "platform/privacy.hpp"
#include "vantrel/core/log.hpp"
#include "vantrel/core/task_clock.hpp"

namespace vantrel_host {
namespace {

namespace ev = network::signaling_event;
using vantrel::Error;
using vantrel::Result;
using vantrel::Status;
using vantrel::async::awaitable;
using vantrel_shared::ice::IceConfig;
using vantrel_shared::types::PermissionLevel;

const vantrel::log::Logger kLog{"vantrel_host"};

IceConfig build_ice_config(const StreamingOptions& options) {
  // TURN settings from the options replace the environment's only when URL, user name and
  // credential are all given.
  IceConfig ice = IceConfig::from_env();
  if (options.turn_url && options.turn_username && options.turn_credential) {
    ice = std::move(ice).with_turn(*options.turn_url, *options.turn_username, *options.turn_credential);
    kLog.info("Using TURN server: {}", *options.turn_url);
  }
  // Relay servers may come from the environment alone, so this reports the combined result.
  if (ice.has_relay()) {
    kLog.info("TURN server configured for NAT traversal");
  } else {
    kLog.info("No TURN server configured (may have issues with symmetric NAT)");
  }
  return ice;
}

// Waits for the registration. A Reconnected event counts too: when the first connection attempt
// fails (the server is not up yet), every later registration arrives as Reconnected.
awaitable<Result<vantrel_shared::types::SessionId>> wait_for_registration(network::SignalingClient& signaling) {
  for (;;) {
    // No event means the signaling channel has ended.
    auto event = co_await signaling.next_event();
    if (!event) co_return Error("Signaling channel closed");
    if (auto* registered = std::get_if<ev::Registered>(&*event)) co_return registered->session_id;
    if (auto* reconnected = std::get_if<ev::Reconnected>(&*event)) co_return reconnected->session_id;
    if (auto* disconnected = std::get_if<ev::Disconnected>(&*event)) {
      // A refusal from the server carries its reason into the error.
      if (disconnected->refusal) co_return Error("Registration failed: " + *disconnected->refusal);
      co_return Error("Disconnected during registration");
    }
    // Other server errors (an overloaded or restarting server) do not end the wait: the client
    // keeps trying, and ends with Disconnected if the server refuses this host for good.
    if (auto* error = std::get_if<ev::Error>(&*event)) kLog.error("Signaling error: {}", error->message);
  }
}

// Input goes through the platform's injector; where it cannot be opened, every event fails
// with the reason.
class UnavailableInput final : public platform::InputBackend {
 public:
  explicit UnavailableInput(Error reason) : reason_(std::move(reason)) {}
  // Every action returns the error recorded when opening input failed, so remote input is refused
  // per event with the actual reason.
  Status pointer_motion(platform::PointerMotion, double, double) override { return reason_; }
  Status pointer_button(platform::MouseButton, bool, double, double) override { return reason_; }
  Status scroll(double, double, std::int32_t) override { return reason_; }
  Status key(std::uint16_t, bool, std::uint64_t) override { return reason_; }
  Result<platform::InputTarget> pointer_target(std::uint64_t, double, double) override { return reason_; }
  Result<platform::InputTarget> keyboard_target(std::uint64_t) override { return reason_; }
  Status activate(std::uint64_t) override { return reason_; }
  // Releases succeed because nothing was ever pressed, so cleanup paths report no errors.
  Status release_button(platform::MouseButton) override { return {}; }
  Status release_keys() override { return {}; }
  void release_all() override {}

 private:
  Error reason_;
};

}  // namespace

awaitable<Status> run_streaming_mode(StreamingOptions options, platform::Platform& platform) {
  kLog.info("Vantrel Host Agent starting in streaming mode...");

  const auto summary = platform.privacy->check();
  platform::log_status(summary);
  // request_all_permissions is only asked when screen recording is not already granted, and only a
  // Denied answer stops the session.
  if (summary.screen_recording != platform::PermissionStatus::Granted &&
      platform::request_all_permissions(*platform.privacy) == platform::PermissionStatus::Denied) {
    co_return Error(kScreenRecordingRequired);
  }
  // A platform without the permission (Unavailable) does not gate input: only a denial stops it.
  if (summary.accessibility == platform::PermissionStatus::Denied) {
    kLog.warn("Accessibility permission not granted - remote input control will be disabled");
    kLog.warn("To enable, go to System Preferences > Security & Privacy > Privacy > Accessibility");
  }

  kLog.info("Connecting to signaling server: {}", options.server);
  if (options.password) kLog.info("Session will be password-protected");

  IceConfig ice_config = build_ice_config(options);

  auto executor = co_await boost::asio::this_coro::executor;
  auto connected = network::SignalingClient::connect(executor, options.server, options.password);
  // A failed connection ends the session before any registration wait.
  if (!connected) co_return connected.error();
  Session session;
  session.signaling = std::shared_ptr<network::SignalingClient>(std::move(*connected));
  session.windows = platform.windows;

  auto session_id = co_await wait_for_registration(*session.signaling);
  if (!session_id) co_return session_id.error();
  session.session_id = *session_id;
  kLog.info("Session created: {}", session.session_id);

  session.permissions = permissions::PermissionManager::from_config(options.permissions);
  session.permissions->log_rules();

  auto windows = platform.windows->enumerate_windows();
  if (!windows) co_return windows.error();
  session.startup_windows = std::move(*windows);
  kLog.info("Found {} windows", session.startup_windows.size());

  std::vector<WindowInfo> allowed;
  for (const auto& w : session.startup_windows) {
    // Only Hidden excludes a window from being chosen; any other level makes it a candidate.
    if (session.permissions->get_app_permission(w.app_name) != PermissionLevel::Hidden) allowed.push_back(w);
  }
  kLog.info("Allowed windows ({} of {}):", allowed.size(), session.startup_windows.size());
  for (const auto& w : allowed) kLog.info("  - {} ({})", w.title, w.app_name);
  if (allowed.empty()) {
    kLog.warn("No windows match the permission rules! Check your configuration.");
    kLog.warn("Add apps to 'allow_interact' or 'allow_observe' in vantrel-host.toml");
    co_return Error("No allowed windows available to stream. Check permission config.");
  }
  // The first allowed window, in enumeration order, becomes both the streamed window and the input
  // window.
  session.selected_window = allowed.front();
  session.input_window_id = session.selected_window.window_id;
  kLog.info("Selected window for streaming: {} ({}x{})", session.selected_window.title,
            session.selected_window.width, session.selected_window.height);

  auto announced = permissions::filter_windows_by_permission(session.startup_windows, *session.permissions);
  kLog.info("Sharing {} of {} windows with remotes", announced.size(), session.startup_windows.size());
  // The list must go out after registration, since it belongs to the session id just received.
  if (auto sent = co_await session.signaling->send_window_list(std::move(announced)); !sent) co_return sent;

  auto peer_factory = network::PeerConnectionFactory::create();
  if (!peer_factory) co_return peer_factory.error();
  // The factory is copied here because peer_factory is moved into the manager below while the SFU
  // fanout still needs it.
  const std::shared_ptr<network::PeerConnectionFactory> factory = *peer_factory;
  // A copy is kept before ice_config is moved into the streaming config, for the SFU fanout.
  const auto sfu_ice_config = ice_config;
  streaming::StreamingConfig config;
  config.window_ids = {session.selected_window.window_id};
  config.ice_config = std::move(ice_config);
  config.target_fps = options.target_fps;
  config.jpeg_quality = options.jpeg_quality;
  config.adaptive_quality = options.adaptive_quality;
  config.enable_audio = true;
  // The quality range is fixed at 30 to 90 rather than taken from the options.
  config.min_quality = 30;
  config.max_quality = 90;
  config.media_enabled = options.media_enabled;
  config.max_media_clients = options.max_media_clients;
  config.media = options.media;
  session.manager = streaming::StreamingManager::create(
      std::move(config),
      streaming::StreamingDependencies{executor, std::move(*peer_factory), platform.windows, platform.open_audio,
                                       std::make_shared<vantrel::async::RealClock>()});

  std::unique_ptr<platform::InputBackend> backend;
  if (auto opened = platform.open_input(); opened) {
    backend = std::move(*opened);
  } else {
    kLog.warn("Remote input is unavailable: {}", opened.error().message());
    backend = std::make_unique<UnavailableInput>(opened.error());
  }
  // The injector follows the input window: where it is now, and whether it is still there.
  session.injector = std::make_shared<SharedInjector>(input::InputInjector(std::move(backend), platform.windows));
  {
    auto guard = co_await session.injector->mutex.lock();
    auto position = platform.windows->get_window_position(session.selected_window.window_id);
    if (position) {
      // Input coordinates are placed relative to this origin; when the position is unknown the
      // origin is (0, 0).
      session.injector->injector.set_window_origin(position->x, position->y);
      kLog.info("Window position: ({}, {})", vantrel::log::shortest_decimal(position->x),
                vantrel::log::shortest_decimal(position->y));
    } else {
      kLog.warn("Could not get window position: {}, using (0, 0)", position.error().message());
      session.injector->injector.set_window_origin(0, 0);
    }
    session.injector->injector.set_input_window(session.selected_window.window_id);
    // Enabled only after the origin and the input window are set, so no event is injected without
    // them.
    session.injector->injector.enable();
  }

  session.window_table = std::make_shared<WindowTable>();
  // Seeded from the startup enumeration and keyed by window id, the form in which the relay
  // handlers look windows up.
  for (const auto& w : session.startup_windows) session.window_table->windows[w.window_id] = w;

  session.controls = std::make_shared<HostControls>(options.ask_before_admitting);
  session.commands = std::make_shared<SessionCommands>(executor);

  kLog.info("Session {} ready. Waiting for remote clients...", session.session_id);
  kLog.info("Share this session ID with remote clients to connect.");
  kLog.info("Input forwarding is enabled for remote control.");
  // Started only once the Session holds everything it is given.
  auto control_page = start_control_page(executor, options, session);

  // The startup ids are recorded in enumeration order, as last_window_ids.
  for (const auto& w : session.startup_windows) session.last_window_ids.push_back(w.window_id);
  std::shared_ptr<streaming::SfuFanout> fanout;
  if (options.sfu) {
    fanout = streaming::SfuFanout::start(executor, *options.sfu, session.manager, factory, sfu_ice_config,
                                         options.media.preferred_codec);
  }
  // Returns when the session ends; its status is returned after the cleanup below.
  auto ended = co_await run_session_loop(session);
  // The fanout stops before the control page, and both stop whatever the loop's result.
  if (fanout) co_await fanout->stop();
  if (control_page) co_await stop_control_page(*control_page);
  co_return ended;
}

}  // namespace vantrel_host
