// A QR code of a text as an SVG image (made here, with libqrencode: nothing is fetched).
#pragma once

#include <string>
#include <string_view>

#include "vantrel/core/result.hpp"

namespace vantrel_host::control {

// Error correction level M, a quiet zone of four modules, dark modules as one path.
vantrel::Result<std::string> qr_svg(std::string_view text);

}  // namespace vantrel_host::control
