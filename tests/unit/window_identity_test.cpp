// Window ids that name one window for good: a number the window server hands out again, or a
// window whose owner changed, gets a new id; the old one never names anything again.
#include <gtest/gtest.h>

#include "platform/window_identity.hpp"

namespace {

using namespace vantrel_host::platform;

TEST(WindowIdentities, TheSameWindowKeepsItsIdAndAWindowThatTookItsNumberGetsANewOne) {
  WindowIdentities ids;
  const std::uint64_t daw = ids.identify(0xe00008, 100, "Reaper");
  EXPECT_EQ(daw, 0xe00008u) << "the first window under a number keeps the plain number";
  EXPECT_EQ(ids.identify(0xe00008, 100, "Reaper"), daw);
  EXPECT_TRUE(ids.current(daw));

  struct Case {
    const char* what;
    bool retire;
    std::uint32_t pid;
    const char* app;
  };
  for (const Case& c : {Case{"destroyed, then the number reused by a blocked program", true, 200, "XTerm"},
                        Case{"destroyed, then reused by the same program started again", true, 100, "Reaper"},
                        Case{"another process now owns the number", false, 300, "Reaper"},
                        Case{"the window's application changed", false, 100, "XTerm"}}) {
    SCOPED_TRACE(c.what);
    WindowIdentities book;
    const std::uint64_t old_id = book.identify(0xe00008, 100, "Reaper");
    if (c.retire) {
      book.retire(0xe00008);
      EXPECT_FALSE(book.current(old_id));
    }
    const std::uint64_t new_id = book.identify(0xe00008, c.pid, c.app);
    EXPECT_NE(new_id, old_id);
    EXPECT_EQ(window_number(new_id), 0xe00008u);
    EXPECT_FALSE(book.current(old_id));
    EXPECT_TRUE(book.current(new_id));
    EXPECT_TRUE(book.owned_by(new_id, c.pid, c.app));
    EXPECT_FALSE(book.owned_by(old_id, 100, "Reaper"));
    // Listed again unchanged: still the same new window.
    EXPECT_EQ(book.identify(0xe00008, c.pid, c.app), new_id);
  }
}

TEST(WindowIdentities, RetiringEverythingAndUnknownNumbers) {
  WindowIdentities ids;
  const auto a = ids.identify(10, 1, "A");
  const auto b = ids.identify(20, 2, "B");
  ids.retire_all();
  EXPECT_FALSE(ids.current(a));
  EXPECT_FALSE(ids.current(b));
  EXPECT_NE(ids.identify(10, 1, "A"), a);

  // A number never listed: its plain number stands for whatever window has it, nothing else.
  EXPECT_TRUE(ids.current(77));
  EXPECT_FALSE(ids.current(make_window_id(77, 1)));
  ids.retire(77);  // unknown: ignored
  EXPECT_TRUE(ids.current(77));
  EXPECT_FALSE(ids.current(0));
  EXPECT_FALSE(ids.current((std::uint64_t{kWindowGenerations} << 32) | 77)) << "beyond the generations handed out";
}

TEST(WindowIdentities, IdsStayExactInJsonNumbers) {
  WindowIdentities ids;
  std::uint64_t id = 0;
  for (int i = 0; i < 5; ++i) {
    id = ids.identify(0xffffffffu, static_cast<std::uint32_t>(i), "App");
    EXPECT_LT(id, std::uint64_t{1} << 53);
  }
  EXPECT_EQ(window_generation(id), 4u);
  EXPECT_LT(make_window_id(0xffffffffu, kWindowGenerations - 1), std::uint64_t{1} << 53);
}

}  // namespace
