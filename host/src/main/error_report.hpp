// The report main prints on standard error for an error that ends the program.
#pragma once

#include <string>

#include "vantrel/core/result.hpp"

namespace vantrel_host {

// "Error: {message}", then under "Caused by:" each cause on its own line.
std::string format_error_report(const vantrel::Error& error);

}  // namespace vantrel_host
