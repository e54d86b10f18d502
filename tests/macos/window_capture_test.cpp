// Window capture: the image of exactly the requested window, converted from the window server's
// BGRA rows (padded, or shorter than promised) to packed RGBA, and every error on its path.
#include <gtest/gtest.h>

#include <cmath>

#include "fake_desktop.hpp"
#include "platform/macos/macos_backend.hpp"
#include "platform/macos/window_imager.hpp"

namespace {

using macos_test::FakeMac;
using macos_test::window;
using vantrel_host::platform::CapturedImage;
using vantrel_host::platform::macos::CfRef;
using vantrel_host::platform::macos::make_window_list_imager;
using vantrel_host::platform::macos::MacWindowSource;
using vantrel_host::platform::macos::WindowBounds;
using vantrel_host::platform::macos::WindowImager;
namespace fake = fake_macos;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kRefused = "Failed to capture window (permission denied?)";

// Hands out the scripted image (or nothing) as ScreenCaptureKit's screenshot would, and notes
// the frames it was asked for.
class ScriptedImager final : public WindowImager {
 public:
  std::optional<fake::Image> image;
  std::vector<std::pair<CGWindowID, WindowBounds>> requests;

  vantrel::Result<CfRef<CGImageRef>> window_image(CGWindowID window, const WindowBounds& bounds) override {
    requests.emplace_back(window, bounds);
    if (!image) return CfRef<CGImageRef>();
    return CfRef<CGImageRef>(fake::make_image(*image));
  }
};

// 2 x 2 pixels, BGRA, rows 12 bytes apart (4 bytes of padding each).
fake::Image padded_two_by_two() {
  return {2, 2, 12, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0xee, 0xee, 0xee, 0xee,  //
                          9, 10, 11, 12, 13, 14, 15, 16, 0xee, 0xee, 0xee, 0xee}};
}

class MacCapture : public FakeMac {
 protected:
  void SetUp() override {
    FakeMac::SetUp();
    fake::set_windows({window(5, 1, "Reaper", "Project", 10.5, 20, 300.5, 200)});
  }
  std::shared_ptr<ScriptedImager> imager = std::make_shared<ScriptedImager>();
  MacWindowSource windows{imager};
};

TEST_F(MacCapture, BgraRowsWithPaddingBecomePackedRgbaWithAlphaAsItIs) {
  imager->image = padded_two_by_two();
  auto image = windows.capture_window(5);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 2u);
  EXPECT_EQ(image->data, (Bytes{3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 15, 14, 13, 16}));
  // The window's current frame goes to the imager, fractions and all.
  ASSERT_EQ(imager->requests.size(), 1u);
  EXPECT_EQ(imager->requests[0].first, 5u);
  EXPECT_EQ(imager->requests[0].second.x, 10.5);
  EXPECT_EQ(imager->requests[0].second.width, 300.5);
}

TEST_F(MacCapture, PixelsBeyondShortDataAreTransparentBlackAlsoInAReusedBuffer) {
  struct Case {
    std::size_t length;
    Bytes expected;
  };
  const Bytes all = padded_two_by_two().data;
  const std::vector<Case> cases = {
      // The second row's first pixel is whole; its second lacks one byte.
      {19, {3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 0, 0, 0, 0}},
      // The data ends inside the first row's padding: the second row is missing.
      {10, {3, 2, 1, 4, 7, 6, 5, 8, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0, Bytes(16, 0)},
  };
  for (const Case& c : cases) {
    fake::Image image = padded_two_by_two();
    image.data.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.length));
    imager->image = image;
    CapturedImage reused{9, 9, Bytes(9 * 9 * 4, 0xff)};
    ASSERT_TRUE(windows.capture_window_into(5, reused)) << c.length;
    EXPECT_EQ(reused.width, 2u);
    EXPECT_EQ(reused.data, c.expected) << "data of " << c.length << " bytes";
  }
}

TEST_F(MacCapture, EachFailureOnTheWayHasItsOwnErrorAndLeavesNoPicture) {
  struct Case {
    std::string name;
    std::uint64_t window;
    std::optional<fake::Image> image;
    std::string message;
    std::vector<std::string> causes;
  };
  fake::Image no_provider = padded_two_by_two();
  no_provider.has_provider = false;
  fake::Image uncopyable = padded_two_by_two();
  uncopyable.copy_fails = true;
  const std::vector<Case> cases = {
      {"capture refused", 5, std::nullopt, kRefused, {}},
      {"image without data provider", 5, no_provider, "Failed to get data provider", {}},
      {"data cannot be copied", 5, uncopyable, "Failed to copy image data", {}},
      {"window gone", 6, padded_two_by_two(), kRefused, {"Window 6 not found"}},
      {"no such window number: beyond 32 bits", (std::uint64_t{1} << 32) + 5, padded_two_by_two(), kRefused,
       {"Window 4294967301 not found"}},
  };
  for (const Case& c : cases) {
    imager->image = c.image;
    CapturedImage image{2, 2, Bytes(16, 1)};
    auto captured = windows.capture_window_into(c.window, image);
    ASSERT_FALSE(captured) << c.name;
    EXPECT_EQ(captured.error().message(), c.message) << c.name;
    EXPECT_EQ(captured.error().causes(), c.causes) << c.name;
    EXPECT_EQ(image.width, 0u) << c.name;
  }
}

TEST_F(MacCapture, CoveredAndOffScreenWindowsAreLookedUpByTheirOwnNumber) {
  // The window lies under another one and is not on screen (another space): the lookup asks for
  // that window alone.
  fake::set_windows({window(9, 2, "Terminal", "zsh", 0, 0, 800, 600),
                     {window(5, 1, "Reaper", "Project", 10, 20, 300, 200).entry, false}});
  imager->image = padded_two_by_two();
  ASSERT_TRUE(windows.capture_window(5));
  EXPECT_EQ(fake::window_list_calls(), std::vector<std::string>{"8 5"});
}

TEST_F(MacCapture, BeforeMacOS14TheWindowListImageIsOfThatWindowAloneWithoutFraming) {
  fake::set_window_image(5, padded_two_by_two());
  MacWindowSource legacy(make_window_list_imager(CGWindowListCreateImage));
  auto image = legacy.capture_window(5);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->data.size(), 16u);

  const auto requests = fake::image_requests();
  ASSERT_EQ(requests.size(), 1u);
  // Null bounds (the window's own area), the including-window option (whatever covers it), and
  // no frame shadow.
  EXPECT_TRUE(std::isinf(requests[0].bounds.origin.x) && std::isinf(requests[0].bounds.origin.y));
  EXPECT_EQ(requests[0].list_option, CGWindowListOption{kCGWindowListOptionIncludingWindow});
  EXPECT_EQ(requests[0].window, 5u);
  EXPECT_EQ(requests[0].image_option, CGWindowImageOption{kCGWindowImageBoundsIgnoreFraming});

  // Refused (no Screen Recording permission): a NULL image.
  fake::set_windows({window(6, 1, "Reaper", "Mixer", 0, 0, 300, 200)});
  auto refused = legacy.capture_window(6);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kRefused);

  // A system without the call at all.
  auto missing = MacWindowSource(make_window_list_imager(nullptr)).capture_window(6);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kRefused);
}

}  // namespace
