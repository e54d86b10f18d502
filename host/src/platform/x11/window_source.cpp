#include <poll.h>
#include <xcb/res.h>

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/x11/atoms.hpp"
#include "platform/x11/damage_tracker.hpp"
#include "platform/x11/window_capture.hpp"
#include "platform/x11/window_list.hpp"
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

}  // namespace

struct X11WindowSource::Session {
  std::unique_ptr<XcbConnection> connection;
  Atoms atoms;
  bool has_resource_extension = false;
  std::unique_ptr<WindowCapturer> capturer;  // made on the first capture
  std::unique_ptr<DamageTracker> damage;     // made on the first question about changes

  Display display() const { return {*connection, atoms, has_resource_extension}; }
};

X11WindowSource::X11WindowSource(std::string display) : display_(std::move(display)) {}

X11WindowSource::~X11WindowSource() = default;

Result<X11WindowSource::Session*> X11WindowSource::session() {
  if (session_ && session_->connection->broken()) {
    kLog.warn("{}; connecting again", session_->connection->lost().message());
    session_.reset();
  }
  if (session_) return session_.get();

  auto connection = XcbConnection::open(display_);
  if (!connection) return connection.error();
  auto session = std::make_unique<Session>();
  session->connection = std::move(connection).value();
  auto atoms = Atoms::intern(*session->connection);
  if (!atoms) return atoms.error();
  session->atoms = std::move(atoms).value();
  session->has_resource_extension = has_extension(*session->connection, &xcb_res_id);
  session->connection->set_event_handler([raw = session.get()](const xcb_generic_event_t& event) {
    if (raw->damage) raw->damage->on_event(event);
  });
  if (session->connection->broken()) return session->connection->lost();
  kLog.debug("Connected to X display {}", vantrel::log::debug_quoted(session->connection->display()));
  session_ = std::move(session);
  return session_.get();
}

Result<std::vector<WindowInfo>> X11WindowSource::enumerate_windows() {
  std::lock_guard lock(mutex_);
  auto s = session();
  if (!s) return s.error().context(kWindowListFailed);
  auto windows = list_windows((*s)->display());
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
  if (window_id == 0 || window_id > 0xffffffffu) {
    return Error(fmt::format("Window {} does not exist", window_id)).context(kCaptureFailed);
  }
  auto s = session();
  if (!s) return s.error().context(kCaptureFailed);
  if (!(*s)->capturer) (*s)->capturer = std::make_unique<WindowCapturer>(*(*s)->connection);
  auto captured = (*s)->capturer->capture(static_cast<std::uint32_t>(window_id), image);
  if (!captured) return captured.error().context(kCaptureFailed);
  if ((*s)->capturer->redirected_in_last_capture()) {
    // The window was cleared and is being painted again by its application: an image read now
    // may be blank. Read it again once that paint is over.
    wait_for_repaint(**s, static_cast<std::uint32_t>(window_id));
    captured = (*s)->capturer->capture(static_cast<std::uint32_t>(window_id), image);
    if (!captured) return captured.error().context(kCaptureFailed);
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
  if (window_id == 0 || window_id > 0xffffffffu) return true;
  auto s = session();
  if (!s) return s.error();
  if (!(*s)->damage) (*s)->damage = std::make_unique<DamageTracker>(*(*s)->connection);
  return (*s)->damage->changed(static_cast<std::uint32_t>(window_id));
}

bool X11WindowSource::wait_for_change(const std::vector<std::uint64_t>& window_ids,
                                      std::chrono::milliseconds timeout) {
  std::vector<xcb_window_t> windows;
  for (const std::uint64_t id : window_ids) {
    if (id != 0 && id <= 0xffffffffu) windows.push_back(static_cast<xcb_window_t>(id));
  }
  int descriptor = -1;
  {
    std::lock_guard lock(mutex_);
    auto s = session();
    if (!s) return true;
    if (!(*s)->damage) (*s)->damage = std::make_unique<DamageTracker>(*(*s)->connection);
    if ((*s)->damage->any_changed(windows)) return true;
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
  return window_position((*s)->display(), window_id);
}

std::string X11WindowSource::capture_method() {
  std::lock_guard lock(mutex_);
  return session_ && session_->capturer ? session_->capturer->method() : std::string();
}

}  // namespace vantrel_host::platform::x11
