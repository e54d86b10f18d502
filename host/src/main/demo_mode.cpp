/*
 * Checks capture permissions, lists every window in the log, captures the first one and writes it
 * as a PNG in the working directory. Only a denied permission request, a failed enumeration or a
 * failed PNG write returns an error. Finding no windows, or failing to capture, still ends with
 * success.
 */
#include "main/demo_mode.hpp"

#include "imaging/png_writer.hpp"
#include "main/messages.hpp"
#include "platform/privacy.hpp"
#include "vantrel/core/log.hpp"

namespace vantrel_host {
namespace {
const vantrel::log::Logger kLog{"vantrel_host"};
}

vantrel::Status run_demo_mode(platform::Platform& platform) {
  kLog.info("Vantrel Host Agent starting in demo mode...");
  kLog.info("Use --stream [server_url] to connect to signaling server");

  const auto summary = platform.privacy->check();
  platform::log_status(summary);
  // Permissions are requested only when screen recording is not already granted. Only a Denied
  // result stops the demo; any other result goes on to enumeration.
  if (summary.screen_recording != platform::PermissionStatus::Granted &&
      platform::request_all_permissions(*platform.privacy) == platform::PermissionStatus::Denied) {
    return vantrel::Error(kScreenRecordingRequired);
  }

  auto windows = platform.windows->enumerate_windows();
  if (!windows) return windows.error();

  kLog.info("Found {} windows:", windows->size());
  for (const auto& w : *windows) {
    kLog.info("  - [{}] {} ({}) - {}x{}", w.window_id, w.title, w.app_name, w.width, w.height);
  }
  if (windows->empty()) {
    kLog.info("No windows to capture");
    return {};
  }

  const auto& first = windows->front();
  kLog.info("Capturing window: {}", first.title);
  auto image = platform.windows->capture_window(first.window_id);
  if (!image) {
    kLog.info("Failed to capture window: {} (may require screen recording permission)",
              image.error().message());
    return {};
  }
  if (auto written = imaging::write_rgba_png(kDemoCaptureFile, image->width, image->height, image->data);
      !written) {
    return written;
  }
  kLog.info("Saved capture to {}", kDemoCaptureFile);
  return {};
}

}  // namespace vantrel_host
