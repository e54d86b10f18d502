// The links the wan benchmark measures on: cells of a grid of rate x one-way delay (with its
// jitter) x loss, each applied the same way in both directions of an emulated link
// (tests/support/emulated_link.hpp).
#pragma once

#include <string>
#include <vector>

namespace vantrel_wan {

struct LinkCell {
  double megabits_per_second = 8;  // 0: no rate limit ("unshaped")
  double delay_ms = 0;             // one way
  double jitter_ms = 0;            // +- around the delay, each packet
  double loss_percent = 0;         // each way

  bool operator==(const LinkCell&) const = default;
};

// "8 Mbit/s", "8 Mbit/s, 20 ms, 1 % loss", "unshaped, 60+-5 ms".
std::string name_of(const LinkCell& cell);

// A delay as the options write it: "20" or, with its jitter, "60+-5" (milliseconds).
struct Delay {
  double ms = 0;
  double jitter_ms = 0;
  bool operator==(const Delay&) const = default;
};
Delay parse_delay(const std::string& text);  // throws std::invalid_argument

// A rate as the options write it: Mbit/s, or "loopback", "unshaped" or 0 for no limit.
double parse_rate(const std::string& text);  // throws std::invalid_argument

// "RATE/DELAY/LOSS", e.g. "8/20/1", "2/60+-5/1", "unshaped/0/0".
LinkCell parse_cell(const std::string& text);  // throws std::invalid_argument

// Every combination, rates outermost.
std::vector<LinkCell> grid(const std::vector<double>& rates, const std::vector<Delay>& delays,
                           const std::vector<double>& losses);

// The whole grid: 2, 8, 30 Mbit/s and unshaped; 0, 20 and 60+-5 ms one way; 0 and 1 % loss
// (24 cells).
std::vector<LinkCell> full_grid();

}  // namespace vantrel_wan
