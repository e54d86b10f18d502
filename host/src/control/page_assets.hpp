// The control page's files (page/), built into the program so that nothing is looked up on disk.
#pragma once

#include <span>
#include <string_view>

namespace vantrel_host::control {

struct PageAsset {
  std::string_view path;  // "/" for index.html
  std::string_view content_type;
  std::string_view body;
};

std::span<const PageAsset> page_assets();

}  // namespace vantrel_host::control
