// The goals the wan benchmark checks: what a stream must reach on a link of 2, 8 and 30 Mbit/s
// without and with a round trip and loss (bounded frame delay, a frame rate, intact audio from
// the start), and what a still window may cost and how sharp it must end up.
#pragma once

#include <string>
#include <vector>

#include "wan_content.hpp"
#include "wan_run.hpp"

namespace vantrel_wan {

struct GoalCheck {
  std::string text;  // the figure against its goal, e.g. "frame delay p95 180 ms (<= 250)"
  bool met = false;
};

// The JPEG mode's goals for a run on `cell` with `content` (`audio`: the host had a sound
// server); none for cells without goals.
std::vector<GoalCheck> check_goals(const LinkCell& cell, Content content, bool audio, const Figures& figures);

// The goals of the browser viewer in media mode on `cell`: frame rate shown, glass-to-glass delay
// (windows with a clock) and the audio's concealed share.
std::vector<GoalCheck> check_media_goals(const LinkCell& cell, Content content, bool audio, const Figures& figures);

// The host's CPU for each media-mode client beyond the first.
GoalCheck media_client_cpu_goal(double added_cores);

}  // namespace vantrel_wan
