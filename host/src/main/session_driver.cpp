#include "main/session_driver.hpp"

namespace vantrel_host {

vantrel::async::awaitable<vantrel::Status> run_streaming_mode(StreamingOptions,
                                                              platform::Platform&) {
  co_return vantrel::Error("Streaming mode is not available in this build");
}

}  // namespace vantrel_host
