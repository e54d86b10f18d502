// What one client gets next, and when: the sending decisions for one client's data channel,
// without any waiting or threads of its own (its sender, `ClientStream`, calls `step` whenever
// something changed or the time it asked for has come).
//
// - Audio apart: audio blocks go to the connection through the client's `AudioGate` as they
//   arrive, never behind a frame; the scheduler sets the gate's limits from its view of the link
//   (on a link that cannot carry all the audio, whole blocks are dropped, said once in the log).
// - Whole frames: the client takes the newest frame of a window only when its link can carry it
//   within the latency budget; frames it cannot take in time are skipped for it alone, and it
//   gets the newest frame of each window as soon as it can (also when it just joined). Windows
//   take turns; a window's frame sequence numbers only grow.
// - A taken frame's chunks are handed to the connection a few at a time, as the link drains.
// - Quality per client: one of a few tiers, chosen at most once a second from the client's
//   estimated rate and the sizes of recent frames: the highest quality at which the windows'
//   frames still fit at the rate they change (up to the target frame rate). Fewer frames are
//   sent when even the lowest tier does not fit.
// - A window that stopped changing becomes sharp: once it has been still for `still_after`, the
//   client gets its frame once more at the top quality with full colour (a refresh), when its
//   link has room for it; not again while the window stays still.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "streaming/audio_gate.hpp"
#include "streaming/frame_source.hpp"
#include "streaming/link_estimator.hpp"
#include "streaming/send_policy.hpp"
#include "vantrel/shared/types.hpp"

namespace vantrel_host::streaming {

using vantrel_shared::types::ClientId;

struct ClientSchedulerSettings {
  std::uint32_t target_fps = 30;
  bool adaptive_quality = true;
  std::uint8_t jpeg_quality = 75;
  std::uint8_t min_quality = 30;
  std::uint8_t max_quality = 90;
  SendPolicySettings policy;
  LinkEstimatorSettings estimator;
  // How often the link is looked at while a frame is on its way.
  std::chrono::milliseconds poll_interval{5};
  // How long to wait before asking again for a frame the encoder failed on.
  std::chrono::milliseconds encode_retry{100};
  // How long a window must not have changed before it is refreshed, sharp.
  std::chrono::milliseconds still_after{400};
};

// The client's quality: its tier and when it last changed.
struct AdaptiveQualityState {
  Clock::time_point last_adjustment;
  Clock::time_point last_evaluation;
  std::size_t tier = 0;
  std::uint8_t current_quality = 75;
};

// How the client is served, for its statistics request and the logs.
struct ClientStatistics {
  // What the link carries: measured while full, or (never full) the most it was seen to carry;
  // nothing before the first measurement.
  std::optional<double> estimated_kbps;
  int quality = 0;
  double fps = 0;        // frames taken per second, lately
  double sent_kbps = 0;  // handed to the connection, lately
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_skipped = 0;
  std::uint64_t refreshes_sent = 0;
  std::uint64_t audio_blocks_sent = 0;
  std::uint64_t audio_blocks_dropped = 0;
  std::uint64_t backlog_bytes = 0;
};

class ClientScheduler {
 public:
  ClientScheduler(ClientId client, ClientSchedulerSettings settings, Clock::time_point now);

  // The client's audio path; shared with whoever hands it audio blocks.
  const std::shared_ptr<AudioGate>& audio_gate() const { return audio_; }

  struct Step {
    // To hand to the connection now, in this order.
    std::vector<network::Bytes> messages;
    // When to step again at the latest; nothing: once something new arrives.
    std::optional<Clock::duration> wait;
  };
  Step step(Clock::time_point now, const network::LinkStatus& link, FrameSource& frames);

  // The connection refused the last step's messages: the frame being sent is given up.
  void send_failed(std::string_view error);

  int quality() const { return quality_.current_quality; }
  const std::vector<int>& tiers() const { return tiers_; }
  ClientStatistics statistics(Clock::time_point now) const;

 private:
  struct Sent {
    std::uint64_t version = 0;
    std::uint64_t ordinal = 0;
    Clock::time_point at;
    int quality = 0;
    bool refreshed = false;
  };
  enum class Taken { Frame, Waiting, Retry, NothingNew };

  void adjust_quality(Clock::time_point now, FrameSource& frames, const std::vector<FrameInfo>& latest);
  Taken take_next_frame(Clock::time_point now, FrameSource& frames, Step& out, std::uint64_t& backlog);
  // The refresh of a still window, when one is due and the link has room; otherwise notes in
  // `next_refresh_` when to look again.
  Taken take_refresh(Clock::time_point now, FrameSource& frames, const std::vector<FrameInfo>& latest, Step& out,
                     std::uint64_t& backlog);
  // Takes the window's refresh when the link has room for it.
  bool try_refresh(Clock::time_point now, FrameSource& frames, const FrameInfo& info, Step& out,
                   std::uint64_t& backlog);
  // Whether a frame sent at `quality` is less sharp than a refresh.
  bool needs_refresh(int quality) const;
  int refresh_quality() const;
  void take(Clock::time_point now, const FrameInfo& info, const EncodedFrame& encoded, bool refresh, Step& out,
            std::uint64_t& backlog);
  void hand_over(Step& out, std::uint64_t& backlog);
  void note_sent(Clock::time_point now, std::uint64_t bytes);

  ClientId client_;
  ClientSchedulerSettings settings_;
  std::vector<int> tiers_;
  AdaptiveQualityState quality_;
  LinkEstimator estimator_;
  SendPolicy policy_;
  std::shared_ptr<AudioGate> audio_;
  bool held_back_ = false;  // frames waited for the video budget at the last step

  std::deque<network::Bytes> chunks_;  // of the frame being sent
  std::map<std::uint64_t, Sent> sent_;  // by window
  std::optional<std::pair<std::uint64_t, Clock::time_point>> retry_;  // version, not before
  std::optional<Clock::time_point> next_refresh_;  // when a still window's refresh falls due

  ClientStatistics totals_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> recent_bytes_;
  std::deque<Clock::time_point> recent_frames_;
};

}  // namespace vantrel_host::streaming
