// Window images through ScreenCaptureKit (macOS 14 and later): one screenshot of one window,
// independent of what covers it. Only framework calls live here; the image is converted to RGBA
// by the plain C++ code that asked for it. Built with ARC.
#import <CoreVideo/CoreVideo.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/macos/window_imager.hpp"

namespace vantrel_host::platform::macos {
namespace {

// How long one call to the capture service may take before the frame counts as failed.
const int64_t kAnswerWait = 2 * static_cast<int64_t>(NSEC_PER_SEC);

std::string describe(NSError* error) {
  if (error == nil) return "no answer";
  const char* text = error.localizedDescription.UTF8String;
  return text != nullptr ? text : "unknown error";
}

// The filter that selects `window` alone, or nil with `error` set.
API_AVAILABLE(macos(14.0))
SCContentFilter* filter_for(CGWindowID window, std::string& error) {
  __block SCShareableContent* content = nil;
  __block NSError* failure = nil;
  dispatch_semaphore_t answered = dispatch_semaphore_create(0);
  // Windows that are covered, minimised or on another space are listed too.
  [SCShareableContent getShareableContentExcludingDesktopWindows:YES
                                             onScreenWindowsOnly:NO
                                               completionHandler:^(SCShareableContent* found, NSError* problem) {
                                                 content = found;
                                                 failure = problem;
                                                 dispatch_semaphore_signal(answered);
                                               }];
  if (dispatch_semaphore_wait(answered, dispatch_time(DISPATCH_TIME_NOW, kAnswerWait)) != 0) {
    error = "The shareable windows are not available: no answer";
    return nil;
  }
  if (content == nil) {
    error = "The shareable windows are not available: " + describe(failure);
    return nil;
  }
  for (SCWindow* candidate in content.windows) {
    if (candidate.windowID == window) return [[SCContentFilter alloc] initWithDesktopIndependentWindow:candidate];
  }
  error = "Window " + std::to_string(window) + " is not shareable";
  return nil;
}

// One screenshot; the image is retained for the caller. A handler that answers after the wait
// has given up keeps nothing.
API_AVAILABLE(macos(14.0))
CGImageRef screenshot(SCContentFilter* filter, const WindowBounds& bounds, std::string& error) {
  SCStreamConfiguration* configuration = [[SCStreamConfiguration alloc] init];
  const double scale = filter.pointPixelScale;
  configuration.width = static_cast<size_t>(std::max(1.0, std::ceil(bounds.width * scale)));
  configuration.height = static_cast<size_t>(std::max(1.0, std::ceil(bounds.height * scale)));
  configuration.pixelFormat = kCVPixelFormatType_32BGRA;
  configuration.showsCursor = NO;
  configuration.ignoreShadowsSingleWindow = YES;

  struct Answer {
    std::mutex mutex;
    CGImageRef image = nullptr;
    bool abandoned = false;
  };
  auto answer = std::make_shared<Answer>();
  __block NSError* failure = nil;
  dispatch_semaphore_t answered = dispatch_semaphore_create(0);
  [SCScreenshotManager captureImageWithFilter:filter
                                configuration:configuration
                            completionHandler:^(CGImageRef image, NSError* problem) {
                              std::lock_guard lock(answer->mutex);
                              failure = problem;
                              if (image != nullptr && !answer->abandoned) answer->image = CGImageRetain(image);
                              dispatch_semaphore_signal(answered);
                            }];
  dispatch_semaphore_wait(answered, dispatch_time(DISPATCH_TIME_NOW, kAnswerWait));
  std::lock_guard lock(answer->mutex);
  answer->abandoned = true;
  CGImageRef image = std::exchange(answer->image, nullptr);
  if (image == nullptr) error = "The screenshot failed: " + describe(failure);
  return image;
}

class ScreenCaptureKitImager final : public WindowImager {
 public:
  Result<CfRef<CGImageRef>> window_image(CGWindowID window, const WindowBounds& bounds) override {
    if (@available(macOS 14.0, *)) {
      std::string error;
      SCContentFilter* filter = cached_filter(window);
      if (filter == nil) filter = filter_for(window, error);
      if (filter == nil) return Error(error);
      CGImageRef image = screenshot(filter, bounds, error);
      std::lock_guard lock(mutex_);
      if (image == nullptr) {
        [filters_ removeObjectForKey:@(window)];  // the window may be gone: look it up afresh
        return Error(error);
      }
      filters_[@(window)] = filter;
      return CfRef<CGImageRef>(image);
    }
    return Error("ScreenCaptureKit screenshots need macOS 14");
  }

 private:
  SCContentFilter* cached_filter(CGWindowID window) {
    std::lock_guard lock(mutex_);
    return filters_[@(window)];
  }

  std::mutex mutex_;
  // A filter per window captured: finding the window among the shareable content is the costly
  // part of a screenshot.
  NSMutableDictionary<NSNumber*, SCContentFilter*>* filters_ = [NSMutableDictionary dictionary];
};

}  // namespace

std::shared_ptr<WindowImager> make_system_window_imager() {
  if (@available(macOS 14.0, *)) return std::make_shared<ScreenCaptureKitImager>();
  // Before macOS 14: CGWindowListCreateImage, which newer SDKs no longer declare.
  auto create = reinterpret_cast<CreateWindowImage>(dlsym(RTLD_DEFAULT, "CGWindowListCreateImage"));
  return make_window_list_imager(create);
}

}  // namespace vantrel_host::platform::macos
