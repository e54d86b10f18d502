// A test fixture over the fake Mac frameworks: starts each test from an empty script and checks
// at its end that the code released every object it created and released nothing twice.
#pragma once

#include <gtest/gtest.h>

#include "fake_macos.hpp"

namespace macos_test {

class FakeMac : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_macos::reset();
    alive_before_ = fake_macos::objects_alive();
  }
  void TearDown() override {
    EXPECT_EQ(fake_macos::objects_alive(), alive_before_) << "objects created and not released";
    EXPECT_TRUE(fake_macos::misuse().empty()) << ::testing::PrintToString(fake_macos::misuse());
  }

 private:
  std::size_t alive_before_ = 0;
};

// A window of an application, at (x, y) with the given size.
inline fake_macos::ListedWindow window(std::int64_t number, std::int64_t pid, std::string owner, std::string title,
                                       double x, double y, double width, double height, std::int64_t layer = 0) {
  fake_macos::Window w;
  w.number = number;
  w.pid = pid;
  w.owner = std::move(owner);
  w.title = std::move(title);
  w.x = x;
  w.y = y;
  w.width = width;
  w.height = height;
  w.layer = layer;
  return {fake_macos::entry(w)};
}

}  // namespace macos_test
