// The streaming mode: one hosting session from start-up to shutdown.
#pragma once

#include "main/startup.hpp"
#include "platform/platform.hpp"
#include "vantrel/core/async.hpp"
#include "vantrel/core/result.hpp"

namespace vantrel_host {

vantrel::async::awaitable<vantrel::Status> run_streaming_mode(StreamingOptions options,
                                                              platform::Platform& platform);

}  // namespace vantrel_host
