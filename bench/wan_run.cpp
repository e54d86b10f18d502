/*
 * Runs one measurement of the wan benchmark. Stage brings up the emulated link, the signaling
 * server and the host inside it; then either the aiortc client or the drive.mjs browser script
 * joins from the client side, waits out the warm-up and measures. Window snapshots the host's CPU
 * time and the link's counters towards the client at the start and end of the measured time, and
 * the from_* functions turn each client's JSON report into Figures. measure_media_client_cpu
 * reuses Stage to compare the host's CPU with one and with two media viewers. A Stage must exist
 * before any client starts, because the client commands run inside the link and need the server's
 * URL and the session.
 */
#include "wan_run.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "host_agent.hpp"
#include "json_line_peer.hpp"
#include "emulated_link.hpp"
#include "process.hpp"
#include "signaling_server.hpp"
#include "test_pattern.h"
#include "window_psnr.hpp"

namespace vantrel_wan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The browser driver script, located in the source directory the build defines; chromium runs and
// the media CPU measurement start it with node on the link's client side.
const std::string kDrive = std::string(VANTREL_SOURCE_DIR) + "/viewer/test/e2e/drive.mjs";

// User plus system CPU time of a process so far, from /proc/PID/stat; nothing once it is gone.
std::optional<double> cpu_seconds_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The process name in parentheses may itself contain spaces or ')', so fields are read after the
  // last ')'. If the process is gone, the read is empty, no ')' is found and nothing is returned.
  const auto end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return std::nullopt;
  // The +2 skips the ')' and the space after it, so the first field read is the state, field 3.
  std::istringstream fields(text.substr(end_of_name + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the name: state (3) ... utime is field 14 and stime field 15 of the whole line.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stod(field);
    if (index == 15) stime = std::stod(field);
  }
  // utime and stime are in clock ticks, so dividing by the ticks per second gives seconds; for
  // example, 250 ticks at 100 a second is 2.5 s.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Reads the kernel's short command name and strips the trailing newline, so it can be compared
// with "vantrel-host".
std::string process_name(pid_t pid) {
  std::string name = vantrel_test::read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Anything that is not a JSON number becomes an empty optional instead of 0, so an absent figure
// stays distinct from a zero one.
std::optional<double> number(const json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

std::string milliseconds(const json& value) {
  const auto n = number(value);
  return n ? fmt::format("{:.0f} ms", *n) : "-";
}

// The window with the most frames in a report's "windows".
json busiest_window(const json& windows) {
  // The first window is taken whatever its count, and a later one replaces it only if it has
  // strictly more frames, so ties keep the earlier window. With no windows, the result is an empty
  // object.
  json best = json::object();
  std::uint64_t most = 0;
  for (const auto& [id, info] : windows.items()) {
    const auto frames = info.value("frames", std::uint64_t{0});
    if (best.empty() || frames > most) {
      best = info;
      most = frames;
    }
  }
  return best;
}

// The one-minute load average, the first number in /proc/loadavg, or 0 if it cannot be read.
double load_average() {
  std::ifstream file("/proc/loadavg");
  double one = 0;
  file >> one;
  return one;
}

vantrel_test::EmulatedLinkOptions link_options(const RunSetup& setup) {
  // Milliseconds become whole microseconds, rounded, so 0.5 ms gives 500 us.
  const auto ms = [](double value) { return std::chrono::microseconds(std::llround(value * 1000)); };
  return vantrel_test::EmulatedLinkOptions::symmetric({.megabits_per_second = setup.link.megabits_per_second,
                                                       .delay = ms(setup.link.delay_ms),
                                                       .jitter = ms(setup.link.jitter_ms),
                                                       .loss_percent = setup.link.loss_percent,
                                                       .queue_packets = setup.queue_packets});
}

bool reports_audio_drops(const std::string& log) {
  // Case-insensitive. It matches a line with "audio" before or after "drop" or "skip" (so
  // "dropped" and "skipping" count), never a match that spans lines.
  static const std::regex kDrops(R"(audio[^\n]*(drop|skip)|(drop|skip)[^\n]*audio)", std::regex::icase);
  return std::regex_search(log, kDrops);
}

// The stream of one run: link, server, host.
struct Stage {
  // The fields are built in declaration order (link, server, host, session), and each initializer
  // uses the ones before it: the server and host run inside the link, and the host needs the
  // server's URL. Reordering the fields would break this.
  Stage(const RunSetup& setup, const ContentWindow& window, const vantrel_test::X11Desktop& desktop,
        const vantrel_test::PulseServer& pulse)
      : link(link_options(setup)),
        server([&] {
          vantrel_test::SignalingServerOptions options;
          options.bind = vantrel_test::EmulatedLink::kHostAddress;
          options.command_prefix = link.in_host({});
          options.binary = setup.server_binary;
          options.args = {"--web-root", setup.viewer_dir};
          return options;
        }()),
        host([&] {
          auto env = desktop.environment();
          // Without audio the host finds no sound server and gives the audio up.
          env["PULSE_SERVER"] = setup.audio ? pulse.address() : "unix:/nonexistent/vantrel-no-sound";
          vantrel_test::HostAgentOptions options{server.ws_url(),
                                                 "[permissions]\nallow_interact = [\"" + window.application() + "\"]\n",
                                                 env};
          options.args = {};  // -v would log every frame
          options.command_prefix = link.in_host({});
          options.binary = setup.host_binary;
          return options;
        }()),
        session(host.session_id()) {
    // host_cpu reads this process's CPU. If the launched process has another name, the run only
    // prints a note and carries on.
    const std::string name = process_name(host.process().pid());
    if (name != "vantrel-host") {
      fmt::print("  note: the host's process is called {:?}: its CPU figure may not be the host's\n", name);
    }
  }

  // Gives 0 once the host's stat file can no longer be read.
  double host_cpu() { return cpu_seconds_of(host.process().pid()).value_or(0); }

  vantrel_test::EmulatedLink link;
  vantrel_test::SignalingServer server;
  vantrel_test::HostAgent host;
  std::string session;
};

// The measured time: the host's CPU and what the link did towards the client.
struct Window {
  double cpu0 = 0, cpu1 = 0;
  vantrel_test::PathStats link0, link1;
  // start and stop must bracket the measured time, and add_to reports the differences between the
  // two snapshots.
  void start(Stage& stage) {
    cpu0 = stage.host_cpu();
    link0 = stage.link.stats().to_client;
  }
  void stop(Stage& stage) {
    cpu1 = stage.host_cpu();
    link1 = stage.link.stats().to_client;
  }
  void add_to(Figures& f, double seconds) const {
    // CPU seconds are divided by the client's measured seconds, floored at 1 ms so a zero duration
    // cannot divide by zero; for example, 0.6 s of CPU over 30 s is 0.02 cores.
    f.host_cpu_cores = (cpu1 - cpu0) / std::max(1e-3, seconds);
    // Drop and loss counts are differences of the link's running totals towards the client.
    f.link_drops = link1.queue_dropped_packets - link0.queue_dropped_packets;
    f.link_lost = link1.lost_packets - link0.lost_packets;
    // The load average is read when add_to runs; it is not averaged over the window.
    f.load_average = load_average();
  }
};

// The aiortc client's video figures come from its busiest window and stay at their defaults when
// the report has no windows.
Figures from_aiortc(const json& report) {
  Figures f;
  f.seconds = report.value("seconds", 0.0);
  f.kbps = report.value("kbps", 0.0);
  const json window = busiest_window(report.value("windows", json::object()));
  if (!window.empty()) {
    f.fps = window.value("fps", 0.0);
    f.incomplete_frames = window.value("incomplete", std::uint64_t{0});
    f.delay_p50_ms = number(window["delay_ms"]["p50"]);
    f.delay_p95_ms = number(window["delay_ms"]["p95"]);
    f.delay_max_ms = number(window["delay_ms"]["max"]);
    f.kbytes_per_frame = number(window["kbytes_per_frame"]);
    if (auto q = number(window["quality"]["last"])) f.quality_last = static_cast<int>(*q);
    if (auto q = number(window["quality"]["median"])) f.quality_median = static_cast<int>(*q);
  }
  const json& audio = report["audio"];
  f.audio_blocks_per_second = audio.value("blocks_per_second", 0.0);
  f.audio_position_gaps = audio.value("position_gaps", std::uint64_t{0});
  // Missing audio frames are counted in whole blocks of 960, rounding down, so 1500 missing frames
  // count as 1 block.
  f.audio_missing_blocks = audio.value("missing_frames", std::uint64_t{0}) / 960;
  f.audio_partial_blocks = audio.value("partial_blocks", std::uint64_t{0});
  f.audio_gap_p99_ms = number(audio["arrival_gap_ms"]["p99"]);
  f.audio_gap_max_ms = number(audio["arrival_gap_ms"]["max"]);
  f.audio_delay_moved_ms = audio.value("delay_moved_ms", 0.0);
  f.video_kbps = number(report["video_kbps"]);
  f.notes = fmt::format("video {:.0f} kbit/s, audio {:.0f} kbit/s", report.value("video_kbps", 0.0),
                        report.value("audio_kbps", 0.0));
  return f;
}

// How long after the data channel opened the audio counts as the start of the stream.
constexpr auto kFirstSeconds = 2s;

Figures run_aiortc(const RunSetup& setup, const ContentWindow& content, const vantrel_test::X11Desktop& desktop,
                   Stage& stage, const Sleep& sleep) {
  vantrel_test::TempDir frames;
  vantrel_test::JsonLinePeer client("remote_client.py",
                                    {frames.path().string(), "--address", vantrel_test::EmulatedLink::kClientAddress},
                                    {}, stage.link.in_client({}));
  client.request({{"cmd", "join"}, {"url", stage.server.ws_url()}, {"session_id", stage.session}, {"password", nullptr}},
                 40s);
  client.request({{"cmd", "wait_open"}, {"timeout", 60}}, 70s);
  // The client's figures start when its channel opens.
  sleep(kFirstSeconds);
  const json first = client.request({{"cmd", "metrics"}, {"reset", true}});
  // Sleeps for the rest of the warm-up, clamped at 0, so a warm-up under 2 s starts measuring
  // right after the first sample.
  sleep(std::max<std::chrono::milliseconds>(0ms, setup.warmup - kFirstSeconds));
  // This reset discards the warm-up, so the final metrics cover only the measured time.
  client.request({{"cmd", "metrics"}, {"reset", true}});
  Window window;
  window.start(stage);
  const auto client_cpu0 = cpu_seconds_of(client.process().pid());
  sleep(setup.measured);
  window.stop(stage);
  const auto client_cpu1 = cpu_seconds_of(client.process().pid());
  Figures f = from_aiortc(client.request({{"cmd", "metrics"}}));
  // The host's CPU and the link counters are divided by the client's own measured seconds, not by
  // the sleep's length.
  window.add_to(f, f.seconds);
  // Computed only when both reads worked, since the client's process could have gone in between.
  if (client_cpu0 && client_cpu1) f.client_cpu_cores = (*client_cpu1 - *client_cpu0) / std::max(1e-3, f.seconds);
  // Taken from the first sample only when the host had audio and the sample reported it; otherwise
  // the first-seconds audio goal is not added.
  if (setup.audio && first.contains("audio")) f.audio_first_blocks_per_second = number(first["audio"]["blocks_per_second"]);
  // For content that does not move and has an X window, the client's last saved JPEG of that
  // window is compared with the window's pixels; the terminal has no window id and is skipped.
  if (!moving(content.content()) && content.window_id()) {
    f.still_psnr_db =
        vantrel_test::psnr_against_window(desktop, *content.window_id(), frames.path() / fmt::format("window-{}.jpg", *content.window_id()));
  }
  client.try_request({{"cmd", "quit"}}, 5s);
  return f;
}

// Waits for drive.mjs to write "MARK name", in short steps so that an interruption is noticed.
void wait_for_mark(vantrel_test::Process& drive, const std::string& name, std::chrono::milliseconds timeout,
                   const Sleep& sleep) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each wait on stderr lasts 200 ms, so the loop checks the driver and the deadline about five
  // times a second.
  while (!drive.wait_for_output("MARK " + name + "\n", 200ms, /*from_stderr=*/true)) {
    // sleep(0ms) passes control to the caller's Sleep, which is where an interruption is noticed
    // between waits.
    sleep(0ms);
    // If the driver has exited or the deadline has passed, the wait ends with an error that
    // includes both of the driver's outputs.
    if (!drive.running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the viewer did not reach " + name + ": " + drive.stdout_text() + drive.stderr_text());
    }
  }
}

// The viewer's page, pinned to one stream mode.
std::string viewer_url(const Stage& stage, Mode mode) { return stage.server.http_url() + "?mode=" + name_of(mode); }

// Joins and waits until the input window shows pictures of the mode's source.
json join_actions(Mode mode) {
  // Waits for at least one picture in the input window from the source the mode uses: video for
  // media, JPEG otherwise.
  return json::array({
      {{"action", "join"}},
      {{"action", "wait_view"}, {"window", "input"}, {"min_frames", 1}, {"source", mode == Mode::Media ? "video" : "jpeg"}},
  });
}

// The band of the letters window whose pixels are read back from the viewer: every pixel of 32
// rows across the middle (about 41,000 points).
constexpr unsigned kBandTop = 384, kBandRows = 32;

// 32 rows of 1280 points, 40,960 in all, covering rows 384 to 415, each point an [x, y] pair.
json band_points() {
  json points = json::array();
  for (unsigned y = kBandTop; y < kBandTop + kBandRows; ++y) {
    for (unsigned x = 0; x < kWidth; ++x) points.push_back({x, y});
  }
  return points;
}

// PSNR (RGB, luma) of the pixels read back from the browser against the letters they should be.
std::optional<std::pair<double, double>> letters_psnr(const json& points, const json& pixels) {
  // Returns nothing when the browser sent no array or a different count than was asked for, so a
  // short read leaves the PSNR empty.
  if (!pixels.is_array() || pixels.size() != points.size() || points.empty()) return std::nullopt;
  double rgb_error = 0, luma_error = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto want = vantrel_text_pattern(points[i][0].get<std::uint32_t>(), points[i][1].get<std::uint32_t>(),
                                           kContentSeed);
    const double weights[3] = {0.299, 0.587, 0.114};
    double luma_seen = 0, luma_want = 0;
    for (int c = 0; c < 3; ++c) {
      // For c = 0, 1, 2 the shift is 16, 8 and 0, taking red, green and blue from the packed pixel
      // the pattern gives for that point.
      const double expected = static_cast<double>((want >> (16 - 8 * c)) & 0xff);
      const double seen = pixels[i][c].get<double>();
      rgb_error += (seen - expected) * (seen - expected);
      luma_seen += weights[c] * seen;
      luma_want += weights[c] * expected;
    }
    // Luma uses the weights 0.299, 0.587 and 0.114 on both the seen and the expected pixel, giving
    // one error value per point against three for RGB.
    luma_error += (luma_seen - luma_want) * (luma_seen - luma_want);
  }
  // A perfect match (zero error) is reported as 99 dB instead of infinity. For example, every
  // channel off by 1 gives an MSE of 1 and 10 log10(65025), about 48.1 dB.
  auto psnr = [](double mse) { return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse); };
  const double n = static_cast<double>(points.size());
  // The RGB error is averaged over 3n channel values, the luma error over n points.
  return std::pair{psnr(rgb_error / (3 * n)), psnr(luma_error / n)};
}

void add_glass(Figures& f, const json& glass) {
  // Glass figures stay missing when the viewer did not measure them, as for windows without a
  // clock.
  if (!glass.is_object()) return;
  f.glass_p50_ms = number(glass["glass_ms"]["p50"]);
  f.glass_p95_ms = number(glass["glass_ms"]["p95"]);
  f.glass_max_ms = number(glass["glass_ms"]["max"]);
  f.clock_reads = glass.value("clock_reads", std::uint64_t{0});
  f.clock_unreadable = glass.value("clock_unreadable", std::uint64_t{0});
  f.freezes = glass.value("freezes", std::uint64_t{0});
  f.longest_gap_ms = number(glass["longest_gap_ms"]);
}

Figures from_chromium_media(const json& measured) {
  Figures f;
  f.seconds = measured.value("seconds", 0.0);
  f.fps = measured.value("fps_shown", 0.0);
  // Reading media with a default avoids touching a missing key, and kbps falls back to 0 when it
  // is absent.
  const json media = measured.value("media", json());
  if (media.is_object()) {
    f.kbps = number(media["kbps"]).value_or(0);
    f.audio_concealed_percent = number(media["audio_concealed_percent"]);
    const json& video = media["video"];
    if (video.is_object()) {
      // The decoded rate comes from the video stats, and shown_goal compares the fps shown against
      // it.
      f.decoded_fps = number(video["fps"]);
      f.notes = fmt::format("{} {}x{}, getStats {} fps, jitter buffer {}, loss {} %, audio {}, rtt {}",
                            video.value("codec", "?"), video.value("width", 0), video.value("height", 0),
                            number(video["fps"]).value_or(0), milliseconds(video["jitterBufferMs"]),
                            number(video["lossPercent"]).value_or(0),
                            media["audio_codec"].is_string() ? media["audio_codec"].get<std::string>() : "none",
                            milliseconds(media["rttMs"]));
    }
  }
  return f;
}

// In JPEG mode in the browser, delays and audio come straight from the measured step; partial
// audio blocks are not read here.
Figures from_chromium(const json& measured) {
  Figures f;
  f.seconds = measured.value("seconds", 0.0);
  f.fps = measured.value("fps_shown", 0.0);
  f.kbps = measured.value("kbps", 0.0);
  f.delay_p50_ms = number(measured["delay_ms"]["p50"]);
  f.delay_p95_ms = number(measured["delay_ms"]["p95"]);
  f.delay_max_ms = number(measured["delay_ms"]["max"]);
  f.kbytes_per_frame = number(measured["kbytes_per_frame"]);
  const json& audio = measured["audio"];
  f.audio_blocks_per_second = audio.value("blocks_per_second", 0.0);
  f.audio_position_gaps = audio.value("position_gaps", std::uint64_t{0});
  f.audio_missing_blocks = audio.value("missing_frames", std::uint64_t{0}) / 960;
  f.audio_gap_p99_ms = number(audio["arrival_gap_ms"]["p99"]);
  f.audio_gap_max_ms = number(audio["arrival_gap_ms"]["max"]);
  f.audio_delay_moved_ms = audio.value("delay_moved_ms", 0.0);
  const json& player = audio["player"];
  f.notes = fmt::format("{:.1f} frames/s completed (delay p95 {}), audio player {}: {} blocks late, {} skipped",
                        measured.value("fps_completed", 0.0), milliseconds(measured["complete_delay_ms"]["p95"]),
                        player.value("state", "?"), player.value("late", 0), player.value("skipped", 0));
  return f;
}

Figures run_chromium(const RunSetup& setup, const ContentWindow& content, Stage& stage, const Sleep& sleep) {
  const bool media = setup.mode == Mode::Media;
  json actions = join_actions(setup.mode);
  // The letters' pixels are read back only in media mode, 1 s after the first picture, once as
  // decoded and once as shown.
  const bool letters = media && content.content() == Content::Letters;
  const json points = letters ? band_points() : json::array();
  if (letters) {
    actions.push_back({{"action", "wait"}, {"ms", 1000}});
    actions.push_back({{"action", "decoded_pixels"}, {"window", "input"}, {"points", points}});
    actions.push_back({{"action", "pixels"}, {"window", "input"}, {"points", points}});
  }
  // After the join and any letter reads, a 500 ms tone at 1000 Hz starts the audio, followed by
  // the warm-up and then the measurement, with marks before and after it so the host's side can be
  // sampled at the same moments.
  for (json step : json::array({
           {{"action", "start_audio"}, {"frequency", 1000}, {"duration_ms", 500}},
           {{"action", "wait"}, {"ms", setup.warmup.count()}},
           {{"action", "mark"}, {"name", "measure"}},
           {{"action", "measure"},
            {"ms", setup.measured.count()},
            {"window", "input"},
            {"glass", content.has_clock()},
            {"media", media}},
           {{"action", "mark"}, {"name", "measured"}},
       })) {
    actions.push_back(std::move(step));
  }
  // In a file: the letters' points are far longer than one command-line argument may be.
  vantrel_test::TempDir dir;
  vantrel_test::write_file(dir / "actions.json", actions.dump());
  vantrel_test::Process drive(stage.link.in_client({"node", kDrive, "--url", viewer_url(stage, setup.mode), "--session",
                                                    stage.session, "--actions-file", (dir / "actions.json").string(),
                                                    "--timeout-ms", "60000"}));
  // The limits leave room: the warm-up plus 120 s to reach the measurement, and the measured time
  // plus 60 s to finish it.
  wait_for_mark(drive, "measure", setup.warmup + 120s, sleep);
  // The host's CPU and the link are sampled at the marks, so they cover about the same time as the
  // viewer's measurement.
  Window window;
  window.start(stage);
  wait_for_mark(drive, "measured", setup.measured + 60s, sleep);
  window.stop(stage);
  if (!drive.wait(30s)) throw std::runtime_error("drive.mjs did not finish");
  // Parsed without exceptions, so a stdout that is not JSON is marked as discarded and reported
  // together with stderr.
  const json result = json::parse(drive.stdout_text(), nullptr, false);
  if (result.is_discarded()) throw std::runtime_error("no result from drive.mjs: " + drive.stderr_text());
  json decoded, shown;
  // The pixel reads come before the measure step in the actions, so decoded and shown are already
  // set when it is reached; only the first measure step is used.
  for (const auto& step : result.value("results", json::array())) {
    if (step.value("action", "") == "decoded_pixels") decoded = step.value("pixels", json());
    if (step.value("action", "") == "pixels") shown = step.value("pixels", json());
    if (step.value("action", "") != "measure") continue;
    Figures f = media ? from_chromium_media(step) : from_chromium(step);
    add_glass(f, step.value("glass", json()));
    // Missing or mismatched reads leave the letters' PSNRs empty, which the sharpness goals count
    // as failed.
    if (letters) {
      if (auto psnr = letters_psnr(points, decoded)) std::tie(f.decoded_rgb_psnr_db, f.decoded_luma_psnr_db) = *psnr;
      if (auto psnr = letters_psnr(points, shown)) std::tie(f.shown_rgb_psnr_db, f.shown_luma_psnr_db) = *psnr;
    }
    window.add_to(f, f.seconds);
    return f;
  }
  // A result with no measure step is an error, with the whole result in the message.
  throw std::runtime_error("the viewer measured nothing: " + result.dump());
}

}  // namespace

std::optional<Client> parse_client(const std::string& name) {
  if (name == "aiortc") return Client::Aiortc;
  if (name == "chromium") return Client::Chromium;
  return std::nullopt;
}

std::string name_of(Client client) { return client == Client::Aiortc ? "aiortc" : "chromium"; }

std::optional<Mode> parse_mode(const std::string& name) {
  if (name == "jpeg") return Mode::Jpeg;
  if (name == "media") return Mode::Media;
  return std::nullopt;
}

std::string name_of(Mode mode) { return mode == Mode::Jpeg ? "jpeg" : "media"; }

Figures measure_run(const RunSetup& setup, const ContentWindow& window, const vantrel_test::X11Desktop& desktop,
                    const vantrel_test::PulseServer& pulse, const Sleep& sleep) {
  // The stage lives for the whole run, and the host's log is searched after the client has
  // finished, so drops logged at any point during the run count.
  Stage stage(setup, window, desktop, pulse);
  Figures figures = setup.client == Client::Aiortc ? run_aiortc(setup, window, desktop, stage, sleep)
                                                  : run_chromium(setup, window, stage, sleep);
  figures.host_reported_audio_drops = reports_audio_drops(stage.host.log());
  return figures;
}

ClientCpu measure_media_client_cpu(const RunSetup& setup, const ContentWindow& window,
                                   const vantrel_test::X11Desktop& desktop, const vantrel_test::PulseServer& pulse,
                                   const Sleep& sleep) {
  Stage stage(setup, window, desktop, pulse);
  vantrel_test::TempDir dir;
  // The file the viewers wait for; writing it releases both at once after the host's CPU has been
  // measured.
  const std::string done = (dir.path() / "done").string();
  // Each viewer: join, show video, then hold until the measurement is over and say what it
  // showed for a moment, with both still connected.
  json actions = join_actions(Mode::Media);
  // Each viewer marks "showing" once video arrives, waits up to 600 s for the done file, then
  // measures for 2 s, so its frame rate with both viewers connected can be noted.
  for (json step : json::array({
           {{"action", "mark"}, {"name", "showing"}},
           {{"action", "wait_for_file"}, {"path", done}, {"timeout_ms", 600000}},
           {{"action", "measure"}, {"ms", 2000}},
       })) {
    actions.push_back(std::move(step));
  }
  auto start_viewer = [&] {
    return std::make_unique<vantrel_test::Process>(
        stage.link.in_client({"node", kDrive, "--url", viewer_url(stage, Mode::Media), "--session", stage.session,
                              "--actions", actions.dump(), "--timeout-ms", "60000"}));
  };
  // Host CPU cores over one measured time, divided by the steady clock's elapsed time instead of
  // the requested duration.
  auto host_cores = [&] {
    const double cpu0 = stage.host_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    sleep(setup.measured);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - t0;
    return (stage.host_cpu() - cpu0) / seconds.count();
  };
  ClientCpu result;
  // Order: first viewer, warm-up, measure; then second viewer, warm-up, measure again. The two
  // figures differ by what the second viewer adds.
  auto first = start_viewer();
  wait_for_mark(*first, "showing", 120s, sleep);
  sleep(setup.warmup);
  result.one_client_cores = host_cores();
  auto second = start_viewer();
  wait_for_mark(*second, "showing", 120s, sleep);
  sleep(setup.warmup);
  result.two_clients_cores = host_cores();
  result.load_average = load_average();
  // Releases both viewers only after both measurements, so neither disconnects during them.
  vantrel_test::write_file(done, "done\n");
  for (auto* viewer : {first.get(), second.get()}) {
    if (!viewer->wait(60s)) throw std::runtime_error("drive.mjs did not finish");
    const json out = json::parse(viewer->stdout_text(), nullptr, false);
    // Output that is not an object, or has no results, gives 0 fps in the notes instead of an
    // error.
    const json results = out.is_object() ? out.value("results", json::array()) : json::array();
    const json last = results.empty() ? json() : results.back();
    // Viewers are numbered 1 and 2 in start order, and their notes are joined with ", ".
    result.notes += fmt::format("{}viewer {}: {:.1f} fps shown at the end", result.notes.empty() ? "" : ", ",
                                viewer == first.get() ? 1 : 2,
                                last.is_object() ? last.value("fps_shown", 0.0) : 0.0);
  }
  return result;
}

}  // namespace vantrel_wan
