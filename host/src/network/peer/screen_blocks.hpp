// What a screen-content encoder sends of each picture, decided per 16x16 block (the encoder's
// macroblocks): the blocks that changed since the previous picture go at once at whatever quality
// the link's rate allows ("coarse"), the rest cost nothing; once the picture stands still, the
// blocks last sent coarse are sent again at a fine quantizer, a slice at a time within a byte
// budget, until the whole picture is sharp ("top-off"). The budget is the link's rate over the
// time since the previous picture: the library repeats a still picture at its frame rate, so the
// top-off runs at about the link's rate and ends as soon as the link allows. A picture that is sharp and unchanged
// sends nothing but a keep-alive now and then. No library types: the encoder feeds it planes and
// applies its plans.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantrel_host::network::screen {

inline constexpr int kBlockSize = 16;

// One plane of a picture: `width` x `height` samples, rows `stride` bytes apart.
struct Plane {
  const std::uint8_t* data = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
};

// The block grid of a picture of `width` x `height` luma samples.
struct BlockGrid {
  int columns = 0;
  int rows = 0;
  static BlockGrid of(int width, int height) {
    return {(width + kBlockSize - 1) / kBlockSize, (height + kBlockSize - 1) / kBlockSize};
  }
  std::size_t size() const { return static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows); }
  bool operator==(const BlockGrid&) const = default;
};

// Marks (sets to 1, leaving the other marks as they are) every block of `grid` where `current`
// and `previous` differ. `samples_per_block` is the plane's width and height of a block: 16 for
// luma and 4:4:4 chroma, 8 for 4:2:0 chroma. Planes of different sizes mark every block.
void mark_changed_blocks(const Plane& current, const Plane& previous, BlockGrid grid, int samples_per_block,
                         std::vector<std::uint8_t>& changed);

enum class FrameKind {
  Skip,       // send nothing
  Changes,    // the changed blocks, quality from the rate control
  TopOff,     // blocks sent coarse earlier, again at the fine quantizer
  KeepAlive,  // an empty picture (every block unchanged), to show the stream is alive
  Key,        // the whole picture, quality from the rate control
};

struct FramePlan {
  FrameKind kind = FrameKind::Skip;
  // Per block, 1 where the encoder codes it (Changes, TopOff); empty for Skip and Key, all 0
  // for KeepAlive.
  std::vector<std::uint8_t> active;
  std::size_t active_blocks = 0;
  std::size_t resume_at = 0;  // TopOff: where the next slice starts, in raster order
};

struct TopOffSettings {
  // A top-off slice may take this share of the link's rate over the time since the previous
  // picture (counted as at least `min_interval` and at most `max_interval`).
  double rate_share = 0.8;
  std::chrono::milliseconds min_interval{33};
  std::chrono::milliseconds max_interval{250};
  // A guess of a fine block's size before any top-off was measured.
  std::size_t initial_bytes_per_block = 400;
  // Each slice covers at least this many blocks, however small the budget.
  std::size_t min_blocks_per_slice = 64;
  // The top-off starts once the picture has not changed for this long: while it moves, its
  // changes take the whole rate.
  std::chrono::milliseconds settle{100};
  // An unchanged, sharp picture sends an empty frame this often.
  std::chrono::milliseconds keep_alive{2000};
};

class TopOffPlanner {
 public:
  explicit TopOffPlanner(TopOffSettings settings = {})
      : settings_(settings), bytes_per_block_(static_cast<double>(settings.initial_bytes_per_block)) {}

  // The plan for the next picture. `changed` marks the blocks that differ from the previous
  // picture (ignored for a key frame); `now` is the picture's time; `bitrate_bps` the rate the
  // link allows now.
  FramePlan plan(std::span<const std::uint8_t> changed, BlockGrid grid, bool key_frame, std::chrono::milliseconds now,
                 std::uint32_t bitrate_bps);
  // What the plan's frame cost once encoded (0: the encoder dropped it, nothing changes).
  void encoded(const FramePlan& plan, std::size_t bytes, std::chrono::milliseconds now);

  // Whether every block was last sent at the fine quantizer.
  bool sharp() const { return coarse_blocks_ == 0 && !coarse_.empty(); }
  std::size_t coarse_blocks() const { return coarse_blocks_; }
  double bytes_per_fine_block() const { return bytes_per_block_; }

 private:
  void reset(BlockGrid grid);

  TopOffSettings settings_;
  BlockGrid grid_;
  std::vector<std::uint8_t> coarse_;  // per block: 1 while its last coding was coarse
  std::size_t coarse_blocks_ = 0;
  std::size_t cursor_ = 0;  // where the next slice starts looking, in raster order
  double bytes_per_block_;
  std::optional<std::chrono::milliseconds> last_sent_;
  std::optional<std::chrono::milliseconds> last_planned_;
  std::chrono::milliseconds last_change_{0};
  bool initialised_ = false;  // a key frame was planned for grid_
};

}  // namespace vantrel_host::network::screen
