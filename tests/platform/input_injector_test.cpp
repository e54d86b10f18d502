// The injector's own rules (drag or move, wheel delta, flags, origin, the disabled state), seen
// at the input backend interface. What then reaches a real window is in x11_input_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "input/input_injector.hpp"
#include "vantrel/core/log_capture.hpp"

namespace {

using vantrel_host::input::InputInjector;
using vantrel_host::input::wheel_delta;
using vantrel_host::platform::InputBackend;
using vantrel_host::platform::PointerMotion;
using vantrel::Status;
namespace types = vantrel_shared::types;
using types::InputEvent;
using types::MouseButton;

// Writes down each call as text; fails every call when told to.
class RecordingBackend final : public InputBackend {
 public:
  explicit RecordingBackend(std::vector<std::string>& calls, bool fail = false) : calls_(calls), fail_(fail) {}
  Status pointer_motion(PointerMotion motion, double x, double y) override {
    static constexpr const char* kNames[] = {"move", "left-drag", "right-drag"};
    return record(fmt::format("{} {} {}", kNames[static_cast<int>(motion)], x, y), "Failed to create mouse move event");
  }
  Status pointer_button(MouseButton button, bool down, double x, double y) override {
    return record(fmt::format("{} {} {} {}", types::json_name(button), down ? "down" : "up", x, y),
                  down ? "Failed to create mouse down event" : "Failed to create mouse up event");
  }
  Status scroll(double x, double y, std::int32_t delta) override {
    return record(fmt::format("scroll {} {} {}", x, y, delta), "Failed to create scroll event");
  }
  Status key(std::uint16_t code, bool down, std::uint64_t flags) override {
    return record(fmt::format("key {} {} {:#x}", code, down ? "down" : "up", flags),
                  down ? "Failed to create key down event" : "Failed to create key up event");
  }
  void release_all() override { calls_.push_back("release all"); }

 private:
  Status record(std::string call, const char* error) {
    calls_.push_back(std::move(call));
    if (fail_) return vantrel::Error(error);
    return {};
  }
  std::vector<std::string>& calls_;
  bool fail_;
};

struct Injected {
  std::vector<std::string> calls;
  std::unique_ptr<InputInjector> injector;
};

Injected enabled_injector(double origin_x = 0, double origin_y = 0, bool fail = false) {
  Injected i;
  i.injector = std::make_unique<InputInjector>(std::make_unique<RecordingBackend>(i.calls, fail));
  i.injector->set_window_origin(origin_x, origin_y);
  i.injector->enable();
  return i;
}

TEST(InputInjector, MovesBecomeDragsWhileTheLeftOrRightButtonIsHeld) {
  struct Case {
    std::string name;
    std::vector<InputEvent> events;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"left drag, then a plain move",
       {types::MouseDown{MouseButton::Left, 1, 1}, types::MouseMove{2, 2}, types::MouseUp{MouseButton::Left, 3, 3},
        types::MouseMove{4, 4}},
       {"left down 1 1", "left-drag 2 2", "left up 3 3", "move 4 4"}},
      {"left wins over right",
       {types::MouseDown{MouseButton::Right, 1, 1}, types::MouseDown{MouseButton::Left, 1, 1}, types::MouseMove{2, 2},
        types::MouseUp{MouseButton::Left, 2, 2}, types::MouseMove{3, 3}},
       {"right down 1 1", "left down 1 1", "left-drag 2 2", "left up 2 2", "right-drag 3 3"}},
      {"middle never drags",
       {types::MouseDown{MouseButton::Middle, 1, 1}, types::MouseMove{2, 2}, types::MouseUp{MouseButton::Middle, 2, 2}},
       {"middle down 1 1", "move 2 2", "middle up 2 2"}},
      {"a release without a press is posted and leaves the button up",
       {types::MouseUp{MouseButton::Left, 1, 1}, types::MouseMove{2, 2}},
       {"left up 1 1", "move 2 2"}},
  };
  for (const Case& c : cases) {
    auto i = enabled_injector();
    for (const auto& e : c.events) EXPECT_TRUE(i.injector->inject(e));
    EXPECT_EQ(i.calls, c.calls) << c.name;
  }
}

TEST(InputInjector, EventPointIsTheOriginPlusTheEventCoordinatesUnrounded) {
  auto i = enabled_injector(100, 200);
  ASSERT_TRUE(i.injector->inject(types::MouseMove{10.5, 20}));
  ASSERT_TRUE(i.injector->inject(types::Scroll{0, 1, -0.25, 0.75}));
  EXPECT_EQ(i.calls, (std::vector<std::string>{"move 110.5 220", "scroll 99.75 200.75 -1"}));
}

TEST(InputInjector, WheelDeltaIsMinusDyTruncatedAndSaturated) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  const std::vector<std::pair<double, std::int32_t>> cases = {
      {2.9, -2}, {-0.5, 0}, {0.99, 0}, {-3, 3}, {-3.99, 3}, {0, 0}, {std::nan(""), 0},
      {1e20, -kMax}, {std::numeric_limits<double>::infinity(), -kMax},
      // -INT32_MIN does not exist: the strongest scroll the same way stands for it.
      {-1e20, kMax}, {-std::numeric_limits<double>::infinity(), kMax}, {-2147483648.0, kMax}};
  for (const auto& [dy, delta] : cases) EXPECT_EQ(wheel_delta(dy), delta) << "dy " << dy;

  // dx has no part in it, and a zero delta is still posted.
  auto i = enabled_injector();
  ASSERT_TRUE(i.injector->inject(types::Scroll{500, -0.5, 1, 1}));
  EXPECT_EQ(i.calls, std::vector<std::string>{"scroll 1 1 0"});
}

TEST(InputInjector, KeyFlagsComeFromTheModifiers) {
  auto i = enabled_injector();
  ASSERT_TRUE(i.injector->inject(types::KeyDown{0, {.shift = true, .command = true}}));
  ASSERT_TRUE(i.injector->inject(types::KeyUp{0, {}}));
  ASSERT_TRUE(i.injector->inject(types::KeyDown{36, {.shift = true, .control = true, .alt = true, .command = true}}));
  ASSERT_TRUE(i.injector->inject(types::KeyUp{53, {.control = true}}));
  ASSERT_TRUE(i.injector->inject(types::KeyUp{53, {.alt = true}}));
  EXPECT_EQ(i.calls, (std::vector<std::string>{"key 0 down 0x120000", "key 0 up 0x0", "key 36 down 0x1e0000",
                                               "key 53 up 0x40000", "key 53 up 0x80000"}));
}

TEST(InputInjector, ButtonStateChangesEvenWhenTheEventFails) {
  auto i = enabled_injector(0, 0, /*fail=*/true);
  auto down = i.injector->inject(types::MouseDown{MouseButton::Left, 1, 1});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "Failed to create mouse down event");
  EXPECT_TRUE(i.injector->left_button_down());
  EXPECT_EQ(i.injector->inject(types::MouseMove{2, 2}).error().message(), "Failed to create mouse move event");
  EXPECT_EQ(i.calls.back(), "left-drag 2 2");
  ASSERT_FALSE(i.injector->inject(types::MouseDown{MouseButton::Right, 1, 1}));
  ASSERT_FALSE(i.injector->inject(types::MouseUp{MouseButton::Left, 1, 1}));
  EXPECT_FALSE(i.injector->left_button_down());
  EXPECT_TRUE(i.injector->right_button_down());
}

TEST(InputInjector, StartsDisabledAtTheOriginAndLogsItsSetUp) {
  vantrel::log::ScopedCapture logs;
  std::vector<std::string> calls;
  InputInjector injector(std::make_unique<RecordingBackend>(calls));
  EXPECT_EQ(injector.origin_x(), 0.0);
  EXPECT_EQ(injector.origin_y(), 0.0);
  EXPECT_FALSE(injector.enabled());
  for (const InputEvent& e : std::vector<InputEvent>{types::MouseMove{1, 1}, types::MouseDown{MouseButton::Left, 1, 1},
                                                     types::Scroll{0, 1, 1, 1}, types::KeyDown{0, {}}}) {
    EXPECT_TRUE(injector.inject(e));
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(injector.left_button_down()) << "a dropped event changes nothing";

  injector.set_window_origin(0, 312.5);
  injector.enable();
  EXPECT_EQ(logs.sink().lines_of("vantrel_host::input"),
            (std::vector<std::string>{"DEBUG Input injector window origin set to (0, 312.5)",
                                      "INFO Input injection enabled"}));
}

}  // namespace
