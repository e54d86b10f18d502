// The streaming engine's log target.
#pragma once

#include "vantrel/core/log.hpp"

namespace vantrel_host::streaming {

inline const vantrel::log::Logger kLog{"vantrel_host::streaming::manager"};

}  // namespace vantrel_host::streaming
