/*
 * Maps content names to the Content enum and back, and opens the window each content needs on a
 * test desktop. For Text it starts an xterm running a Python script that prints numbered lines;
 * otherwise it opens a test window that animates at 30 fps with a painted clock for Pattern, draws
 * text for Letters, and sets neither for Still. The constructor throws if the xterm is not visible
 * within 20 s, and the destructor stops the terminal process.
 */
#include "wan_content.hpp"

#include <stdexcept>

namespace vantrel_wan {
namespace {

constexpr unsigned kFps = 30;

// Lines of about 170 characters (the terminal is 180 columns wide), 100 a second, numbered so
// that no two screens are alike: the whole terminal scrolls a few lines between two frames.
constexpr const char* kTextPrinter = R"(
import itertools, sys, time
try:
    words = open('/usr/share/common-licenses/GPL-3').read().split()
except OSError:
    words = [f'word{i}' for i in range(1000)]
line = []
for n, word in enumerate(itertools.cycle(words)):
    line.append(word)
    if sum(len(w) + 1 for w in line) > 160:
        sys.stdout.write(f'{n:9d}  ' + ' '.join(line) + '\n')
        sys.stdout.flush()
        line = []
        time.sleep(0.01)
)";

}  // namespace

// Unknown names give nullopt, which the option parser turns into an "unknown value" error.
std::optional<Content> parse_content(const std::string& name) {
  if (name == "pattern") return Content::Pattern;
  if (name == "text") return Content::Text;
  if (name == "still") return Content::Still;
  if (name == "letters") return Content::Letters;
  return std::nullopt;
}

std::string name_of(Content content) {
  switch (content) {
    case Content::Pattern: return "pattern";
    case Content::Text: return "text";
    case Content::Still: return "still";
    case Content::Letters: return "letters";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

// Still and Letters count as not moving, so the bench plays audio with them only when still audio
// is enabled.
bool moving(Content content) { return content == Content::Pattern || content == Content::Text; }

ContentWindow::ContentWindow(vantrel_test::X11Desktop& desktop, Content content) : content_(content) {
  if (content == Content::Text) {
    application_ = "XTerm";
    // The default font is 6x13 pixels: 180x56 characters and the 2-pixel border make 1084x732.
    vantrel_test::ProcessOptions options;
    options.set_env = desktop.environment();
    terminal_ = std::make_unique<vantrel_test::Process>(
        std::vector<std::string>{"xterm", "-T", "Text", "-geometry", "180x56+0+0", "-e", "/usr/bin/python3", "-c",
                                 kTextPrinter},
        options);
    // Polls xdotool for a visible XTerm-class window for up to 20 s, so no measurement starts
    // before the terminal is mapped.
    const bool shown = vantrel_test::eventually(
        [&] { return desktop.run_tool({"xdotool", "search", "--onlyvisible", "--class", "XTerm"}).status == 0; },
        std::chrono::seconds(20));
    if (!shown) throw std::runtime_error("the xterm did not appear: " + terminal_->stderr_text());
    return;
  }
  application_ = "Reaper";
  auto options = vantrel_test::app_window("Mix", application_, kContentSeed, 0, 0, kWidth, kHeight);
  options.text = content == Content::Letters;
  if (content == Content::Pattern) {
    options.animate_fps = kFps;
    options.clock = true;
  }
  test_window_ = desktop.open_window(options);
}

ContentWindow::~ContentWindow() {
  // terminal_ is set only for Text, so no other content owns a process here.
  if (terminal_) terminal_->stop();
}

}  // namespace vantrel_wan
