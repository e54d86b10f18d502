// The browser viewer against the whole real system: headless Chromium (driven by
// viewer/test/e2e/drive.mjs) loads the page that the real vantrel-signaling serves, joins the
// session of the real vantrel-host, which streams test windows of a private X desktop and the
// tone of a private PulseAudio server. The checks look at what the page drew and played and at
// what the test windows received.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <regex>

#include "host_agent.hpp"
#include "process.hpp"
#include "pulse_server.hpp"
#include "signaling_server.hpp"
#include "test_pattern.h"
#include "x11_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vantrel_test::eventually;

// The input window's application may be controlled, the observed one viewed, the blocked one
// never offered.
const char* kConfig = R"(
[permissions]
allow_interact = ["Reaper"]
allow_observe = ["ObservedApp"]
block = ["Terminal"]
)";

// Pattern seeds far apart in the blue channel, so that one window's pixels never pass for the
// other's.
constexpr unsigned kInputSeed = 1, kObservedSeed = 0xa0;

// One mouse button or key event from a test window's log.
struct LoggedEvent {
  std::string kind;    // button_press, key_press, ...
  std::string detail;  // the button number or the key name
  int x = 0, y = 0;    // buttons only
  unsigned state = 0;  // X modifier and button mask
};

std::optional<LoggedEvent> parse_event(const std::string& line) {
  static const std::regex button(R"(^(button_press|button_release) (\d+) (-?\d+) (-?\d+) state=0x([0-9a-f]+)$)");
  static const std::regex key(R"(^(key_press|key_release) (\S+) state=0x([0-9a-f]+)$)");
  std::smatch m;
  if (std::regex_match(line, m, button)) {
    return LoggedEvent{m[1], m[2], std::stoi(m[3]), std::stoi(m[4]), static_cast<unsigned>(std::stoul(m[5], nullptr, 16))};
  }
  if (std::regex_match(line, m, key)) {
    return LoggedEvent{m[1], m[2], 0, 0, static_cast<unsigned>(std::stoul(m[3], nullptr, 16))};
  }
  return std::nullopt;
}

std::vector<LoggedEvent> input_events(const vantrel_test::TestWindow& window, std::size_t from = 0) {
  std::vector<LoggedEvent> events;
  for (const auto& line : window.events(from)) {
    if (auto event = parse_event(line)) events.push_back(*event);
  }
  return events;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// What drive.mjs printed, and the result entry of each action in order.
struct DriveRun {
  int status = -1;
  json output;  // null when drive.mjs printed no JSON
  std::string raw;

  // A copy, so that looking up a key it lacks gives null instead of failing an assertion.
  json at(std::size_t index) const {
    const json results = output.is_object() ? output.value("results", json::array()) : json::array();
    return results.is_array() && index < results.size() ? results[index] : json::object();
  }
  std::string describe() const { return "drive.mjs exited with " + std::to_string(status) + ":\n" + raw; }
};

class Viewer : public ::testing::Test {
 protected:
  // Opens the three windows (the input window last, so that it is on top and the host picks
  // it), plays a 1 kHz tone and starts the host.
  void start(const vantrel_test::TestWindowOptions& input_options, const char* config = kConfig,
             std::vector<std::string> stream_args = {}) {
    blocked_ = desktop_.open_window(vantrel_test::app_window("Shell", "Terminal", 3, 700, 500));
    observed_ = desktop_.open_window(vantrel_test::app_window("Meters", "ObservedApp", kObservedSeed, 600, 40));
    input_ = desktop_.open_window(input_options);
    tone_ = pulse_.play_tone(1000);
    auto env = desktop_.environment();
    env["PULSE_SERVER"] = pulse_.address();
    host_ = std::make_unique<vantrel_test::HostAgent>(
        vantrel_test::HostAgentOptions{server_.ws_url(), config, env, {"-v"}, std::move(stream_args)});
    session_ = host_->session_id();
  }

  void start() { start(vantrel_test::app_window("Mix", "Reaper", kInputSeed, 40, 40)); }

  // The viewer page; the tests that look at the JPEG frames pin the data channel, since the
  // viewer takes media mode wherever the host offers it.
  std::string page_url() const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + (media_ ? "" : "?mode=jpeg");
  }

  std::vector<std::string> drive_argv(const json& actions, const std::optional<std::string>& password,
                                      std::vector<std::string> extra = {}) {
    const auto file = work_ / ("actions-" + std::to_string(runs_++) + ".json");
    vantrel_test::write_file(file, actions.dump());
    std::vector<std::string> argv = {VANTREL_NODE, std::string(VANTREL_SOURCE_DIR) + "/viewer/test/e2e/drive.mjs",
                                     "--url", page_url(), "--session", session_, "--actions-file", file.string(),
                                     "--timeout-ms", "90000"};
    if (password) {
      argv.push_back("--password");
      argv.push_back(*password);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  static DriveRun finish(int status, std::string out, const std::string& err) {
    DriveRun run{status, json(), out + err};
    try {
      run.output = json::parse(out);
    } catch (const json::exception&) {
    }
    return run;
  }

  // Runs the actions in a fresh Chromium and returns what drive.mjs reported.
  DriveRun drive(const json& actions, const std::optional<std::string>& password = std::nullopt,
                 std::vector<std::string> extra = {}) {
    auto result = vantrel_test::run(drive_argv(actions, password, std::move(extra)), {}, 400s);
    return finish(result.status, result.out, result.err);
  }

  // Starts a run whose actions include a "wait_for_file", and waits until it gets there.
  std::unique_ptr<vantrel_test::Process> drive_until_pause(const json& actions, std::vector<std::string> extra = {}) {
    auto browser = std::make_unique<vantrel_test::Process>(drive_argv(actions, std::nullopt, std::move(extra)));
    const bool paused = eventually([&] {
      return browser->stderr_text().find("drive.mjs: waiting for") != std::string::npos || !browser->running();
    }, 400s);
    if (!paused || !browser->running()) {
      ADD_FAILURE() << "drive.mjs did not get to its pause:\n" << browser->stdout_text() << browser->stderr_text();
      return nullptr;
    }
    return browser;
  }

  static DriveRun finish(vantrel_test::Process& browser) {
    const auto status = browser.wait(400s);
    return finish(status.value_or(-1), browser.stdout_text(), browser.stderr_text());
  }

  static void expect_ok(const DriveRun& run) {
    ASSERT_FALSE(run.output.is_null()) << run.describe();
    EXPECT_EQ(run.status, 0) << run.output.dump(1);
    EXPECT_TRUE(run.output.value("ok", false)) << run.output.dump(1);
    EXPECT_EQ(run.output.value("page_errors", json::array()), json::array()) << run.output.dump(1);
  }

  // Checks the RGBA values the page read from a view's canvas against the window's pattern.
  // `tolerance` per value and `mean` on average: JPEG's defaults; a video codec at the bitrate a
  // new connection starts with, with its 4:2:0 colour, is looser.
  static void expect_pattern(const json& pixels_result, const json& points, unsigned seed, int tolerance = 10,
                             double mean = 4.0) {
    ASSERT_TRUE(pixels_result.value("ok", false)) << pixels_result.dump();
    const json pixels = pixels_result.value("pixels", json::array());
    ASSERT_EQ(pixels.size(), points.size());
    int off = 0;
    double total = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto x = points[i][0].get<std::uint32_t>(), y = points[i][1].get<std::uint32_t>();
      const auto want = vantrel_test_pattern(x, y, seed);
      for (int c = 0; c < 3; ++c) {
        const int expected = static_cast<int>((want >> (16 - 8 * c)) & 0xff);
        const int seen = pixels[i][c].get<int>();
        // JPEG (at a quality that drops when the link is busy) and the view's scaling move values
        // a little; red and green step by one per pixel, so a view off by a few pixels fails.
        total += std::abs(seen - expected);
        if (std::abs(seen - expected) > tolerance) {
          ADD_FAILURE() << "pixel (" << x << "," << y << ") channel " << c << ": " << seen << ", expected "
                        << expected << " (seed " << seed << ")";
          ++off;
        }
      }
    }
    EXPECT_EQ(off, 0);
    EXPECT_LT(total / (3.0 * static_cast<double>(points.size())), mean);
  }

  // Points spread over a window, away from the pattern's jumps (every 256 pixels), where the
  // smoothing of a scaled view would blend both sides.
  static json sample_points(unsigned width, unsigned height, int columns, int rows) {
    json points = json::array();
    for (int row = 0; row < rows; ++row) {
      for (int column = 0; column < columns; ++column) {
        auto place = [](unsigned size, int i, int n) {
          unsigned v = static_cast<unsigned>((i + 0.5) * size / n);
          if (v % 256 < 16) v += 16 - v % 256;
          if (v % 256 > 240) v -= v % 256 - 240;
          return std::min(v, size - 1);
        };
        points.push_back({place(width, column, columns), place(height, row, rows)});
      }
    }
    return points;
  }

  vantrel_test::X11Desktop desktop_;
  vantrel_test::PulseServer pulse_;
  vantrel_test::SignalingServer server_;
  vantrel_test::TempDir work_;
  int runs_ = 0;
  std::unique_ptr<vantrel_test::TestWindow> blocked_, observed_, input_;
  std::unique_ptr<vantrel_test::PulseTone> tone_;
  std::unique_ptr<vantrel_test::HostAgent> host_;
  bool media_ = false;  // the viewer's default mode (media) instead of the JPEG frames
  std::string session_;
};

// A window larger than the browser's viewport, so that its view is scaled down: the canvas
// shows the window's pixels, and clicks, wheel turns and keys with modifiers reach the window
// at the window coordinates aimed at.
TEST_F(Viewer, ScaledViewShowsTheWindowAndInputLandsWhereAimed) {
  constexpr unsigned kWidth = 1600, kHeight = 1000;
  start(vantrel_test::app_window("Mix", "Reaper", kInputSeed, 40, 40, kWidth, kHeight));
  const std::size_t from = input_->event_count();
  const json points = sample_points(kWidth, kHeight, 9, 6);
  struct Click {
    int x, y;
    const char* button;
    json modifiers;
    unsigned x_button, mask;  // what the window should log
  };
  const std::vector<Click> clicks = {
      {1234, 876, "left", json::array(), 1, 0},
      {17, 9, "right", {"Control"}, 3, 0x4},
      {kWidth - 3, kHeight - 2, "left", {"Shift"}, 1, 0x1},
      {800, 500, "middle", json::array(), 2, 0},
  };
  json actions = {{{"action", "join"}},
                  {{"action", "wait_view"}, {"window", "input"}, {"min_frames", 1}},
                  {{"action", "pixels"}, {"window", "input"}, {"points", points}}};
  for (const auto& c : clicks) {
    actions.push_back({{"action", "click"}, {"window", "input"}, {"x", c.x}, {"y", c.y}, {"button", c.button},
                       {"modifiers", c.modifiers}});
  }
  struct Key {
    const char* key;  // as Playwright names it
    json modifiers;
    const char* keysym;  // what the window should log
    unsigned mask;
  };
  // Keys a DAW user leans on, some of which the browser would otherwise keep for itself.
  const std::vector<Key> keys = {
      {"a", {"Shift"}, "a", 0x1},
      {"Enter", {"Control", "Shift"}, "Return", 0x5},
      {"c", {"Meta"}, "c", 0x4},  // Command, as Control
      {"z", {"Alt"}, "z", 0x8},
      {"Space", json::array(), "space", 0},
      {"Tab", json::array(), "Tab", 0},
      {"Backspace", json::array(), "BackSpace", 0},
      {"ArrowLeft", json::array(), "Left", 0},
      {"F5", json::array(), "F5", 0},
      {"Escape", json::array(), "Escape", 0},
  };
  for (const auto& k : keys) {
    actions.push_back({{"action", "key"}, {"window", "input"}, {"key", k.key}, {"modifiers", k.modifiers}});
  }
  actions.push_back({{"action", "scroll"}, {"window", "input"}, {"x", 300}, {"y", 700}, {"dy", 120}});
  const auto run = drive(actions);
  expect_ok(run);
  ASSERT_TRUE(run.output.value("ok", false));

  json view = run.at(1)["view"];
  EXPECT_EQ(view["windowWidth"], kWidth);
  EXPECT_EQ(view["frameWidth"], kWidth);
  EXPECT_EQ(view["interactive"], true);
  ASSERT_LT(view["canvasWidth"].get<int>(), static_cast<int>(kWidth)) << "the view is not scaled down: " << view;
  expect_pattern(run.at(2), points, kInputSeed);

  // One page pixel covers several window pixels: a point is hit to within that much.
  const int slack = static_cast<int>(std::ceil(static_cast<double>(kWidth) / view["canvasWidth"].get<int>())) + 1;
  auto near = [&](const LoggedEvent& e, int x, int y) { return std::abs(e.x - x) <= slack && std::abs(e.y - y) <= slack; };
  std::vector<LoggedEvent> events;
  const bool arrived = eventually([&] {
    events = input_events(*input_, from);
    return std::count_if(events.begin(), events.end(), [](const LoggedEvent& e) {
             return e.kind == "button_release" && e.detail == "5";  // the wheel turns, sent last
           }) >= 3;
  }, 60s);
  ASSERT_TRUE(arrived) << joined(input_->events(from)) << host_->log();

  for (const auto& c : clicks) {
    SCOPED_TRACE(std::string(c.button) + " click at " + std::to_string(c.x) + "," + std::to_string(c.y));
    auto press = std::find_if(events.begin(), events.end(), [&](const LoggedEvent& e) {
      return e.kind == "button_press" && e.detail == std::to_string(c.x_button);
    });
    ASSERT_NE(press, events.end()) << joined(input_->events(from));
    EXPECT_TRUE(near(*press, c.x, c.y)) << "pressed at " << press->x << "," << press->y;
    EXPECT_EQ(press->state & 0x4d, c.mask) << std::hex << press->state;  // Shift, Control, Alt (Mod1), Super (Mod4)
    auto release = std::find_if(press, events.end(), [&](const LoggedEvent& e) {
      return e.kind == "button_release" && e.detail == std::to_string(c.x_button);
    });
    ASSERT_NE(release, events.end());
    EXPECT_TRUE(near(*release, c.x, c.y)) << "released at " << release->x << "," << release->y;
    events.erase(events.begin(), std::next(release));  // the next click's events come later
  }
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    auto press = std::find_if(events.begin(), events.end(),
                              [&](const LoggedEvent& e) { return e.kind == "key_press" && e.detail == k.keysym; });
    ASSERT_NE(press, events.end()) << joined(input_->events(from));
    EXPECT_EQ(press->state & 0x4d, k.mask) << std::hex << press->state;
    events.erase(events.begin(), std::next(press));
  }
  for (const auto& e : events) {
    if (e.kind == "button_press" && e.detail == "5") {
      EXPECT_TRUE(near(e, 300, 700)) << e.x << "," << e.y;
    }
  }
  // Nothing held stays held on the host.
  EXPECT_TRUE(input_events(*input_, from).back().kind.ends_with("release"));
  for (const auto& e : input_events(*blocked_)) ADD_FAILURE() << "the blocked window got " << e.kind;
  for (const auto& e : input_events(*observed_)) ADD_FAILURE() << "the observed window got " << e.kind;
}

// Selecting the observed window gives it a view of its own next to the input window's; it
// shows that window's pixels, says it is view-only and sends nothing. Deselecting removes it.
// The browser's screen has two pixels per CSS pixel, which must not move anything either.
TEST_F(Viewer, ASecondWindowIsShownViewOnly) {
  start();
  const auto observed = observed_->id();
  const json points = sample_points(320, 240, 6, 4);
  const json actions = {
      {{"action", "join"}},
      {{"action", "wait_view"}, {"window", "input"}, {"min_frames", 1}},
      {{"action", "select_window"}, {"window", observed}},
      {{"action", "wait_view"}, {"window", observed}, {"min_frames", 1}},
      {{"action", "pixels"}, {"window", observed}, {"points", points}},
      {{"action", "pixels"}, {"window", "input"}, {"points", points}},
      {{"action", "click"}, {"window", observed}, {"x", 50}, {"y", 60}},
      {{"action", "key"}, {"window", observed}, {"key", "b"}},
      {{"action", "scroll"}, {"window", observed}, {"x", 50}, {"y", 60}, {"dy", 400}},
      {{"action", "wait"}, {"ms", 500}},
      // The one click that should arrive anywhere, as a marker.
      {{"action", "click"}, {"window", "input"}, {"x", 200}, {"y", 100}},
      {{"action", "deselect_window"}, {"window", observed}},
      {{"action", "windows"}},
  };
  const std::size_t from = input_->event_count();
  const auto run = drive(actions, std::nullopt, {"--device-scale-factor", "2"});
  expect_ok(run);
  ASSERT_TRUE(run.output.value("ok", false));

  EXPECT_EQ(run.at(2)["success"], true) << run.at(2);
  json input_view = run.at(1)["view"];
  EXPECT_NEAR(input_view["canvasWidth"].get<double>(), 2 * input_view["cssWidth"].get<double>(), 1.0)
      << "not drawn at the screen's density: " << input_view;
  json view = run.at(3)["view"];
  EXPECT_EQ(view["windowId"], std::to_string(observed));
  EXPECT_EQ(view["interactive"], false);
  EXPECT_EQ(view["badge"], "View only");
  EXPECT_EQ(view["frameWidth"], 320);
  expect_pattern(run.at(4), points, kObservedSeed);
  expect_pattern(run.at(5), points, kInputSeed);

  ASSERT_TRUE(input_->wait_for_event("button_release 1 200 100", from, 30s)) << joined(input_->events(from));
  for (const auto& e : input_events(*input_, from)) {
    EXPECT_TRUE(e.detail == "1" && e.x == 200 && e.y == 100) << "the input window got " << e.kind << " " << e.detail;
  }
  for (const auto& e : input_events(*observed_)) ADD_FAILURE() << "the observed window got " << e.kind;

  EXPECT_EQ(run.at(11)["success"], true);
  EXPECT_EQ(run.at(12)["captured"], json::array({std::to_string(input_->id())}));
  EXPECT_TRUE(host_->wait_for_log("requested to stop viewing window " + std::to_string(observed)));
}

// Audio: after "Start audio" the page's audio clock runs and the host's 1 kHz tone is what
// comes out. The statistics overlay shows the frame rate and the state of the connections.
TEST_F(Viewer, AudioPlaysAndTheOverlayShowsTheStream) {
  // A window that keeps changing, so that frames keep coming (a still one is sent once).
  auto input = vantrel_test::app_window("Mix", "Reaper", kInputSeed, 40, 40);
  input.animate_fps = 10;
  start(input);
  const json actions = {
      {{"action", "join"}},
      {{"action", "wait_view"}, {"window", "input"}, {"min_frames", 3}},
      {{"action", "start_audio"}, {"frequency", 1000}, {"duration_ms", 4000}},
      {{"action", "wait_view"}, {"window", "input"}, {"new_frames", 3}},
      {{"action", "wait"}, {"ms", 600}},  // the overlay redraws twice a second
      {{"action", "stats"}},
  };
  const auto run = drive(actions);
  expect_ok(run);
  ASSERT_TRUE(run.output.value("ok", false));

  json audio = run.at(2);
  EXPECT_EQ(audio["clock_advanced"], true) << audio;
  EXPECT_EQ(audio["energy"], true) << audio;
  EXPECT_NEAR(audio["peak_hz"].get<double>(), 1000.0, 15.0) << audio;
  EXPECT_GT(audio["buffer"]["blocks"].get<int>(), 0) << audio;

  json stats = run.at(5);
  EXPECT_GT(stats["fps"].get<double>(), 0.0) << stats;
  EXPECT_EQ(stats["signaling"], "joined");
  EXPECT_EQ(stats["peer"]["channel"], "open") << stats;
  EXPECT_GT(stats["peer"]["candidatesApplied"].get<int>(), 0) << "the host's relayed candidates: " << stats;
  json overlay = stats["overlay"];
  ASSERT_TRUE(overlay.is_object()) << stats;
  EXPECT_TRUE(std::regex_match(overlay.value("Frames", ""), std::regex(R"(\d+\.\d fps)"))) << overlay;
  EXPECT_NE(overlay.value("Frames", ""), "0.0 fps") << overlay;
  EXPECT_EQ(overlay.value("Signaling", ""), "joined") << overlay;
  EXPECT_TRUE(std::regex_match(overlay.value("ICE / peer", ""), std::regex("(connected|completed) / connected")))
      << overlay;
  EXPECT_TRUE(std::regex_match(overlay.value("Audio buffer", ""), std::regex(R"(\d+ ms \(target \d+\)(, caught up \d+× \(\d+ ms dropped\))?)"))) << overlay;
}

// Media mode, the viewer's default: the window arrives as a video track drawn in its view (the
// same pixels as the window), a second window selected gets a track and a view of its own and
// loses them when deselected, input still lands in the input window, the tone plays through the
// Opus track, and the browser's statistics name the codecs.
TEST_F(Viewer, MediaModeShowsEachWindowAsAVideoTrackAndPlaysTheOpusTrack) {
  media_ = true;
  start();
  const std::size_t from = input_->event_count();
  const json input_points = sample_points(320, 240, 6, 4);
  const json observed_points = sample_points(320, 240, 4, 3);
  const std::string observed = std::to_string(observed_->id());
  const json actions = {
      {{"action", "join"}},
      {{"action", "stream_mode"}},
      {{"action", "wait_view"}, {"window", "input"}, {"min_frames", 1}, {"source", "video"}},
      {{"action", "wait"}, {"ms", 1000}},  // a picture sent while the window still painted is replaced
      {{"action", "pixels"}, {"window", "input"}, {"points", input_points}},
      {{"action", "click"}, {"window", "input"}, {"x", 100}, {"y", 50}, {"button", "right"}},
      {{"action", "select_window"}, {"window", observed}},
      {{"action", "wait_view"}, {"window", observed}, {"min_frames", 1}, {"source", "video"}},
      {{"action", "pixels"}, {"window", observed}, {"points", observed_points}},
      {{"action", "deselect_window"}, {"window", observed}},
      {{"action", "wait_view"}, {"window", observed}, {"gone", true}},
      {{"action", "start_audio"}, {"frequency", 1000}, {"duration_ms", 4000}},
      {{"action", "media_stats"}},
  };
  const auto run = drive(actions);
  expect_ok(run);
  ASSERT_TRUE(run.output.value("ok", false));

  const json mode = run.at(1)["stream_mode"];
  EXPECT_EQ(mode["mode"], "media") << mode;
  EXPECT_EQ(mode["hostSupportsMedia"], true) << mode;
  EXPECT_EQ(mode["videoCodecs"], json::array({"VP9", "VP8", "H264"})) << mode;
  expect_pattern(run.at(4), input_points, kInputSeed, 24, 8.0);
  expect_pattern(run.at(8), observed_points, kObservedSeed, 24, 8.0);
  EXPECT_TRUE(eventually([&] {
    for (const auto& event : input_events(*input_, from)) {
      if (event.kind == "button_press" && event.x == 100 && event.y == 50 && event.detail == "3") return true;
    }
    return false;
  })) << joined(input_->events(from));

  json audio = run.at(11);
  EXPECT_EQ(audio["energy"], true) << audio;
  EXPECT_NEAR(audio["peak_hz"].get<double>(), 1000.0, 15.0) << audio;
  json media = run.at(12)["media"];
  ASSERT_TRUE(media.is_object()) << run.at(12);
  ASSERT_FALSE(media["video"].empty()) << media;
  EXPECT_EQ(media["video"][0]["codec"], "VP9") << media;
  EXPECT_EQ(media["video"][0]["width"], 320) << media;
  EXPECT_EQ(media["audio"]["codec"], "opus") << media;
  EXPECT_EQ(media["audio"]["channels"], 2) << media;
  EXPECT_NE(host_->log().find("asked for media mode"), std::string::npos);
}

// Media mode shows every picture the browser decodes, and a window that fits its view one
// device pixel per pixel, at one and at two device pixels per CSS pixel: the canvas holds the
// window's picture unscaled and the screen shows exactly the canvas. The window that moves shows
// its pictures as fast as they are decoded; the still one is compared with the screen.
TEST_F(Viewer, MediaModeShowsEveryDecodedPictureOneDevicePixelPerPixel) {
  media_ = true;
  auto input = vantrel_test::app_window("Mix", "Reaper", kInputSeed, 40, 40, 640, 400);
  input.animate_fps = 30;
  start(input);
  const std::string observed = std::to_string(observed_->id());
  for (const int ratio : {1, 2}) {
    SCOPED_TRACE("device pixel ratio " + std::to_string(ratio));
    const json actions = {
        {{"action", "join"}},
        {{"action", "stream_mode"}},
        {{"action", "wait_view"}, {"window", "input"}, {"min_frames", 10}, {"source", "video"}},
        {{"action", "video_frames"}, {"window", "input"}, {"ms", 8000}},
        {{"action", "select_window"}, {"window", observed}},
        {{"action", "wait_view"}, {"window", observed}, {"min_frames", 1}, {"source", "video"}},
        {{"action", "wait"}, {"ms", 1500}},
        {{"action", "screen_pixels"}, {"window", observed}},
        {{"action", "deselect_window"}, {"window", observed}},
    };
    const auto run = drive(actions, std::nullopt, {"--device-scale-factor", std::to_string(ratio)});
    expect_ok(run);
    ASSERT_TRUE(run.output.value("ok", false));

    const json frames = run.at(3);
    EXPECT_EQ(frames["feed"], "frames") << frames;
    const double decoded = frames["decoded"].get<double>(), shown = frames["shown"].get<double>();
    EXPECT_GT(decoded, 5 * frames["seconds"].get<double>()) << "too few pictures to judge: " << frames;
    EXPECT_GE(shown, 0.95 * decoded) << frames;
    EXPECT_LE(shown, decoded + 4) << frames;  // pictures still on their way at either end

    const json screen = run.at(7);
    const json view = screen["view"];
    EXPECT_EQ(view["frameWidth"], 320) << view;
    EXPECT_EQ(view["canvasWidth"], 320) << "the picture is resampled into the canvas: " << view;
    EXPECT_EQ(view["canvasHeight"], 240) << view;
    EXPECT_DOUBLE_EQ(view["cssWidth"].get<double>() * ratio, 320.0) << view;
    EXPECT_DOUBLE_EQ(view["cssHeight"].get<double>() * ratio, 240.0) << view;
    EXPECT_EQ(screen["compared"], 320 * 240) << screen;
    EXPECT_EQ(screen["identical"], screen["compared"]) << "the screen does not show the canvas as it is: " << screen;
  }
}

// Selections that cross an offer still out, in the browser: the viewer answers every offer two
// seconds late while a window is deselected and selected again, then selected and deselected
// again, each pair before the first change's answer. Every change follows the answer before it,
// no answer is refused, and the views end as the capture list: the window selected again shows
// its pixels (once it changes: a still window's picture may have gone before its track was
// sending), the one deselected again is gone, and the input window goes on showing its own.
TEST_F(Viewer, MediaModeSelectionsThatCrossAnOfferOutEndAsTheCaptureList) {
  media_ = true;
  start();
  const std::string observed = std::to_string(observed_->id());
  const json points = sample_points(320, 240, 4, 3);
  const auto reselected = work_ / "reselected";
  constexpr unsigned kNewSeed = 0x50;
  const json actions = {
      {{"action", "join"}},
      {{"action", "stream_mode"}},
      {{"action", "wait_view"}, {"window", "input"}, {"min_frames", 1}, {"source", "video"}},
      {{"action", "select_window"}, {"window", observed}},
      {{"action", "wait_view"}, {"window", observed}, {"min_frames", 1}, {"source", "video"}},
      {{"action", "wait"}, {"ms", 3000}},
      // Deselected and selected again while the deselection's offer waits for its answer.
      {{"action", "deselect_window"}, {"window", observed}},
      {{"action", "select_window"}, {"window", observed}},
      {{"action", "wait"}, {"ms", 5000}},
      {{"action", "wait_for_file"}, {"path", reselected.string()}},
      {{"action", "wait_view"}, {"window", observed}, {"min_frames", 1}, {"source", "video"}},
      {{"action", "wait"}, {"ms", 1500}},
      {{"action", "pixels"}, {"window", observed}, {"points", points}},
      // Deselected, then selected and deselected again while the selection's offer is out.
      {{"action", "deselect_window"}, {"window", observed}},
      {{"action", "wait"}, {"ms", 3000}},
      {{"action", "select_window"}, {"window", observed}},
      {{"action", "deselect_window"}, {"window", observed}},
      {{"action", "wait"}, {"ms", 5000}},
      {{"action", "wait_view"}, {"window", observed}, {"gone", true}},
      {{"action", "pixels"}, {"window", "input"}, {"points", points}},
      {{"action", "stream_mode"}},
  };
  auto browser = drive_until_pause(actions, {"--answer-delay-ms", "2000"});
  ASSERT_TRUE(browser);
  observed_->command("seed " + std::to_string(kNewSeed));
  vantrel_test::write_file(reselected, "");
  const auto run = finish(*browser);
  expect_ok(run);
  ASSERT_TRUE(run.output.value("ok", false)) << host_->log();

  expect_pattern(run.at(12), points, kNewSeed, 24, 8.0);
  expect_pattern(run.at(19), points, kInputSeed, 24, 8.0);
  EXPECT_EQ(run.at(20)["stream_mode"]["windowsByMid"].size(), 1u) << run.at(20);
  EXPECT_EQ(host_->count_in_log("Failed to set remote answer"), 0u) << host_->log();
  // The switch to media mode and one offer for each change.
  EXPECT_EQ(host_->count_in_log("Sent media offer to"), 7u) << host_->log();
}

// A still window of coloured text in media mode: within a second of its first picture the browser's
// decoded picture is as sharp as the window itself, in colour too (the host's screen encoder tops
// the picture off at full colour resolution). Every pixel of a band across the window is compared,
// as the browser decoded it (how the view draws it is the viewer's part).
TEST_F(Viewer, MediaModeShowsAStillWindowSharpInColourWithinASecond) {
  media_ = true;
  constexpr unsigned kWidth = 480, kHeight = 300, kSeed = 5, kTop = 60, kRows = 48;
  auto options = vantrel_test::app_window("Mix", "Reaper", kSeed, 40, 40, kWidth, kHeight);
  options.text = true;
  start(options);
  json points = json::array();
  for (unsigned y = kTop; y < kTop + kRows; ++y) {
    for (unsigned x = 0; x < kWidth; ++x) points.push_back({x, y});
  }
  const json actions = {
      {{"action", "join"}},
      {{"action", "wait_view"}, {"window", "input"}, {"min_frames", 1}, {"source", "video"}},
      {{"action", "wait"}, {"ms", 1000}},
      {{"action", "decoded_pixels"}, {"window", "input"}, {"points", points}},
      {{"action", "media_stats"}},
  };
  const auto run = drive(actions);
  expect_ok(run);
  EXPECT_EQ(run.at(3)["size"], json::array({kWidth, kHeight}));
  const json pixels = run.at(3).value("pixels", json::array());
  ASSERT_EQ(pixels.size(), points.size()) << run.at(3).dump().substr(0, 500);
  double rgb_error = 0, luma_error = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto want = vantrel_text_pattern(points[i][0].get<std::uint32_t>(), points[i][1].get<std::uint32_t>(), kSeed);
    const double weights[3] = {0.299, 0.587, 0.114};
    double luma_seen = 0, luma_want = 0;
    for (int c = 0; c < 3; ++c) {
      const double expected = static_cast<double>((want >> (16 - 8 * c)) & 0xff);
      const double seen = pixels[i][c].get<double>();
      rgb_error += (seen - expected) * (seen - expected);
      luma_seen += weights[c] * seen;
      luma_want += weights[c] * expected;
    }
    luma_error += (luma_seen - luma_want) * (luma_seen - luma_want);
  }
  auto psnr = [](double mse) { return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse); };
  const double n = static_cast<double>(points.size());
  const double rgb = psnr(rgb_error / (3 * n)), luma = psnr(luma_error / n);
  const json media = run.at(4)["media"];
  std::cout << "[ measured ] still text window decoded 1 s after its first picture: RGB PSNR " << rgb << " dB, luma " << luma
            << " dB; " << media.dump() << std::endl;
  EXPECT_GE(rgb, 42.0);
  EXPECT_GE(luma, 48.0);
  ASSERT_TRUE(media.is_object() && !media["video"].empty()) << media;
  EXPECT_EQ(media["video"][0]["codec"], "VP9") << media;
}

// A protected session: a wrong password and a missing one each say what went wrong, and the
// right one gets the stream.
TEST_F(Viewer, PasswordsAreCheckedWithClearMessages) {
  start(vantrel_test::app_window("Mix", "Reaper", kInputSeed, 40, 40), kConfig, {"--password", "s3cret!"});
  const json actions = {
      {{"action", "join"}, {"password", "guess"}, {"wait", "stopped"}},
      {{"action", "join"}, {"password", ""}, {"wait", "stopped"}},
      {{"action", "join"}, {"password", "s3cret!"}},
      {{"action", "wait_view"}, {"window", "input"}, {"min_frames", 1}},
  };
  const auto run = drive(actions);
  expect_ok(run);
  ASSERT_TRUE(run.output.value("ok", false));
  EXPECT_EQ(run.at(0)["status"]["kind"], "error");
  EXPECT_TRUE(run.at(0)["status"]["text"].get<std::string>().starts_with("Wrong password for this session.")) << run.at(0);
  EXPECT_EQ(run.at(1)["status"]["kind"], "error");
  EXPECT_TRUE(run.at(1)["status"]["text"].get<std::string>().starts_with("This session needs a password.")) << run.at(1);
  EXPECT_EQ(run.at(2)["state"], "joined");
  EXPECT_EQ(host_->count_in_log("s3cret!"), 0u);
}

// Leaving and joining again gets the stream back. After the signaling server restarts, the host
// registers a new session: the viewer says that its session has ended instead of trying the old
// id again and again, and joins the new id when given it; the host drops the old client.
TEST_F(Viewer, LeavingRejoiningAndAServerRestart) {
  start();
  const auto restarted = work_ / "restarted";
  const json actions = {
      {{"action", "join"}},
      {{"action", "wait_view"}, {"window", "input"}, {"min_frames", 1}},
      {{"action", "leave"}},
      {{"action", "join"}},
      {{"action", "wait_view"}, {"window", "input"}, {"min_frames", 1}},
      {{"action", "wait_for_file"}, {"path", restarted.string()}},
      {{"action", "error"}},
      {{"action", "join"}, {"session_file", restarted.string()}},
      {{"action", "wait_view"}, {"window", "input"}, {"min_frames", 1}},
      {{"action", "click"}, {"window", "input"}, {"x", 123}, {"y", 45}},
      {{"action", "stats"}},
  };
  auto browser = drive_until_pause(actions);
  ASSERT_TRUE(browser);
  EXPECT_TRUE(eventually([&] {
    return host_->count_in_log("Remote client connected: ") == 2 && host_->count_in_log("Remote client disconnected: ") == 1;
  })) << host_->log();

  server_.kill();
  server_.restart();
  std::string second_session;
  ASSERT_TRUE(eventually([&] {
    std::smatch match;
    const std::string log = host_->log();
    if (!std::regex_search(log, match, std::regex("Reconnected to signaling server with session: ([0-9a-f-]{36})"))) {
      return false;
    }
    second_session = match[1];
    return true;
  }, 60s)) << host_->log();
  const std::size_t from = input_->event_count();
  vantrel_test::write_file(work_ / "restarted.part", second_session);
  std::filesystem::rename(work_ / "restarted.part", restarted);  // whole, or not there at all

  const auto run = finish(*browser);
  expect_ok(run);
  ASSERT_TRUE(run.output.value("ok", false));
  EXPECT_EQ(run.at(2)["status"]["text"], "You left the session.");
  const std::string ended = run.at(6)["text"];
  EXPECT_NE(ended.find("session has ended"), std::string::npos) << ended;
  EXPECT_EQ(run.at(10)["signaling"], "joined");
  EXPECT_TRUE(input_->wait_for_event("button_press 1 123 45", from, 30s)) << joined(input_->events(from));
  // The host let go of the client of the ended session: it can never reach it again.
  EXPECT_TRUE(host_->wait_for_log("Removing 1 client(s) of the previous session")) << host_->log();
}

// The host announces its windows again only when the set of windows changes. A window resized
// since is shown at its new size and input still lands where aimed; a window closed on the host
// loses its view once the host's list leaves it out, instead of showing its last image for good.
TEST_F(Viewer, ResizedAndClosedWindows) {
  start();
  const auto changed = work_ / "changed";
  const json actions = {
      {{"action", "join"}},
      {{"action", "select_window"}, {"window", observed_->id()}},
      {{"action", "wait_view"}, {"window", observed_->id()}, {"min_frames", 1}},
      {{"action", "wait_view"}, {"window", "input"}, {"min_frames", 1}},
      {{"action", "wait_for_file"}, {"path", changed.string()}},
      {{"action", "wait_view"}, {"window", "input"}, {"frame_width", 500}},
      {{"action", "click"}, {"window", "input"}, {"x", 480}, {"y", 290}},
      {{"action", "wait_view"}, {"window", observed_->id()}, {"gone", true}},
      {{"action", "click"}, {"window", "input"}, {"x", 20}, {"y", 10}},
  };
  auto browser = drive_until_pause(actions);
  ASSERT_TRUE(browser);
  const std::size_t from = input_->event_count();
  input_->command("resize 500 300");
  observed_->kill();
  vantrel_test::write_file(changed, "");
  const auto run = finish(*browser);
  expect_ok(run);

  // The view measures the window as it is now, not as it was announced.
  json resized = run.at(5)["view"];
  EXPECT_EQ(resized["windowWidth"], 500) << resized;
  EXPECT_EQ(resized["windowHeight"], 300) << resized;
  EXPECT_TRUE(input_->wait_for_event("button_press 1 480 290", from, 30s)) << joined(input_->events(from));
  EXPECT_TRUE(input_->wait_for_event("button_press 1 20 10", from, 30s)) << joined(input_->events(from));
  EXPECT_EQ(run.at(7)["status"]["text"], "The host no longer shares “Meters”.") << run.at(7);
}

}  // namespace
