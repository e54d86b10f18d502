#include "platform/macos/window_imager.hpp"

namespace vantrel_host::platform::macos {
namespace {

class WindowListImager final : public WindowImager {
 public:
  explicit WindowListImager(CreateWindowImage create_image) : create_image_(create_image) {}

  Result<CfRef<CGImageRef>> window_image(CGWindowID window, const WindowBounds&) override {
    if (create_image_ == nullptr) return Error("CGWindowListCreateImage is not available on this system");
    // Null bounds: the area of the listed windows; including-window with the id: that window
    // only, whatever lies above it.
    return CfRef<CGImageRef>(create_image_(CGRectNull, kCGWindowListOptionIncludingWindow, window,
                                           kCGWindowImageBoundsIgnoreFraming));
  }

 private:
  CreateWindowImage create_image_;
};

}  // namespace

std::shared_ptr<WindowImager> make_window_list_imager(CreateWindowImage create_image) {
  return std::make_shared<WindowListImager>(create_image);
}

}  // namespace vantrel_host::platform::macos
