// Taking one window's image. The system offers two ways: ScreenCaptureKit from macOS 14 on (in
// the Objective-C++ file beside this one) and, before it, CGWindowListCreateImage, which the
// macOS 15 SDK no longer declares and which is therefore reached through a pointer looked up at
// run time.
#pragma once

#include <memory>

#include "platform/macos/cf_dictionary.hpp"
#include "platform/macos/cf_ref.hpp"
#include "platform/platform.hpp"

namespace vantrel_host::platform::macos {

class WindowImager {
 public:
  virtual ~WindowImager() = default;
  // The window's own pixels, also where other windows cover it, at the display's pixel density.
  // `bounds` is its current frame in points. A null image or an error means the capture was
  // refused (Screen Recording not granted is the usual cause) or failed.
  virtual Result<CfRef<CGImageRef>> window_image(CGWindowID window, const WindowBounds& bounds) = 0;
};

// CGWindowListCreateImage's signature.
using CreateWindowImage = CGImageRef (*)(CGRect, CGWindowListOption, CGWindowID, CGWindowImageOption);

// Takes images with `create_image`: the window alone (null screen bounds, the including-window
// option), without its frame shadow.
std::shared_ptr<WindowImager> make_window_list_imager(CreateWindowImage create_image);

#if defined(__APPLE__)
// ScreenCaptureKit on macOS 14 and later, the window-list image before.
std::shared_ptr<WindowImager> make_system_window_imager();
#endif

}  // namespace vantrel_host::platform::macos
