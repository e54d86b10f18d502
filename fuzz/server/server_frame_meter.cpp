// The raw bytes a client sends, as the server follows their frames: however the bytes are cut
// into reads, the account is the same (messages, their frames and bytes on the wire, control
// frames, fragment-cap reports, whether something is still arriving).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "frame_meter.hpp"

using vantrel_signaling::FrameMeter;

namespace {

struct Account {
  std::vector<std::size_t> messages;  // frames and bytes, in turn
  std::vector<std::size_t> control_frames;
  bool too_many_fragments = false;  // (several messages past the cap in one read report once)
  bool open = false;
  bool operator==(const Account&) const = default;
};

// Feeds `bytes` in reads of the sizes `cuts` gives in turn (1 to 64 bytes; all at once without
// cuts).
Account follow(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> cuts) {
  FrameMeter meter(8);
  FrameMeter::Scan scan;
  Account account;
  const auto now = FrameMeter::Clock::now();
  for (std::size_t i = 0; !bytes.empty(); ++i) {
    const std::size_t n = cuts.empty() ? bytes.size() : std::min<std::size_t>(bytes.size(), 1 + cuts[i % cuts.size()] % 64);
    meter.scan(bytes.first(n), now, scan);
    bytes = bytes.subspan(n);
    account.control_frames.insert(account.control_frames.end(), scan.control_frames.begin(), scan.control_frames.end());
    account.too_many_fragments = account.too_many_fragments || scan.too_many_fragments;
    // Taken along the way, as the server does between reads.
    while (auto cost = meter.take_finished()) {
      account.messages.push_back(cost->frames);
      account.messages.push_back(cost->bytes);
    }
  }
  account.open = meter.open_since().has_value();
  return account;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first 8 bytes say where to cut; the rest is the stream.
  const std::span<const std::uint8_t> input(data, size);
  const std::size_t cut_bytes = std::min<std::size_t>(8, size);
  const auto cuts = input.first(cut_bytes);
  const auto stream = input.subspan(cut_bytes);
  const Account whole = follow(stream, {});
  const Account pieces = follow(stream, cuts);
  if (!(whole == pieces)) __builtin_trap();
  std::size_t bytes = 0;
  for (std::size_t i = 1; i < whole.messages.size(); i += 2) bytes += whole.messages[i];
  for (std::size_t frame : whole.control_frames) bytes += frame;
  // Whole frames never account for more than was sent.
  if (!whole.open && bytes > stream.size()) __builtin_trap();
  return 0;
}
