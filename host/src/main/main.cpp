// vantrel-host: shares a music workstation's windows and audio with remote collaborators.
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <variant>

#include "main/cli.hpp"
#include "main/error_report.hpp"
#include "main/logging_setup.hpp"
#include "main/startup.hpp"
#include "vantrel/core/free_memory.hpp"
#include "vantrel/core/runtime.hpp"

int main(int argc, char** argv) {
  // One arena per core: clients' encoder threads that come and go would otherwise leave memory
  // in arenas of their own (bench/media_clients_memory_bench.cpp measures it).
  vantrel::limit_allocator_arenas(std::thread::hardware_concurrency());
  std::unique_ptr<vantrel::async::Runtime> runtime;
  try {
    runtime = std::make_unique<vantrel::async::Runtime>();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }

  auto parsed = vantrel_host::parse_cli(argc, argv);
  if (auto* exit_status = std::get_if<int>(&parsed)) return *exit_status;
  auto& cli = std::get<vantrel_host::Cli>(parsed);

  // The output stays installed until every task of the runtime has stopped, so that the last
  // lines of a shutdown reach the console and the files.
  auto log_output = vantrel_host::install_log_output(cli);
  vantrel::Status result = log_output ? runtime->block_on(vantrel_host::run_program(std::move(cli)))
                                      : vantrel::Status(log_output.error());
  runtime->shutdown();
  if (!result) {
    std::fputs(vantrel_host::format_error_report(result.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
