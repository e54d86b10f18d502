// How close a picture a client decoded is to a window as it is on the screen now.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "x11_desktop.hpp"

namespace vantrel_test {

// PSNR (dB, over RGB) of the picture file `picture` against the window `window_id` on `desktop`
// as it is now; nothing when either picture cannot be had or their sizes differ.
std::optional<double> psnr_against_window(const X11Desktop& desktop, std::uint64_t window_id,
                                          const std::filesystem::path& picture);

}  // namespace vantrel_test
