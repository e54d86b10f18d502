// Demo mode: list every window and save the first one as "captured_window.png".
#pragma once

#include "platform/platform.hpp"
#include "vantrel/core/result.hpp"

namespace vantrel_host {

inline constexpr const char* kDemoCaptureFile = "captured_window.png";

vantrel::Status run_demo_mode(platform::Platform& platform);

}  // namespace vantrel_host
