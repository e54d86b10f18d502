/*
 * Builds the log filter from the environment variable and the command line's own level, installs a
 * console sink plus an optional daily file sink, and returns a guard whose destruction uninstalls
 * them.
 */
#include "main/logging_setup.hpp"

#include <cstdlib>

#include "vantrel/core/log_setup.hpp"
#include "vantrel/core/utf8.hpp"

namespace vantrel_host {
namespace {
const vantrel::log::Logger kLog{"vantrel_host"};
}

LogOutputGuard::~LogOutputGuard() {
  // Uninstalling drops the sinks; the file sink writes out its queue before it goes.
  if (installed_) vantrel::log::install({});
}

vantrel::Result<LogOutputGuard> install_log_output(const Cli& cli) {
  using namespace vantrel::log;
  Filter filter;
  // A value that is not valid UTF-8 is ignored, so the filter then holds only the program's own
  // level.
  if (const char* env = std::getenv(kFilterVariable); env != nullptr && vantrel::utf8::is_valid(env)) {
    filter = Filter::parse(env);
  }
  const Filter own_level = Filter::parse(own_level_directive(cli));
  // The -q/-v directives are added after every directive taken from the environment.
  for (const auto& directive : own_level.directives()) filter.add(directive);

  std::vector<std::shared_ptr<Sink>> sinks{make_console_sink(console_colour_from_env())};
  if (cli.log_dir) {
    auto file = make_daily_file_sink(*cli.log_dir, cli.log_prefix);
    // Failing here returns before install runs, so whatever output was installed before stays in
    // place.
    if (!file) return file.error().context("Failed to set up file logging");
    sinks.push_back(std::move(*file));
  }
  install({std::move(filter), std::move(sinks)});
  LogOutputGuard guard;
  // Only a guard made here uninstalls on destruction; a default-built or moved-from guard does
  // nothing.
  guard.installed_ = true;
  if (cli.log_dir) kLog.info("File logging enabled: {}/{}", debug_quoted(*cli.log_dir), cli.log_prefix);
  return guard;
}

}  // namespace vantrel_host
