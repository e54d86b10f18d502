// Demo mode through the real vantrel-host binary on a private display.
#include <gtest/gtest.h>
#include <png.h>

#include "pattern_check.hpp"
#include "x11_desktop.hpp"

namespace {

using vantrel_test::ProcessOptions;
using vantrel_test::RunResult;
using vantrel_test::TempDir;
using vantrel_test::X11Desktop;

// Path of the built host binary, fixed at compile time from VANTREL_BINARY_DIR; every run in this
// file executes it with the single argument "demo".
const std::string kHost = VANTREL_BINARY_DIR "/host/src/main/vantrel-host";

// Decoded image: width and height in pixels, and rgba holding 4 bytes per pixel, row after row
// with no padding, as read_png fills it.
struct Png {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Reads a PNG with libpng's simplified API and returns nullopt when the file is missing or fails
// to decode, so callers treat "no file yet" and "bad file" alike.
std::optional<Png> read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::nullopt;
  // The format is set after the header is read and before PNG_IMAGE_SIZE, so the buffer is sized
  // for 8-bit RGBA whatever the file stores; e.g. 321x123 gives 321*123*4 = 157932 bytes.
  image.format = PNG_FORMAT_RGBA;
  Png png{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // Row stride 0 asks for tightly packed rows, which matches the width*4 layout that
  // pattern_mismatch indexes by.
  if (png_image_finish_read(&image, nullptr, png.rgba.data(), 0, nullptr) == 0) return std::nullopt;
  return png;
}

// Each test gets fresh temporary work and home directories, so a PNG or configuration left by one
// test never reaches another.
class DemoMode : public ::testing::Test {
 protected:
  TempDir work;
  TempDir home;

  // vantrel-host in an empty working directory with its own home, on `display` (none: DISPLAY unset).
  RunResult demo(std::optional<std::string> display) {
    ProcessOptions options;
    options.working_directory = work.path();
    // Clearing these keeps the caller's display, log setting and X authority out of the run, so
    // the host sees only what the test sets.
    options.unset_env = {"DISPLAY", "VANTREL_LOG", "XAUTHORITY"};
    // HOME and XDG_CONFIG_HOME point into the private home so no user configuration is read;
    // NO_COLOR keeps the output plain text for the substring checks below.
    options.set_env = {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home / "config").string()},
                       {"NO_COLOR", "1"}};
    if (display) options.set_env["DISPLAY"] = *display;
    return vantrel_test::run({kHost, "demo"}, options);
  }
};

TEST_F(DemoMode, SavesTheFrontWindowAsPngAndReplacesItOnTheNextRun) {
  X11Desktop desktop;
  vantrel_test::TestWindowOptions options;
  options.title = "Demo target";
  options.width = 321;
  options.height = 123;
  options.seed = 0x5a;
  options.x = 40;
  options.y = 40;
  auto window = desktop.open_window(options);

  // The first capture after redirection may precede the window's repaint: run until it matches.
  std::optional<std::string> problem = "no run";
  // Declared outside the retry loop so the last run's output and error text are still there for
  // the failure messages below.
  RunResult r;
  vantrel_test::eventually([&] {
    r = demo(desktop.display());
    auto png = read_png(work / "captured_window.png");
    // Checks run in order of cause: a failed exit first, then a missing or undecodable PNG, then
    // the size, then the pixels against the pattern seeded 0x5a; the first problem found is the
    // one reported, and nullopt means the capture matched.
    problem = r.status != 0 ? "exit " + std::to_string(r.status) + ": " + r.err
              : !png        ? std::optional<std::string>("no readable PNG")
              : png->width != 321 || png->height != 123
                  ? std::optional<std::string>(fmt::format("{}x{}", png->width, png->height))
                  : vantrel_test::pattern_mismatch(png->width, png->height, png->rgba.data(), 0x5a);
    return !problem;
  });
  EXPECT_EQ(problem, std::nullopt) << r.out;
  // The listing line carries the X window id, so it is built from the opened window rather than
  // written out.
  for (const std::string& line :
       {std::string("INFO vantrel_host: Found 1 windows:"),
        fmt::format("INFO vantrel_host:   - [{}] Demo target (VantrelTestWindow) - 321x123", window->id()),
        std::string("INFO vantrel_host: Capturing window: Demo target"),
        std::string("INFO vantrel_host: Saved capture to captured_window.png")}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }

  // Running again in the same work directory after the resize shows whether the second run
  // overwrites captured_window.png or leaves the first 321x123 image.
  window->command("resize 222 111");
  vantrel_test::eventually([&] {
    r = demo(desktop.display());
    auto png = read_png(work / "captured_window.png");
    return r.status == 0 && png && png->width == 222 && png->height == 111;
  });
  // The result of eventually is not checked, so the file is read once more and asserted on
  // directly.
  auto replaced = read_png(work / "captured_window.png");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->width, 222u);
  EXPECT_EQ(replaced->height, 111u);
}

TEST_F(DemoMode, EmptyDesktopIsNotAnError) {
  X11Desktop desktop;
  auto r = demo(desktop.display());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("INFO vantrel_host: Found 0 windows:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("INFO vantrel_host: No windows to capture"), std::string::npos) << r.out;
  // An empty desktop still exits 0 and writes no PNG at all.
  EXPECT_FALSE(std::filesystem::exists(work / "captured_window.png"));
}

TEST_F(DemoMode, WithoutADisplayItFailsNamingTheDisplay) {
  // With DISPLAY removed, the whole error chain is compared exactly, down to the final newline.
  auto unset = demo(std::nullopt);
  EXPECT_EQ(unset.status, 1);
  EXPECT_EQ(unset.err,
            "Error: Failed to get window list\n\nCaused by:\n    DISPLAY is not set: there is no X display to connect to\n");

  // A display number with no server behind it: only the two substrings are checked, the rest of
  // stderr is not compared.
  auto nowhere = demo(":4242");
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_NE(nowhere.err.find("Error: Failed to get window list"), std::string::npos) << nowhere.err;
  EXPECT_NE(nowhere.err.find("Cannot open X display \":4242\""), std::string::npos) << nowhere.err;
}

}  // namespace
