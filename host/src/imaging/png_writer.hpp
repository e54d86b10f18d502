// Writing RGBA images as PNG files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "vantrel/core/result.hpp"

namespace vantrel_host::imaging {

// Writes width x height pixels of 8-bit RGBA (rows packed, top to bottom) as a PNG file,
// replacing an existing file. `rgba` must hold at least width * height * 4 bytes.
vantrel::Status write_rgba_png(const std::filesystem::path& path, std::uint32_t width,
                               std::uint32_t height, std::span<const std::uint8_t> rgba);

}  // namespace vantrel_host::imaging
