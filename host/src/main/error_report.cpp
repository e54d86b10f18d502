/*
 * Builds the error text for standard error. A single cause is indented without a number; several
 * causes are numbered from 0, as "    0: first" then "    1: second".
 */
#include "main/error_report.hpp"

#include <fmt/format.h>

namespace vantrel_host {

std::string format_error_report(const vantrel::Error& error) {
  std::string report = "Error: " + error.message() + "\n";
  const auto& causes = error.causes();
  if (!causes.empty()) {
    report += "\nCaused by:\n";
    if (causes.size() == 1) {
      report += "    " + causes.front() + "\n";
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        report += fmt::format("    {}: {}\n", i, causes[i]);
      }
    }
  }
  return report;
}

}  // namespace vantrel_host
