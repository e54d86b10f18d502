// One measured run of the wan benchmark: an emulated link of one cell of the grid (rate, one-way
// delay, jitter, loss; wan_grid.hpp), the signaling server and the host on one side of it, one client on the other (the aiortc client tests/peers/remote_client.py,
// or the browser viewer in headless Chromium driven by viewer/test/e2e/drive.mjs), a warm-up and
// then a measurement of what the client receives. Everything the run starts is stopped, and the
// link's namespaces deleted, when it returns or throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pulse_server.hpp"
#include "wan_content.hpp"
#include "wan_grid.hpp"
#include "x11_desktop.hpp"

namespace vantrel_wan {

enum class Client { Aiortc, Chromium };
std::optional<Client> parse_client(const std::string& name);
std::string name_of(Client client);

// How the browser viewer asks for the stream: the JPEG data channel, or media mode (a video
// track per window and an Opus audio track). The aiortc client always takes JPEG.
enum class Mode { Jpeg, Media };
std::optional<Mode> parse_mode(const std::string& name);
std::string name_of(Mode mode);

// Waits for a while; throws when the benchmark is being interrupted.
using Sleep = std::function<void(std::chrono::milliseconds)>;

struct RunSetup {
  LinkCell link;                // the same both ways
  unsigned queue_packets = 100;  // the link's drop-tail queue at each end
  bool audio = true;             // false: the host finds no sound server (what a window alone costs)
  Client client = Client::Aiortc;
  Mode mode = Mode::Jpeg;
  std::string host_binary;
  std::string server_binary;
  std::string viewer_dir;  // the web root the server serves (the viewer)
  std::chrono::milliseconds warmup{4000};
  std::chrono::milliseconds measured{10000};
};

// What the client saw over the measured time; nothing where there was nothing to measure.
struct Figures {
  double seconds = 0;
  double load_average = 0;  // the machine's (1 minute) at the end of the measured time
  std::optional<double> delay_p50_ms, delay_p95_ms, delay_max_ms;
  double fps = 0;
  std::uint64_t incomplete_frames = 0;  // started but superseded or never finished (aiortc)
  double kbps = 0;
  std::optional<double> kbytes_per_frame;
  std::optional<int> quality_last, quality_median;  // estimated from the JPEG tables (aiortc)
  double audio_blocks_per_second = 0;
  std::uint64_t audio_position_gaps = 0;
  std::uint64_t audio_missing_blocks = 0;
  std::uint64_t audio_partial_blocks = 0;
  std::optional<double> audio_gap_p99_ms, audio_gap_max_ms;
  double audio_delay_moved_ms = 0;  // how far the audio's delay moved (grows while blocks queue up)
  // Audio blocks a second over the first 2 s after the data channel opened (aiortc): whether a
  // new client gets whole audio from the start.
  std::optional<double> audio_first_blocks_per_second;
  std::optional<double> video_kbps;  // the pictures' share of kbps (aiortc)
  // A still window: PSNR of the last frame the client holds at the end against the window's
  // pixels then (aiortc), at least warm-up + measured time after the window last changed.
  std::optional<double> still_psnr_db;
  std::optional<double> host_cpu_cores;  // of the vantrel-host process over the measured time
  std::optional<double> client_cpu_cores;  // of the aiortc client: near 1 core, it is the bottleneck
  std::uint64_t link_drops = 0;          // packets the queue towards the client dropped meanwhile
  std::uint64_t link_lost = 0;           // packets lost at random towards the client meanwhile
  bool host_reported_audio_drops = false;  // a line of the host's log says audio was dropped
  std::string notes;                       // what else the client reported, for the printout
  // The browser viewer only: glass-to-glass delay from the clock strip read back from what the
  // viewer displayed (windows with a clock), gaps between presented pictures longer than 200 ms,
  // and in media mode the audio's concealed share from getStats.
  std::optional<double> glass_p50_ms, glass_p95_ms, glass_max_ms;
  std::uint64_t clock_reads = 0, clock_unreadable = 0;
  std::uint64_t freezes = 0;
  std::optional<double> longest_gap_ms;
  std::optional<double> audio_concealed_percent;
  std::optional<double> decoded_fps;  // media mode: pictures the browser decoded a second (getStats)
  // Media mode, the letters: PSNR of the browser's picture 1 s after the window's first one against
  // the window's pixels, over every pixel of a band across the window, in RGB and luma: as the
  // browser decoded it (what the host sent) and as the viewer shows it.
  std::optional<double> decoded_rgb_psnr_db, decoded_luma_psnr_db;
  std::optional<double> shown_rgb_psnr_db, shown_luma_psnr_db;
};

// The host's CPU with one and with two media-mode browser viewers on an unshaped link.
struct ClientCpu {
  double one_client_cores = 0;
  double two_clients_cores = 0;
  double load_average = 0;  // the machine's (1 minute) at the end
  std::string notes;  // what the viewers showed meanwhile
};

Figures measure_run(const RunSetup& setup, const ContentWindow& window, const vantrel_test::X11Desktop& desktop,
                    const vantrel_test::PulseServer& pulse, const Sleep& sleep);

// Media mode on setup's link: the host's CPU over setup.measured with one viewer, then with a
// second one added (each measured setup.warmup after its viewer shows video).
ClientCpu measure_media_client_cpu(const RunSetup& setup, const ContentWindow& window,
                                   const vantrel_test::X11Desktop& desktop, const vantrel_test::PulseServer& pulse,
                                   const Sleep& sleep);

}  // namespace vantrel_wan
