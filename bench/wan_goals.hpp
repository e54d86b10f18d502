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

}  // namespace vantrel_wan
