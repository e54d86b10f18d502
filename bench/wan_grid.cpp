/*
 * Parses the link options into LinkCells, names cells for reports and builds the grid of every
 * rate, delay and loss combination. All numeric parsing goes through non_negative, so any
 * malformed part throws std::invalid_argument naming the part that was wrong.
 */
#include "wan_grid.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace vantrel_wan {
namespace {

// strtod must consume the whole text. An empty text is rejected separately, because strtod would
// read it as 0 with nothing left over. "nan", "inf" and negative values are rejected too.
double non_negative(const std::string& text, const std::string& what) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0) {
    throw std::invalid_argument(what + ": not a number of at least 0: " + text);
  }
  return value;
}

}  // namespace

std::string name_of(const LinkCell& cell) {
  // {:g} drops trailing zeros, so 8 gives "8 Mbit/s" and 0.5 gives "0.5 Mbit/s"; a rate of 0 is
  // named "unshaped".
  std::string name = cell.megabits_per_second > 0 ? fmt::format("{:g} Mbit/s", cell.megabits_per_second) : "unshaped";
  // The delay part appears only if the delay or jitter is above 0. For example, {2, 60, 5, 1}
  // gives "2 Mbit/s, 60+-5 ms, 1 % loss".
  if (cell.delay_ms > 0 || cell.jitter_ms > 0) {
    name += cell.jitter_ms > 0 ? fmt::format(", {:g}+-{:g} ms", cell.delay_ms, cell.jitter_ms)
                               : fmt::format(", {:g} ms", cell.delay_ms);
  }
  if (cell.loss_percent > 0) name += fmt::format(", {:g} % loss", cell.loss_percent);
  return name;
}

Delay parse_delay(const std::string& text) {
  const auto plus_minus = text.find("+-");
  // Without "+-" the whole text is the delay and the jitter is 0; "60+-5" splits into 60 and 5.
  if (plus_minus == std::string::npos) return {non_negative(text, "delay"), 0};
  return {non_negative(text.substr(0, plus_minus), "delay"), non_negative(text.substr(plus_minus + 2), "jitter")};
}

double parse_rate(const std::string& text) {
  if (text == "loopback" || text == "unshaped") return 0;
  return non_negative(text, "rate");
}

LinkCell parse_cell(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  // getline drops a trailing empty part, so "8/20/" yields two parts and throws. "8//1" yields an
  // empty delay, which non_negative rejects.
  for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
  if (parts.size() != 3) throw std::invalid_argument("a cell is RATE/DELAY/LOSS, e.g. 8/20/1: " + text);
  const Delay delay = parse_delay(parts[1]);
  const double loss = non_negative(parts[2], "loss");
  if (loss > 100) throw std::invalid_argument("loss above 100 %: " + text);
  // The delay and loss are parsed before the rate, so when several parts are bad, the error
  // reports the delay or loss first.
  return {parse_rate(parts[0]), delay.ms, delay.jitter_ms, loss};
}

std::vector<LinkCell> grid(const std::vector<double>& rates, const std::vector<Delay>& delays,
                           const std::vector<double>& losses) {
  std::vector<LinkCell> cells;
  for (double rate : rates) {
    for (const Delay& delay : delays) {
      for (double loss : losses) cells.push_back({rate, delay.ms, delay.jitter_ms, loss});
    }
  }
  return cells;
}

// 4 rates x 3 delays x 2 losses = 24 cells, and the first six are all 2 Mbit/s.
std::vector<LinkCell> full_grid() { return grid({2, 8, 30, 0}, {{0, 0}, {20, 0}, {60, 5}}, {0, 1}); }

}  // namespace vantrel_wan
