// The goals the wan benchmark checks: what a stream must reach on a link of 2, 8 and 30 Mbit/s
// (bounded frame delay, a frame rate, intact audio) and what a still window may cost.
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

// The goals for a run at `megabits_per_second` with `content`; none at rates without goals.
std::vector<GoalCheck> check_goals(double megabits_per_second, Content content, const Figures& figures);

// The goals of the browser viewer in media mode at `megabits_per_second` (0: loopback): frame rate
// shown, glass-to-glass delay (windows with a clock) and the audio's concealed share.
std::vector<GoalCheck> check_media_goals(double megabits_per_second, Content content, const Figures& figures);

// The host's CPU for each media-mode client beyond the first.
GoalCheck media_client_cpu_goal(double added_cores);

}  // namespace vantrel_wan
