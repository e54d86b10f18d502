// The stream over real links: for each content (a moving test pattern, an xterm printing text, a
// still window), each cell of the link grid (rate x one-way delay and jitter x loss, wan_grid.hpp)
// and each client, an emulated link between two network namespaces (EmulatedLink: the cell's
// rate, delay, jitter and loss each way, a 100-packet drop-tail queue), the signaling server and
// the host (streaming the window at its default 30 fps, with a 1 kHz tone from a private
// PulseAudio server) on one side and the client on the other: the aiortc client
// tests/peers/remote_client.py, or the browser viewer in headless Chromium, in JPEG mode and in
// media mode (video and Opus tracks). After a warm-up, what the client receives is measured
// (frame delay, glass-to-glass delay read back from the clock the moving window paints, frame
// rate, freezes, kbit/s, JPEG quality, audio, a still window's sharpness) with the host's CPU and
// the machine's load; then the host's CPU per added media-mode viewer on an unshaped link; the
// end lists the goals met and not met.
//
// It drives only the real binaries, so it measures any build of them:
//
//   vantrel_wan_bench [--host PATH] [--server PATH] [--viewer DIR]
//                     [--rates 2,8,30] [--delays 0] [--losses 0] | [--cells 8/20/1,2/60+-5/1] | [--grid]
//                     [--content pattern,text,still,letters] [--client aiortc,chromium]
//                     [--chromium-rates 8|all] [--modes jpeg,media] [--seconds 10] [--warmup 4]
//                     [--client-cpu-seconds 8] [--queue 100] [--no-still-audio] [--label TEXT]
//
// A rate of "unshaped", "loopback" or 0 leaves the rate unlimited; a delay is one way in ms, with
// its jitter as "60+-5"; a loss is in percent, each way. --grid is every cell of 2, 8, 30 Mbit/s
// and unshaped x 0, 20, 60+-5 ms x 0, 1 % with the browser at every rate; --cells picks cells.
//
// Needs root (network namespaces). Everything it starts is stopped by process id and every
// namespace deleted, also when a run fails or on Ctrl-C (SIGINT/SIGTERM end the current wait
// and unwind); namespaces that a killed run left behind are deleted by the next one.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "host_agent.hpp"
#include "pulse_server.hpp"
#include "emulated_link.hpp"
#include "signaling_server.hpp"
#include "wan_content.hpp"
#include "wan_goals.hpp"
#include "wan_grid.hpp"
#include "wan_run.hpp"
#include "x11_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel_wan::Client;
using vantrel_wan::Content;
using vantrel_wan::Figures;
using vantrel_wan::LinkCell;

volatile std::sig_atomic_t interrupted = 0;

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

void sleep_unless_interrupted(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (interrupted) throw Interrupted();
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0ms) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 50ms));
  }
}

struct Options {
  std::string host = vantrel_test::HostAgent::binary_path();
  std::string server = vantrel_test::SignalingServer::binary_path();
  std::string viewer = std::string(VANTREL_SOURCE_DIR) + "/viewer/app";
  std::vector<double> rates = {2, 8, 30};
  std::vector<vantrel_wan::Delay> delays = {{0, 0}};
  std::vector<double> losses = {0};
  std::optional<std::vector<LinkCell>> cells;  // --cells or --grid instead of rates x delays x losses
  std::vector<Content> contents = {Content::Pattern, Content::Text, Content::Still};
  std::vector<Client> clients = {Client::Aiortc, Client::Chromium};
  std::optional<std::vector<double>> chromium_rates = std::vector<double>{8};  // nothing: every rate
  bool still_audio = true;
  std::vector<vantrel_wan::Mode> modes = {vantrel_wan::Mode::Jpeg, vantrel_wan::Mode::Media};
  double seconds = 10;
  double client_cpu_seconds = 8;  // 0: no measurement of the CPU per added media client
  double warmup = 4;
  unsigned queue = 100;
  std::string label;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::vector<double> numbers(const std::string& text, const std::string& option, bool zero_allowed = false) {
  std::vector<double> values;
  for (const auto& part : split(text)) {
    char* end = nullptr;
    const double value = std::strtod(part.c_str(), &end);
    if (end == part.c_str() || *end != '\0' || value < 0 || (value == 0 && !zero_allowed)) {
      throw std::invalid_argument(option + ": not a positive number: " + part);
    }
    values.push_back(value);
  }
  if (values.empty()) throw std::invalid_argument(option + " needs at least one value");
  return values;
}

// Each value parsed by `parse` (which throws std::invalid_argument), at least one.
template <class T, class Parse>
std::vector<T> each(const std::string& text, const std::string& option, Parse parse) {
  std::vector<T> values;
  for (const auto& part : split(text)) {
    try {
      values.push_back(parse(part));
    } catch (const std::invalid_argument& error) {
      throw std::invalid_argument(option + ": " + error.what());
    }
  }
  if (values.empty()) throw std::invalid_argument(option + " needs at least one value");
  return values;
}

template <class T, class Parse>
std::vector<T> names(const std::string& text, const std::string& option, Parse parse) {
  std::vector<T> values;
  for (const auto& part : split(text)) {
    const auto value = parse(part);
    if (!value) throw std::invalid_argument(option + ": unknown value " + part);
    values.push_back(*value);
  }
  if (values.empty()) throw std::invalid_argument(option + " needs at least one value");
  return values;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "-h" || name == "--help") {
      fmt::print("usage: vantrel_wan_bench [--host PATH] [--server PATH] [--viewer DIR]\n"
                 "  [--rates 2,8,30] [--delays 0] [--losses 0] | [--cells 8/20/1,2/60+-5/1] | [--grid]\n"
                 "  [--content pattern,text,still,letters] [--client aiortc,chromium] [--chromium-rates 8|all]\n"
                 "  [--modes jpeg,media] [--seconds 10] [--warmup 4] [--client-cpu-seconds 8] [--queue 100]\n"
                 "  [--no-still-audio] [--label TEXT]\n"
                 "  rates in Mbit/s (unshaped, loopback or 0: no limit), delays one way in ms (60+-5: with\n"
                 "  jitter), losses in %, each way; --grid: 2,8,30,unshaped x 0,20,60+-5 x 0,1 with the\n"
                 "  browser at every rate\n");
      std::exit(0);
    }
    if (name == "--grid") {
      o.cells = vantrel_wan::full_grid();
      o.chromium_rates = std::nullopt;
      continue;
    }
    if (name == "--no-still-audio") {
      o.still_audio = false;
      continue;
    }
    if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--host") o.host = value;
    else if (name == "--server") o.server = value;
    else if (name == "--viewer") o.viewer = value;
    else if (name == "--rates") o.rates = each<double>(value, name, vantrel_wan::parse_rate);
    else if (name == "--delays") o.delays = each<vantrel_wan::Delay>(value, name, vantrel_wan::parse_delay);
    else if (name == "--losses") o.losses = numbers(value, name, /*zero_allowed=*/true);
    else if (name == "--cells") o.cells = each<LinkCell>(value, name, vantrel_wan::parse_cell);
    else if (name == "--chromium-rates") {
      if (value == "all") o.chromium_rates = std::nullopt;
      else o.chromium_rates = each<double>(value, name, vantrel_wan::parse_rate);
    }
    else if (name == "--modes") o.modes = names<vantrel_wan::Mode>(value, name, vantrel_wan::parse_mode);
    else if (name == "--client-cpu-seconds") o.client_cpu_seconds = std::strtod(value.c_str(), nullptr);
    else if (name == "--seconds") o.seconds = numbers(value, name).front();
    else if (name == "--warmup") o.warmup = numbers(value, name).front();
    else if (name == "--queue") o.queue = static_cast<unsigned>(numbers(value, name).front());
    else if (name == "--label") o.label = value;
    else if (name == "--content") o.contents = names<Content>(value, name, vantrel_wan::parse_content);
    else if (name == "--client") o.clients = names<Client>(value, name, vantrel_wan::parse_client);
    else throw std::invalid_argument("unknown option " + name);
  }
  return o;
}

// Why the browser viewer cannot run here, or nothing.
std::optional<std::string> chromium_unavailable() {
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed";
  if (!std::filesystem::exists(std::string(VANTREL_SOURCE_DIR) + "/viewer/node_modules/playwright-core")) {
    return "viewer/node_modules is missing (cd viewer && npm ci)";
  }
  if (!std::filesystem::exists("/usr/bin/chromium")) return "/usr/bin/chromium is missing";
  return std::nullopt;
}

// Other jobs on a shared machine may run X servers in network namespaces of their own: there an
// abstract socket of the same display number does not collide with this one's, and whichever
// server starts last replaces the socket file in /tmp/.X11-unix. The host, in a namespace where
// the desktop's abstract socket is not seen, goes by the file and could reach the other server.
// A display number far above the ones servers pick first, with no socket file yet, avoids that.
int unused_display_number() {
  for (int n = 60; n < 160; ++n) {
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
        !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      return n;
    }
  }
  throw std::runtime_error("no free X display number between 60 and 159");
}

std::string ms(const std::optional<double>& v) { return v ? fmt::format("{:.0f}", *v) : "-"; }

// What the link and the machine did during the measured time.
std::string link_and_load(const Figures& f) {
  return fmt::format("link towards the client: {} packets dropped by the queue, {} lost | load average {:.1f}",
                     f.link_drops, f.link_lost, f.load_average);
}

void print_figures(const std::string& what, const Figures& f) {
  fmt::print("{}: frame delay p50 {} / p95 {} / max {} ms | {:.1f} fps, {} incomplete | {:.0f} kbit/s", what,
             ms(f.delay_p50_ms), ms(f.delay_p95_ms), ms(f.delay_max_ms), f.fps, f.incomplete_frames, f.kbps);
  if (f.kbytes_per_frame) fmt::print(" | {:.0f} KB/frame", *f.kbytes_per_frame);
  if (f.quality_last) fmt::print(" at quality {} (median {})", *f.quality_last, f.quality_median.value_or(0));
  if (f.still_psnr_db) fmt::print(" | still window PSNR {:.1f} dB", *f.still_psnr_db);
  fmt::print("\n    audio {:.1f} blocks/s", f.audio_blocks_per_second);
  if (f.audio_first_blocks_per_second) fmt::print(" ({:.1f} over the first 2 s)", *f.audio_first_blocks_per_second);
  fmt::print(", {} position gaps ({} blocks missing, {} cut short), arrival gap p99 {} / max {} ms,"
             " delay moved {:.0f} ms{} | host CPU {:.3f} core\n    {}\n",
             f.audio_position_gaps, f.audio_missing_blocks, f.audio_partial_blocks, ms(f.audio_gap_p99_ms),
             ms(f.audio_gap_max_ms), f.audio_delay_moved_ms,
             f.host_reported_audio_drops ? ", the host's log reports dropped audio" : "", f.host_cpu_cores.value_or(0),
             link_and_load(f));
  if (!f.notes.empty()) fmt::print("    {}", f.notes);
  if (f.client_cpu_cores) fmt::print("{}client CPU {:.2f} core", f.notes.empty() ? "    " : ", ", *f.client_cpu_cores);
  if (!f.notes.empty() || f.client_cpu_cores) fmt::print("\n");
  std::fflush(stdout);
}

// The browser viewer's own figures (both modes).
void print_viewer_figures(const std::string& what, vantrel_wan::Mode mode, const Figures& f) {
  if (mode == vantrel_wan::Mode::Jpeg) {
    print_figures(what, f);
  } else {
    fmt::print("{}: {:.1f} fps shown, {} decoded | {:.0f} kbit/s received (getStats) | audio concealed {} | host CPU "
               "{:.3f} core\n",
               what, f.fps, f.decoded_fps ? fmt::format("{:.1f}", *f.decoded_fps) : "unknown", f.kbps,
               f.audio_concealed_percent ? fmt::format("{:.2f} %", *f.audio_concealed_percent) : "unknown",
               f.host_cpu_cores.value_or(0));
    if (f.decoded_rgb_psnr_db || f.shown_rgb_psnr_db) {
      fmt::print("    1 s after the first picture: decoded PSNR RGB {:.1f} dB, luma {:.1f} dB; shown RGB {:.1f} dB, luma "
                 "{:.1f} dB\n",
                 f.decoded_rgb_psnr_db.value_or(0), f.decoded_luma_psnr_db.value_or(0), f.shown_rgb_psnr_db.value_or(0),
                 f.shown_luma_psnr_db.value_or(0));
    }
    if (!f.notes.empty()) fmt::print("    {}\n", f.notes);
    fmt::print("    {}\n", link_and_load(f));
  }
  fmt::print("    glass-to-glass p50 {} / p95 {} / max {} ms ({} clocks read, {} unreadable) | {} freezes > 200 ms, "
             "longest gap {} ms\n",
             ms(f.glass_p50_ms), ms(f.glass_p95_ms), ms(f.glass_max_ms), f.clock_reads, f.clock_unreadable, f.freezes,
             ms(f.longest_gap_ms));
  std::fflush(stdout);
}

std::string run_name(const std::string& label, const LinkCell& cell, Content content, Client client,
                     vantrel_wan::Mode mode) {
  return fmt::format("{}{}: {} {}{}", label, vantrel_wan::name_of(cell), vantrel_wan::name_of(content),
                     vantrel_wan::name_of(client), client == Client::Chromium ? " " + vantrel_wan::name_of(mode) : "");
}

struct Result {
  LinkCell cell;
  bool audio;
  Content content;
  Client client;
  vantrel_wan::Mode mode;
  std::optional<Figures> figures;
  std::string error;
};

// The cells to measure: --cells or --grid, or every combination of --rates, --delays, --losses.
std::vector<LinkCell> cells_of(const Options& options) {
  return options.cells ? *options.cells : vantrel_wan::grid(options.rates, options.delays, options.losses);
}

bool browser_runs_at(const Options& options, double rate) {
  return !options.chromium_rates ||
         std::find(options.chromium_rates->begin(), options.chromium_rates->end(), rate) != options.chromium_rates->end();
}

vantrel_wan::RunSetup base_setup(const Options& options) {
  vantrel_wan::RunSetup setup;
  setup.queue_packets = options.queue;
  setup.host_binary = options.host;
  setup.server_binary = options.server;
  setup.viewer_dir = options.viewer;
  setup.warmup = std::chrono::milliseconds(static_cast<long>(options.warmup * 1000));
  setup.measured = std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));
  return setup;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const std::exception& error) {
    fmt::print(stderr, "vantrel_wan_bench: {}\n", error.what());
    return 2;
  }
  if (auto reason = vantrel_test::EmulatedLink::unavailable_reason()) {
    fmt::print(stderr, "vantrel_wan_bench: {}\n", *reason);
    return 1;
  }
  for (const auto& binary : {options.host, options.server}) {
    if (!std::filesystem::exists(binary)) {
      fmt::print(stderr, "vantrel_wan_bench: {} does not exist\n", binary);
      return 1;
    }
  }
  if (std::find(options.clients.begin(), options.clients.end(), Client::Chromium) != options.clients.end()) {
    if (auto reason = chromium_unavailable()) {
      fmt::print("the browser viewer is left out: {}\n", *reason);
      std::erase(options.clients, Client::Chromium);
    }
  }
  const std::vector<LinkCell> cells = cells_of(options);
  std::signal(SIGINT, [](int) { interrupted = 1; });
  std::signal(SIGTERM, [](int) { interrupted = 1; });

  const std::string label = options.label.empty() ? "" : "[" + options.label + "] ";
  fmt::print("{}host {}\n{}server {}\n", label, options.host, label, options.server);
  std::vector<Result> results;
  const bool measure_client_cpu =
      options.client_cpu_seconds > 0 &&
      std::find(options.clients.begin(), options.clients.end(), Client::Chromium) != options.clients.end() &&
      std::find(options.modes.begin(), options.modes.end(), vantrel_wan::Mode::Media) != options.modes.end() &&
      std::find(options.contents.begin(), options.contents.end(), Content::Pattern) != options.contents.end();
  std::optional<vantrel_wan::ClientCpu> client_cpu;
  std::string client_cpu_error;
  bool stopped = false;
  try {
    vantrel_test::X11Desktop desktop(
        vantrel_test::X11Desktop::Options{.screen = "1920x1080x24", .display_number = unused_display_number()});
    vantrel_test::PulseServer pulse;
    auto tone = pulse.play_tone(1000);
    for (Content content : options.contents) {
      vantrel_wan::ContentWindow window(desktop, content);
      for (const LinkCell& cell : cells) {
        for (Client client : options.clients) {
          if (client == Client::Chromium && !browser_runs_at(options, cell.megabits_per_second)) continue;
          const auto modes = client == Client::Chromium ? options.modes : std::vector{vantrel_wan::Mode::Jpeg};
          for (vantrel_wan::Mode mode : modes) {
            vantrel_wan::RunSetup setup = base_setup(options);
            setup.link = cell;
            setup.audio = options.still_audio || vantrel_wan::moving(content);
            setup.client = client;
            setup.mode = mode;
            const std::string what = run_name(label, cell, content, client, mode);
            Result result{cell, setup.audio, content, client, mode, std::nullopt, {}};
            try {
              result.figures = vantrel_wan::measure_run(setup, window, desktop, pulse, sleep_unless_interrupted);
              if (client == Client::Chromium) print_viewer_figures(what, mode, *result.figures);
              else print_figures(what, *result.figures);
            } catch (const Interrupted&) {
              throw;
            } catch (const std::exception& error) {
              result.error = error.what();
              fmt::print("{}: the run failed: {}\n", what, result.error);
              std::fflush(stdout);
            }
            results.push_back(std::move(result));
          }
        }
      }
      if (content == Content::Pattern && measure_client_cpu) {
        vantrel_wan::RunSetup setup = base_setup(options);
        setup.link = {.megabits_per_second = 0};
        setup.client = Client::Chromium;
        setup.mode = vantrel_wan::Mode::Media;
        setup.measured = std::chrono::milliseconds(static_cast<long>(options.client_cpu_seconds * 1000));
        try {
          client_cpu = vantrel_wan::measure_media_client_cpu(setup, window, desktop, pulse, sleep_unless_interrupted);
          fmt::print("{}unshaped pattern, media mode: host CPU {:.3f} core with 1 viewer, {:.3f} with 2 ({}) | load "
                     "average {:.1f}\n",
                     label, client_cpu->one_client_cores, client_cpu->two_clients_cores, client_cpu->notes,
                     client_cpu->load_average);
        } catch (const Interrupted&) {
          throw;
        } catch (const std::exception& error) {
          client_cpu_error = error.what();
          fmt::print("{}host CPU per added media client: the run failed: {}\n", label, client_cpu_error);
        }
        std::fflush(stdout);
      }
    }
  } catch (const Interrupted&) {
    fmt::print("interrupted: everything started was stopped\n");
    stopped = true;
  } catch (const std::exception& error) {
    fmt::print("vantrel_wan_bench: {}\n", error.what());
    return 1;
  }

  fmt::print("\n== goals {}(machine shared, 2 cores: read with the load in mind)\n", label);
  bool failed_runs = false;
  for (const auto& r : results) {
    const std::string what = run_name(label, r.cell, r.content, r.client, r.mode);
    if (!r.figures) {
      fmt::print("SUMMARY {}: no figures ({})\n", what, r.error);
      failed_runs = true;
      continue;
    }
    const auto goals = r.mode == vantrel_wan::Mode::Media
                           ? vantrel_wan::check_media_goals(r.cell, r.content, r.audio, *r.figures)
                           : vantrel_wan::check_goals(r.cell, r.content, r.audio, *r.figures);
    if (goals.empty()) {
      fmt::print("SUMMARY {}: no goal on this link (load average {:.1f})\n", what, r.figures->load_average);
      continue;
    }
    for (const auto& goal : goals) {
      fmt::print("SUMMARY {}: {}: {} (load average {:.1f})\n", what, goal.text, goal.met ? "met" : "NOT met",
                 r.figures->load_average);
    }
  }
  if (client_cpu) {
    const auto goal = vantrel_wan::media_client_cpu_goal(client_cpu->two_clients_cores - client_cpu->one_client_cores);
    fmt::print("SUMMARY {}{} (1 viewer {:.3f}, 2 viewers {:.3f} core): {} (load average {:.1f})\n", label, goal.text,
               client_cpu->one_client_cores, client_cpu->two_clients_cores, goal.met ? "met" : "NOT met",
               client_cpu->load_average);
  } else if (!client_cpu_error.empty()) {
    fmt::print("SUMMARY {}host CPU per added media client: no figures ({})\n", label, client_cpu_error);
    failed_runs = true;
  }
  fmt::print("SUMMARY {}loopback figures (engine/bare, CPU per added client, stalled-client memory): "
             "bench/run-all.sh, goal: no worse than before\n", label);
  return stopped || failed_runs ? 1 : 0;
}
