// User-facing texts shared by more than one mode.
#pragma once

namespace vantrel_host {

inline constexpr const char* kScreenRecordingRequired =
    "Screen recording permission required. Please enable in System Preferences > Security & "
    "Privacy > Privacy > Screen Recording, then restart the application.";

}  // namespace vantrel_host
