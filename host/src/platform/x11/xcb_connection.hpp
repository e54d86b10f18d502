// One XCB connection to an X display, with replies that are waited for with a deadline: no call
// through this class blocks forever on a server that stopped answering, and every X error comes
// back as an error value instead of ending the process.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "vantrel/core/result.hpp"

namespace vantrel_host::platform::x11 {

using vantrel::Error;
using vantrel::Result;
using vantrel::Status;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// A reply (or error) as XCB hands it out: malloc'ed, owned by the caller.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// "BadWindow in request 14.0", for error values.
std::string describe_x_error(const xcb_generic_error_t& error);

class XcbConnection {
 public:
  // How long one reply may take before the connection is given up as broken.
  static constexpr std::chrono::milliseconds kReplyDeadline{5000};

  // Connects to `display` (empty: the DISPLAY environment variable). The error names the
  // display, or says that DISPLAY is unset.
  static Result<std::unique_ptr<XcbConnection>> open(const std::string& display);

  ~XcbConnection();
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  const xcb_screen_t& screen() const { return *screen_; }
  xcb_window_t root() const { return screen_->root; }
  const std::string& display() const { return display_; }

  // The connection failed (socket error, protocol error, or a reply that never came): every
  // further request is pointless and the owner should open a new connection.
  bool broken() const;
  // The error that describes a broken connection, naming the display.
  Error lost() const;

  // Waits for the reply of a request. An X error (BadWindow, BadMatch ...) or a broken connection
  // gives an error value; `broken()` tells the two apart.
  template <class R>
  Result<Reply<R>> wait(unsigned int sequence) {
    auto raw = wait_raw(sequence);
    if (!raw) return raw.error();
    return Reply<R>(static_cast<R*>(*raw));
  }

  // Waits until a checked request without a reply has been processed and returns its error.
  Status check(xcb_void_cookie_t cookie);
  // The same for a checked request that is followed by a request with a reply still to be
  // collected: that reply settles it, so no extra round trip is needed.
  Status status_of(xcb_void_cookie_t cookie);

  // Sends everything queued so far.
  void flush();

  // Events that arrive on this connection (what its users asked for, and errors of requests
  // whose outcome did not matter) go to the handler, when there is one, or are dropped.
  void set_event_handler(std::function<void(const xcb_generic_event_t&)> handler) {
    event_handler_ = std::move(handler);
  }
  // Hands every event that has arrived so far to the handler.
  void dispatch_events();

 private:
  XcbConnection(xcb_connection_t* connection, const xcb_screen_t* screen, std::string display);
  Result<void*> wait_raw(unsigned int sequence);

  xcb_connection_t* connection_;
  const xcb_screen_t* screen_;
  std::string display_;
  bool timed_out_ = false;
  std::function<void(const xcb_generic_event_t&)> event_handler_;
};

// Whether the server offers the extension, from XCB's cached query.
bool has_extension(XcbConnection& connection, xcb_extension_t* extension);

}  // namespace vantrel_host::platform::x11
