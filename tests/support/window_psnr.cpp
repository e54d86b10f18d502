/*
 * Grabs one frame of the window with ffmpeg's x11grab into a temporary folder. A Python script
 * with numpy and Pillow then compares it with the given picture, and the PSNR it prints is parsed
 * here. A failure in any step, including a size mismatch (sys.exit with a message exits with
 * status 1), gives nullopt.
 */
#include "window_psnr.hpp"

#include <cstdlib>
#include <string>

#include "process.hpp"

namespace vantrel_test {

std::optional<double> psnr_against_window(const X11Desktop& desktop, std::uint64_t window_id,
                                          const std::filesystem::path& picture) {
  if (!std::filesystem::exists(picture)) return std::nullopt;
  TempDir dir;
  const auto grabbed = run({"ffmpeg", "-loglevel", "error", "-f", "x11grab", "-window_id", std::to_string(window_id),
                            "-i", desktop.display(), "-frames:v", "1", (dir.path() / "window.png").string()});
  if (grabbed.status != 0) return std::nullopt;
  // Identical pictures print 99. Otherwise the value is 10·log10(255²/MSE); for example, an MSE of
  // 65.025 gives 30 dB.
  const auto compared = run({"/usr/bin/python3", "-c", R"(
import math, sys
import numpy
from PIL import Image
a, b = (numpy.asarray(Image.open(p).convert('RGB'), dtype=numpy.float64) for p in sys.argv[1:3])
if a.shape != b.shape:
    sys.exit(f'sizes differ: {a.shape} {b.shape}')
mse = ((a - b) ** 2).mean()
print(99.0 if mse == 0 else 10 * math.log10(255 ** 2 / mse))
)", picture.string(), (dir.path() / "window.png").string()});
  if (compared.status != 0) return std::nullopt;
  // strtod reads the leading number and ignores the trailing newline.
  return std::strtod(compared.out.c_str(), nullptr);
}

}  // namespace vantrel_test
