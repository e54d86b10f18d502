// Window images from a real display: exact pixels, also where the window is covered or reaches
// past the screen, and never an old frame of a window that changed or went away.
#include <gtest/gtest.h>

#include <thread>

#include "pattern_check.hpp"
#include "platform/x11/x11_backend.hpp"
#include "x11_desktop.hpp"

namespace {

using vantrel_host::platform::CapturedImage;
using vantrel_host::platform::x11::X11WindowSource;
using vantrel_test::pattern_mismatch;
using vantrel_test::TestWindowOptions;
using vantrel_test::X11Desktop;

constexpr const char* kCaptureFailed = "Failed to capture window (permission denied?)";

TestWindowOptions window_at(int x, int y, unsigned width, unsigned height, unsigned seed) {
  TestWindowOptions o;
  o.x = x;
  o.y = y;
  o.width = width;
  o.height = height;
  o.seed = seed;
  return o;
}

// The first capture after a window is redirected may come before the window repainted itself:
// wait until the image is the pattern (a wrong method never gets there). Returns the mismatch.
std::optional<std::string> eventually_pattern(X11WindowSource& source, std::uint64_t id, unsigned width,
                                              unsigned height, unsigned seed) {
  std::optional<std::string> problem = "no capture";
  vantrel_test::eventually([&] {
    auto image = source.capture_window(id);
    if (!image) {
      problem = image.error().message() + ": " + (image.error().causes().empty() ? "" : image.error().causes()[0]);
    } else if (image->width != width || image->height != height) {
      problem = fmt::format("size {}x{}", image->width, image->height);
    } else {
      problem = pattern_mismatch(*image, seed);
    }
    return !problem;
  });
  return problem;
}

// The error's first cause, which says why.
std::string capture_error(X11WindowSource& source, std::uint64_t id) {
  auto image = source.capture_window(id);
  if (image) return "captured " + std::to_string(image->width) + "x" + std::to_string(image->height);
  EXPECT_EQ(image.error().message(), kCaptureFailed);
  return image.error().causes().empty() ? "" : image.error().causes()[0];
}

TEST(X11Capture, ImageIsTheWindowsOwnPixelsEvenWhereCovered) {
  X11Desktop desktop;
  X11WindowSource source(desktop.display());
  auto below = desktop.open_window(window_at(50, 50, 400, 300, 0x11));
  auto above = desktop.open_window(window_at(150, 120, 400, 300, 0x22));
  EXPECT_EQ(eventually_pattern(source, below->id(), 400, 300, 0x11), std::nullopt);
  EXPECT_EQ(eventually_pattern(source, above->id(), 400, 300, 0x22), std::nullopt);
  EXPECT_EQ(source.capture_method(), "Composite + MIT-SHM");
}

TEST(X11Capture, ServersWithoutCompositeOrMitShmAreReadToo) {
  struct Case {
    std::vector<std::string> server_arguments;
    std::string method;
  };
  const std::vector<Case> cases = {{{"-extension", "MIT-SHM"}, "Composite + GetImage"},
                                   {{"-extension", "Composite"}, "MIT-SHM"},
                                   {{"-extension", "Composite", "-extension", "MIT-SHM"}, "GetImage"}};
  for (const Case& c : cases) {
    X11Desktop desktop({.window_manager = true, .server_arguments = c.server_arguments});
    X11WindowSource source(desktop.display());
    // Uncovered and on screen: without Composite only what the screen shows can be read.
    auto window = desktop.open_window(window_at(100, 100, 640, 480, 7));
    EXPECT_EQ(eventually_pattern(source, window->id(), 640, 480, 7), std::nullopt) << c.method;
    EXPECT_EQ(source.capture_method(), c.method);
  }
}

TEST(X11Capture, WindowReachingPastTheScreenIsReadWhole) {
  // No window manager, so that the windows stay exactly where they are put.
  X11Desktop desktop({.window_manager = false});
  X11WindowSource source(desktop.display());
  auto right = desktop.open_window(window_at(1800, 1000, 300, 200, 1));
  auto left = desktop.open_window(window_at(-120, -40, 300, 200, 2));
  EXPECT_EQ(eventually_pattern(source, right->id(), 300, 200, 1), std::nullopt);
  EXPECT_EQ(eventually_pattern(source, left->id(), 300, 200, 2), std::nullopt);
}

TEST(X11Capture, BorderIsNotPartOfTheImage) {
  X11Desktop desktop({.window_manager = false});
  X11WindowSource source(desktop.display());
  auto options = window_at(30, 30, 200, 150, 3);
  options.border = 6;
  auto window = desktop.open_window(options);
  EXPECT_EQ(eventually_pattern(source, window->id(), 200, 150, 3), std::nullopt);
}

TEST(X11Capture, ResizedOrRemappedWindowIsReadAsItIsNow) {
  X11Desktop desktop;
  X11WindowSource source(desktop.display());
  auto window = desktop.open_window(window_at(40, 40, 300, 200, 1));
  ASSERT_EQ(eventually_pattern(source, window->id(), 300, 200, 1), std::nullopt);

  window->command("resize 820 610");  // also outgrows the shared-memory segment
  EXPECT_EQ(eventually_pattern(source, window->id(), 820, 610, 1), std::nullopt);

  // New content painted while unmapped shows once the window is back: the storage the server
  // gave the window at its map replaces the one read before.
  window->command("unmap");
  window->command("seed 9");
  const std::size_t from = window->event_count();
  window->command("map");
  ASSERT_TRUE(window->wait_for_event("map", from));
  EXPECT_EQ(eventually_pattern(source, window->id(), 820, 610, 9), std::nullopt);
}

TEST(X11Capture, ImageIntoAReusedBufferIsWrittenWhole) {
  X11Desktop desktop;
  X11WindowSource source(desktop.display());
  auto big = desktop.open_window(window_at(20, 20, 400, 300, 4));
  auto small = desktop.open_window(window_at(500, 20, 200, 150, 5));
  ASSERT_EQ(eventually_pattern(source, big->id(), 400, 300, 4), std::nullopt);
  ASSERT_EQ(eventually_pattern(source, small->id(), 200, 150, 5), std::nullopt);

  // A buffer of the right size full of zeros (alpha 0): every pixel must be written, in place.
  CapturedImage image;
  image.data.assign(std::size_t{400} * 300 * 4, 0);
  const std::uint8_t* storage = image.data.data();
  ASSERT_TRUE(source.capture_window_into(big->id(), image));
  EXPECT_EQ(image.data.data(), storage);
  EXPECT_EQ(vantrel_test::pattern_mismatch(image, 4), std::nullopt);

  // A smaller window into the same buffer: the rest of the old image is not part of the new one.
  ASSERT_TRUE(source.capture_window_into(small->id(), image));
  EXPECT_EQ(image.data.data(), storage);
  EXPECT_EQ(image.width, 200u);
  EXPECT_EQ(vantrel_test::pattern_mismatch(image, 5), std::nullopt);

  // And a larger one again; a window that is gone is an error, as with capture_window.
  ASSERT_TRUE(source.capture_window_into(big->id(), image));
  EXPECT_EQ(vantrel_test::pattern_mismatch(image, 4), std::nullopt);
  const std::uint64_t gone = small->id();
  small->kill();
  ASSERT_TRUE(vantrel_test::eventually([&] { return !source.capture_window_into(gone, image); }));
}

TEST(X11Capture, WindowThatIsGoneOrHiddenIsAnErrorNeverTheLastFrame) {
  X11Desktop desktop;
  X11WindowSource source(desktop.display());
  auto unmapped = desktop.open_window(window_at(10, 10, 200, 200, 1));
  auto destroyed = desktop.open_window(window_at(250, 10, 200, 200, 2));
  auto minimised = desktop.open_window(window_at(500, 10, 200, 200, 3));
  for (auto* w : {unmapped.get(), destroyed.get(), minimised.get()}) {
    ASSERT_EQ(eventually_pattern(source, w->id(), 200, 200, w->options().seed), std::nullopt);
  }

  // Each command has been carried out by the server when it returns, so the very next capture
  // must see it.
  unmapped->command("unmap");
  EXPECT_NE(capture_error(source, unmapped->id()).find("is not viewable"), std::string::npos);
  destroyed->command("destroy");
  EXPECT_NE(capture_error(source, destroyed->id()).find("does not exist"), std::string::npos);
  minimised->command("iconify");
  EXPECT_TRUE(vantrel_test::eventually(
      [&] { return capture_error(source, minimised->id()).find("is not viewable") != std::string::npos; }));

  auto never_mapped = desktop.open_window([] {
    TestWindowOptions o;
    o.mapped = false;
    return o;
  }());
  EXPECT_NE(capture_error(source, never_mapped->id()).find("is not viewable"), std::string::npos);
  for (const std::uint64_t id : {std::uint64_t{0}, std::uint64_t{0x7fffff}, std::uint64_t{1} << 33}) {
    EXPECT_NE(capture_error(source, id).find("does not exist"), std::string::npos) << id;
  }
  // The connection survived all of it.
  auto still = desktop.open_window(window_at(10, 300, 150, 150, 4));
  EXPECT_EQ(eventually_pattern(source, still->id(), 150, 150, 4), std::nullopt);
}

TEST(X11Capture, CapturesFromSeveralThreadsAtOnce) {
  X11Desktop desktop;
  X11WindowSource source(desktop.display());
  auto a = desktop.open_window(window_at(10, 10, 640, 400, 5));
  auto b = desktop.open_window(window_at(300, 300, 320, 240, 6));
  ASSERT_EQ(eventually_pattern(source, a->id(), 640, 400, 5), std::nullopt);
  ASSERT_EQ(eventually_pattern(source, b->id(), 320, 240, 6), std::nullopt);

  std::atomic<int> wrong{0};
  auto worker = [&](const vantrel_test::TestWindow& w) {
    for (int i = 0; i < 30; ++i) {
      auto image = source.capture_window(w.id());
      if (!image || pattern_mismatch(*image, w.options().seed)) ++wrong;
      if (!source.enumerate_windows()) ++wrong;
    }
  };
  std::thread t1(worker, std::cref(*a));
  std::thread t2(worker, std::cref(*b));
  t1.join();
  t2.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

namespace {

// What window_changed says, or `fallback` when it fails.
bool changed_or(X11WindowSource& source, std::uint64_t id, bool fallback) {
  auto changed = source.window_changed(id);
  return changed ? *changed : fallback;
}

TEST(X11Changes, AStillWindowIsUnchangedAndEachChangeIsReportedOnce) {
  X11Desktop desktop;
  X11WindowSource source(desktop.display());
  auto window = desktop.open_window(window_at(60, 60, 320, 200, 0x31));
  const std::uint64_t id = window->id();
  // First asked: changed (nothing was seen of it yet).
  ASSERT_EQ(changed_or(source, id, false), true);
  ASSERT_FALSE(eventually_pattern(source, id, 320, 200, 0x31));
  // The first paint after the capture's redirection may still be reported: let it settle.
  vantrel_test::eventually([&] { return !changed_or(source, id, true); });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(changed_or(source, id, true), false) << "a still window";
  }

  struct Case {
    const char* change;
    std::string command;
  };
  for (const Case& c : {Case{"repaint with another pattern", "seed 50"}, Case{"resize", "resize 300 180"},
                        Case{"unmap", "unmap"}, Case{"map", "map"}}) {
    SCOPED_TRACE(c.change);
    window->command(c.command);
    EXPECT_TRUE(vantrel_test::eventually([&] { return changed_or(source, id, false); }));
    vantrel_test::eventually([&] { return !changed_or(source, id, true); });
    EXPECT_EQ(changed_or(source, id, true), false) << "reported once";
  }
  // A window that is gone counts as changed: its capture then says it is gone.
  window->command("destroy");
  EXPECT_TRUE(vantrel_test::eventually([&] { return changed_or(source, id, true); }));
  EXPECT_FALSE(source.capture_window(id));
}

}  // namespace
