#include "imaging/png_writer.hpp"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vantrel_host::imaging {
namespace {

struct File {
  std::FILE* handle = nullptr;
  ~File() {
    if (handle != nullptr) std::fclose(handle);
  }
};

void on_png_error(png_structp png, png_const_charp message) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  *error = message;
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

}  // namespace

vantrel::Status write_rgba_png(const std::filesystem::path& path, std::uint32_t width,
                               std::uint32_t height, std::span<const std::uint8_t> rgba) {
  const std::size_t needed = static_cast<std::size_t>(width) * height * 4;
  if (rgba.size() < needed) {
    return vantrel::Error(fmt::format("Image buffer holds {} bytes, {}x{} RGBA needs {}",
                                      rgba.size(), width, height, needed));
  }
  if (width == 0 || height == 0) return vantrel::Error("Cannot encode an empty image as PNG");

  File file{std::fopen(path.c_str(), "wb")};
  if (file.handle == nullptr) {
    return vantrel::Error(fmt::format("Failed to create {}: {}", path.string(), std::strerror(errno)));
  }
  std::string error;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_png_error, on_png_warning);
  if (png == nullptr) return vantrel::Error("Failed to create the PNG encoder");
  png_infop info = png_create_info_struct(png);
  std::vector<png_const_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = rgba.data() + static_cast<std::size_t>(y) * width * 4;

  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return vantrel::Error(fmt::format("Failed to encode PNG: {}", error.empty() ? "out of memory" : error));
  }
  png_init_io(png, file.handle);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);

  if (std::fflush(file.handle) != 0 || std::ferror(file.handle)) {
    return vantrel::Error(fmt::format("Failed to write {}: {}", path.string(), std::strerror(errno)));
  }
  return {};
}

}  // namespace vantrel_host::imaging
