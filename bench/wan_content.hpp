// What the wan benchmark streams: one 1280x800-ish window on a private desktop, of one of three
// kinds, opened before the host starts (the host streams the one window it may share).
//
//   pattern  the test pattern moving by a few pixels 30 times a second (every frame differs
//            everywhere), with the wall clock stamped into its top-left corner
//   text     an xterm of 1084x732 printing lines of text continuously (100 a second)
//   still    the test pattern, never changing
//   letters  coloured block letters on white (the test window's text pattern), never changing:
//            what the browser shows of it in media mode 1 s after its first picture is compared
//            with the window's pixels
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "process.hpp"
#include "x11_desktop.hpp"

namespace vantrel_wan {

enum class Content { Pattern, Text, Still, Letters };

// The test window's size and the seed of its pattern (the letters' too).
inline constexpr unsigned kWidth = 1280;
inline constexpr unsigned kHeight = 800;
inline constexpr unsigned kContentSeed = 7;

std::optional<Content> parse_content(const std::string& name);
std::string name_of(Content content);
bool moving(Content content);

class ContentWindow {
 public:
  // Opens the window and waits until it is on screen; throws std::runtime_error if it is not.
  ContentWindow(vantrel_test::X11Desktop& desktop, Content content);
  ~ContentWindow();
  ContentWindow(const ContentWindow&) = delete;
  ContentWindow& operator=(const ContentWindow&) = delete;

  Content content() const { return content_; }
  // Whether the window paints the wall clock into its top-left corner (the moving pattern).
  bool has_clock() const { return content_ == Content::Pattern; }
  // The X window of the test window (pattern, still); nothing for the terminal.
  std::optional<std::uint64_t> window_id() const {
    return test_window_ ? std::optional<std::uint64_t>(test_window_->id()) : std::nullopt;
  }
  // The application name (WM_CLASS class) the host's permissions must allow.
  const std::string& application() const { return application_; }

 private:
  Content content_;
  std::string application_;
  std::unique_ptr<vantrel_test::TestWindow> test_window_;
  std::unique_ptr<vantrel_test::Process> terminal_;
};

}  // namespace vantrel_wan
