#include <poll.h>
#include <xcb/res.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/x11/atoms.hpp"
#include "platform/x11/damage_tracker.hpp"
#include "platform/x11/window_capture.hpp"
#include "platform/x11/window_list.hpp"
#include "platform/x11/window_tracker.hpp"
#include "platform/x11/x11_backend.hpp"
#include "platform/x11/xcb_connection.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host::platform::x11 {
namespace {

const vantrel::log::Logger kLog{"vantrel_host::platform::x11"};

constexpr const char* kWindowListFailed = "Failed to get window list";
constexpr const char* kCaptureFailed = "Failed to capture window (permission denied?)";

// Waiting for an application to paint a window again: how often to look, how long its drawing
// must have stopped, and how long to wait at most.
constexpr std::chrono::milliseconds kRepaintPoll{5};
constexpr std::chrono::milliseconds kRepaintQuiet{40};
constexpr std::chrono::milliseconds kRepaintLimit{500};

// The change watcher: how long it waits for the connection before looking again, how long it
// collects the events of one change (a new window brings several) before reporting it, and how
// long it waits between attempts while no display can be reached.
constexpr int kWatchPollMs = 250;
constexpr std::chrono::milliseconds kChangeSettle{30};
constexpr std::chrono::seconds kWatchRetry{2};

Error gone(std::uint64_t window_id) { return Error(fmt::format("Window {} is gone", window_id)); }

}  // namespace

struct X11WindowSource::Session {
  explicit Session(WindowIdentities& ids) : identities(ids), tracker(ids) {}

  WindowIdentities& identities;
  std::unique_ptr<XcbConnection> connection;
  Atoms atoms;
  bool has_resource_extension = false;
  WindowTracker tracker;
  std::unique_ptr<WindowCapturer> capturer;  // made on the first capture
  std::unique_ptr<DamageTracker> damage;     // made on the first question about changes

  Display display() const { return {*connection, atoms, has_resource_extension}; }
};

X11WindowSource::X11WindowSource(std::string display) : display_(std::move(display)) {}

X11WindowSource::~X11WindowSource() {
  {
    std::lock_guard lock(watcher_mutex_);
    stopping_ = true;
  }
  watcher_wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

Result<X11WindowSource::Session*> X11WindowSource::session() {
  if (session_ && session_->connection->broken()) {
    kLog.warn("{}; connecting again", session_->connection->lost().message());
    session_.reset();
  }
  if (session_) return session_.get();

  auto connection = XcbConnection::open(display_);
  if (!connection) return connection.error();
  auto session = std::make_unique<Session>(identities_);
  session->connection = std::move(connection).value();
  auto atoms = Atoms::intern(*session->connection);
  if (!atoms) return atoms.error();
  session->atoms = std::move(atoms).value();
  session->has_resource_extension = has_extension(*session->connection, &xcb_res_id);
  session->connection->set_event_handler([raw = session.get()](const xcb_generic_event_t& event) {
    raw->tracker.on_event(event);
    if (raw->damage) raw->damage->on_event(event);
  });
  session->tracker.attach(*session->connection, session->atoms);
  if (session->connection->broken()) return session->connection->lost();
  kLog.debug("Connected to X display {}", vantrel::log::debug_quoted(session->connection->display()));
  session_ = std::move(session);
  ++sessions_opened_;
  return session_.get();
}

bool X11WindowSource::dispatch_changes(Session& session) {
  session.connection->dispatch_events();
  return session.tracker.take_changes();
}

Result<std::vector<WindowInfo>> X11WindowSource::enumerate_windows() {
  std::lock_guard lock(mutex_);
  auto s = session();
  if (!s) return s.error().context(kWindowListFailed);
  auto windows = list_windows((*s)->display(), (*s)->tracker, identities_);
  if (!windows) return windows.error().context(kWindowListFailed);
  return windows;
}

Result<CapturedImage> X11WindowSource::capture_window(std::uint64_t window_id) {
  CapturedImage image;
  if (auto captured = capture_window_into(window_id, image); !captured) return captured.error();
  return image;
}

Status X11WindowSource::capture_window_into(std::uint64_t window_id, CapturedImage& image) {
  std::lock_guard lock(mutex_);
  if (!well_formed_window_id(window_id)) {
    return Error(fmt::format("Window {} does not exist", window_id)).context(kCaptureFailed);
  }
  auto s = session();
  if (!s) return s.error().context(kCaptureFailed);
  Session& session = **s;
  const auto window = static_cast<std::uint32_t>(window_number(window_id));
  dispatch_changes(session);
  if (!identities_.current(window_id)) return gone(window_id).context(kCaptureFailed);
  if (!session.capturer) session.capturer = std::make_unique<WindowCapturer>(*session.connection);
  auto captured = session.capturer->capture(window, image);
  if (!captured) return captured.error().context(kCaptureFailed);
  if (session.capturer->redirected_in_last_capture()) {
    // The window was cleared and is being painted again by its application: an image read now
    // may be blank. Read it again once that paint is over.
    wait_for_repaint(session, window);
    captured = session.capturer->capture(window, image);
    if (!captured) return captured.error().context(kCaptureFailed);
  }
  // Every event that came before the image has arrived with it: a window destroyed (or changed)
  // before it was read is retired now, and its number may have named another window's pixels.
  dispatch_changes(session);
  if (!identities_.current(window_id)) {
    image.width = 0;
    image.height = 0;
    return gone(window_id).context(kCaptureFailed);
  }
  return {};
}

void X11WindowSource::wait_for_repaint(Session& session, std::uint32_t window) {
  if (!session.damage) session.damage = std::make_unique<DamageTracker>(*session.connection);
  DamageTracker& damage = *session.damage;
  if (!damage.available()) {
    std::this_thread::sleep_for(kRepaintQuiet);
    return;
  }
  // Watches the window if nobody asked about it yet, and takes what was reported before.
  damage.changed(window);
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> last_drawing;
  for (;;) {
    std::this_thread::sleep_for(kRepaintPoll);
    const auto now = std::chrono::steady_clock::now();
    if (damage.changed(window)) last_drawing = now;
    if (last_drawing && now - *last_drawing >= kRepaintQuiet) return;
    if (now - start >= kRepaintLimit || session.connection->broken()) return;
  }
}

Result<bool> X11WindowSource::window_changed(std::uint64_t window_id) {
  std::lock_guard lock(mutex_);
  if (!well_formed_window_id(window_id)) return true;
  auto s = session();
  if (!s) return s.error();
  if (!(*s)->damage) (*s)->damage = std::make_unique<DamageTracker>(*(*s)->connection);
  return (*s)->damage->changed(window_number(window_id));
}

Result<bool> X11WindowSource::is_current(std::uint64_t window_id) {
  std::lock_guard lock(mutex_);
  if (!well_formed_window_id(window_id)) return false;
  auto s = session();
  if (!s) return s.error();
  // A round trip brings every event the server produced before it.
  const auto sync = xcb_get_input_focus((*s)->connection->get());
  if (auto synced = (*s)->connection->wait<xcb_get_input_focus_reply_t>(sync.sequence); !synced) {
    return synced.error();
  }
  dispatch_changes(**s);
  return identities_.current(window_id);
}

void X11WindowSource::watch_changes(std::function<void()> notify) {
  std::lock_guard lock(watcher_mutex_);
  notify_ = std::move(notify);
  if (notify_ && !watcher_.joinable()) {
    watching_ = true;
    watcher_ = std::thread([this] { watch_loop(); });
  }
}

void X11WindowSource::watch_loop() {
  const auto stopped = [this](std::chrono::milliseconds wait) {
    std::unique_lock lock(watcher_mutex_);
    return watcher_wake_.wait_for(lock, wait, [this] { return stopping_; });
  };
  for (;;) {
    if (stopped(std::chrono::milliseconds(0))) return;
    int fd = -1;
    std::uint64_t opened = 0;
    {
      std::lock_guard lock(mutex_);
      if (auto s = session()) {
        fd = xcb_get_file_descriptor((*s)->connection->get());
        opened = sessions_opened_;
      }
    }
    if (fd < 0) {
      if (stopped(kWatchRetry)) return;
      continue;
    }
    // Readable data may be read by a capture before this thread gets the lock; whatever it
    // queued is handled below in any case, at the latest after the poll's timeout.
    pollfd readable{fd, POLLIN, 0};
    ::poll(&readable, 1, kWatchPollMs);
    bool changed = false;
    {
      std::lock_guard lock(mutex_);
      if (!session_ || sessions_opened_ != opened) {
        changed = session_ != nullptr;  // a new connection: everything was retired
      } else {
        changed = dispatch_changes(*session_);
      }
    }
    events_dispatched_.notify_all();
    if (!changed) continue;
    // One change brings several events (created, mapped, named): report them together.
    if (stopped(kChangeSettle)) return;
    {
      std::lock_guard lock(mutex_);
      if (session_) dispatch_changes(*session_);
    }
    std::function<void()> notify;
    {
      std::lock_guard lock(watcher_mutex_);
      notify = notify_;
    }
    if (notify) notify();
  }
}

bool X11WindowSource::wait_for_change(const std::vector<std::uint64_t>& window_ids,
                                      std::chrono::milliseconds timeout) {
  std::vector<xcb_window_t> windows;
  for (const std::uint64_t id : window_ids) {
    if (id != 0 && id <= 0xffffffffu) windows.push_back(static_cast<xcb_window_t>(id));
  }
  int descriptor = -1;
  {
    std::unique_lock lock(mutex_);
    auto s = session();
    if (!s) return true;
    if (!(*s)->damage) (*s)->damage = std::make_unique<DamageTracker>(*(*s)->connection);
    if ((*s)->damage->any_changed(windows)) return true;
    if (watching_) {
      // The watcher reads the connection whenever it becomes readable: two threads polling one
      // socket would race for its data, so this one waits for the watcher's word. Events that
      // another call queued without the socket waking the watcher are looked at once per
      // watcher period.
      const auto limit = std::min(timeout, std::chrono::milliseconds(kWatchPollMs));
      const Session* waited_on = *s;
      events_dispatched_.wait_for(lock, limit, [&] {
        return session_.get() != waited_on || !session_->damage || session_->damage->any_changed(windows);
      });
      return session_.get() != waited_on || !session_->damage || session_->damage->any_changed(windows);
    }
    descriptor = xcb_get_file_descriptor((*s)->connection->get());
  }
  // Without the lock, so that captures and window lists go on meanwhile. An event that another
  // call reads off the socket in the meantime is found when the time runs out.
  pollfd waiting{descriptor, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) == 0) return false;
  std::lock_guard lock(mutex_);
  auto s = session();
  if (!s || !(*s)->damage) return true;
  return (*s)->damage->any_changed(windows);
}

Result<WindowPosition> X11WindowSource::get_window_position(std::uint64_t window_id) {
  std::lock_guard lock(mutex_);
  auto s = session();
  if (!s) return s.error().context(kWindowListFailed);
  return window_position((*s)->display(), identities_, window_id);
}

std::string X11WindowSource::capture_method() {
  std::lock_guard lock(mutex_);
  return session_ && session_->capturer ? session_->capturer->method() : std::string();
}

}  // namespace vantrel_host::platform::x11
