// Window images over one connection.
//
// With Composite, each captured window is redirected (automatically: the server keeps drawing it
// on screen) and, for every frame, its current off-screen storage is named as a pixmap, read and
// freed again. The image is thus the window's own content, also where other windows cover it
// or the screen ends, and it is never an old storage that the server replaced after a map or a
// resize. The pixmap is read through a MIT-SHM segment that is kept and reused; without MIT-SHM
// through GetImage, and without Composite from the window itself (then covered parts show what
// covers them and a window reaching past the screen cannot be read).
//
// The window's state is read again after its image, in the same batch of requests: a window
// that is destroyed or unmapped before or during a capture gives an error, never the last
// frame it showed. A steady capture is one round trip.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/platform.hpp"
#include "platform/x11/pixel_convert.hpp"
#include "platform/x11/xcb_connection.hpp"

namespace vantrel_host::platform::x11 {

class WindowCapturer {
 public:
  // Probes the extensions; `connection` must outlive the capturer.
  explicit WindowCapturer(XcbConnection& connection);
  ~WindowCapturer();
  WindowCapturer(const WindowCapturer&) = delete;
  WindowCapturer& operator=(const WindowCapturer&) = delete;

  // The window's image as tightly packed RGBA. The error says why there is none (the window
  // does not exist, is not viewable, has a pixel format this code cannot read, the connection
  // broke).
  Result<CapturedImage> capture(xcb_window_t window);
  // The same into `image`, whose buffer is reused when it has the room (nothing is allocated
  // or cleared then: every byte is written by the conversion).
  Status capture(xcb_window_t window, CapturedImage& image);

  // "Composite + MIT-SHM", "Composite + GetImage", "MIT-SHM" or "GetImage".
  std::string method() const;

  // Whether the last capture redirected its window off screen: the window was then cleared and
  // its application asked to paint it again, so the image may show it before that paint.
  bool redirected_in_last_capture() const { return redirected_now_; }

 private:
  struct Geometry {
    std::uint16_t width = 0, height = 0, border = 0;
    std::uint8_t depth = 0;
    friend bool operator==(const Geometry&, const Geometry&) = default;
  };
  struct Known {
    bool redirected = false;
    Geometry geometry;
  };
  enum class Attempt { Done, Retry };

  Result<Known*> prepare(xcb_window_t window);
  Result<Attempt> capture_once(xcb_window_t window, Known& known, CapturedImage& out);
  Status check_format(xcb_window_t window, std::uint8_t depth, xcb_visualid_t visual) const;
  bool ensure_shm_capacity(std::size_t bytes);
  void release_shm();
  void discard_events();

  XcbConnection& connection_;
  bool composite_ = false;
  bool shm_ = false;
  PixelLayout layout_ = PixelLayout::Bgrx;
  std::unordered_map<xcb_window_t, Known> known_;
  Error retry_reason_;  // why the last attempt was repeated
  bool redirected_now_ = false;

  // The reused MIT-SHM segment.
  std::uint32_t shm_segment_ = 0;
  std::uint8_t* shm_data_ = nullptr;
  std::size_t shm_size_ = 0;
};

}  // namespace vantrel_host::platform::x11
