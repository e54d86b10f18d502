#include "platform/x11/xcb_connection.hpp"

#include <poll.h>
#include <xcb/xcbext.h>

#include <array>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "vantrel/core/log.hpp"

namespace vantrel_host::platform::x11 {
namespace {

constexpr std::array<std::string_view, 18> kCoreErrorNames = {
    "Success",   "BadRequest",  "BadValue",  "BadWindow", "BadPixmap", "BadAtom",
    "BadCursor", "BadFont",     "BadMatch",  "BadDrawable", "BadAccess", "BadAlloc",
    "BadColor",  "BadGC",       "BadIDChoice", "BadName",  "BadLength", "BadImplementation"};

std::string_view connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "the socket failed (no X server there, or it closed the connection)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "a request was too long for the server";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name is malformed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the display has no such screen";
    default:
      return "the connection failed";
  }
}

}  // namespace

std::string describe_x_error(const xcb_generic_error_t& error) {
  const std::string name = error.error_code < kCoreErrorNames.size()
                               ? std::string(kCoreErrorNames[error.error_code])
                               : fmt::format("X error {}", error.error_code);
  return fmt::format("{} in request {}.{}", name, error.major_code, error.minor_code);
}

Result<std::unique_ptr<XcbConnection>> XcbConnection::open(const std::string& display) {
  std::string name = display;
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0') {
      return Error("DISPLAY is not set: there is no X display to connect to");
    }
    name = env;
  }
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(name.c_str(), &screen_number);
  if (const int code = xcb_connection_has_error(connection); code != 0) {
    xcb_disconnect(connection);
    return Error(fmt::format("Cannot open X display {}: {}", vantrel::log::debug_quoted(name),
                             connection_error_text(code)));
  }
  const xcb_setup_t* setup = xcb_get_setup(connection);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(connection);
    return Error(fmt::format("X display {} has no screen {}", vantrel::log::debug_quoted(name), screen_number));
  }
  return std::unique_ptr<XcbConnection>(new XcbConnection(connection, it.data, std::move(name)));
}

XcbConnection::XcbConnection(xcb_connection_t* connection, const xcb_screen_t* screen, std::string display)
    : connection_(connection), screen_(screen), display_(std::move(display)) {}

XcbConnection::~XcbConnection() { xcb_disconnect(connection_); }

bool XcbConnection::broken() const { return timed_out_ || xcb_connection_has_error(connection_) != 0; }

Error XcbConnection::lost() const {
  if (timed_out_) {
    return Error(fmt::format("X display {} did not answer within {}", vantrel::log::debug_quoted(display_),
                             vantrel::log::human_duration(kReplyDeadline)));
  }
  return Error(fmt::format("Connection to X display {} lost: {}", vantrel::log::debug_quoted(display_),
                           connection_error_text(xcb_connection_has_error(connection_))));
}

void XcbConnection::flush() { xcb_flush(connection_); }

void XcbConnection::dispatch_events() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    if (event_handler_) event_handler_(*event);
    std::free(event);
  }
}

Result<void*> XcbConnection::wait_raw(unsigned int sequence) {
  if (broken()) return lost();
  xcb_flush(connection_);
  const auto deadline = std::chrono::steady_clock::now() + kReplyDeadline;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection_, sequence, &reply, &error) != 0) {
      if (error != nullptr) {
        Reply<xcb_generic_error_t> owned(error);
        std::free(reply);
        return Error(describe_x_error(*owned));
      }
      if (reply != nullptr) return reply;
      // A checked request without a reply that succeeded.
      return static_cast<void*>(nullptr);
    }
    if (xcb_connection_has_error(connection_) != 0) return lost();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out_ = true;
      return lost();
    }
    pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      timed_out_ = true;
      return lost();
    }
  }
}

Status XcbConnection::check(xcb_void_cookie_t cookie) {
  // A request without a reply is known to be done once a later reply arrives.
  const xcb_get_input_focus_cookie_t sync = xcb_get_input_focus(connection_);
  if (auto synced = wait<xcb_get_input_focus_reply_t>(sync.sequence); !synced) return synced.error();
  auto outcome = wait_raw(cookie.sequence);
  if (!outcome) return outcome.error();
  std::free(*outcome);
  return {};
}

Status XcbConnection::status_of(xcb_void_cookie_t cookie) {
  auto outcome = wait_raw(cookie.sequence);
  if (!outcome) return outcome.error();
  std::free(*outcome);
  return {};
}

bool has_extension(XcbConnection& connection, xcb_extension_t* extension) {
  // Asked once through a deadline-bound request first, so that XCB's own cached query, which
  // waits without a deadline, only ever runs against a server that answers.
  const std::string_view name = extension->name;
  const auto cookie = xcb_query_extension(connection.get(), static_cast<std::uint16_t>(name.size()), name.data());
  auto reply = connection.wait<xcb_query_extension_reply_t>(cookie.sequence);
  if (!reply || (*reply)->present == 0) return false;
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection.get(), extension);
  return data != nullptr && data->present != 0;
}

}  // namespace vantrel_host::platform::x11
