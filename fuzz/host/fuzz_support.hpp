// What every host harness shares: the log goes nowhere (formatting still runs, so its code is
// exercised), and a harness reads its input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantrel/core/log_setup.hpp"

namespace vantrel_fuzz {

class NullSink final : public vantrel::log::Sink {
 public:
  void write(const vantrel::log::Record& record) override { written_ += record.message.size(); }

 private:
  std::size_t written_ = 0;
};

// Installs a filter that lets everything through into a sink that keeps nothing.
inline void quiet_log() {
  static const bool installed = [] {
    vantrel::log::install({vantrel::log::Filter::parse("trace"), {std::make_shared<NullSink>()}});
    return true;
  }();
  (void)installed;
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vantrel_fuzz
