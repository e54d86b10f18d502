/*
 * Decides, frame by frame, which blocks of a screen plane an encoder should code.
 * mark_changed_blocks compares the plane with the previous one row by row and marks the blocks
 * that differ. TopOffPlanner::plan turns those marks into a FramePlan: a key frame, the changed
 * blocks, a top-off slice of blocks still coded coarsely, a keep-alive, or a skip. Each plan must
 * then be passed to encoded with the bytes the encoder produced. Only encoded updates the coarse
 * set, the slice cursor, the last-sent time and the bytes-per-block estimate.
 */
#include "network/peer/screen_blocks.hpp"

#include <algorithm>
#include <cstring>

namespace vantrel_host::network::screen {

void mark_changed_blocks(const Plane& current, const Plane& previous, BlockGrid grid, int samples_per_block,
                         std::vector<std::uint8_t>& changed) {
  // resize keeps existing entries and zero-fills only new ones; marks already set are skipped
  // below, so the caller passes a cleared vector for a fresh result.
  changed.resize(grid.size(), 0);
  // A size change or an empty plane marks every block changed without comparing.
  if (current.width != previous.width || current.height != previous.height || current.width <= 0 ||
      current.height <= 0) {
    std::fill(changed.begin(), changed.end(), 1);
    return;
  }
  // Blocks are square, samples_per_block on each axis and at least 1. Example: width 100 and 16
  // per block give blocks at x = 0, 16, ... 96, the last comparing min(16, 100 - 96) = 4 bytes.
  const int across = std::max(1, samples_per_block);
  const int down = across;
  for (int block_row = 0; block_row < grid.rows; ++block_row) {
    const int first_row = block_row * down;
    if (first_row >= current.height) break;
    const int last_row = std::min(current.height, first_row + down);
    for (int row = first_row; row < last_row; ++row) {
      // Each plane uses its own stride, so planes with different row padding compare by content;
      // memcmp compares one byte per sample.
      const std::uint8_t* a = current.data + static_cast<std::ptrdiff_t>(row) * current.stride;
      const std::uint8_t* b = previous.data + static_cast<std::ptrdiff_t>(row) * previous.stride;
      std::uint8_t* marks = changed.data() + static_cast<std::size_t>(block_row) * static_cast<std::size_t>(grid.columns);
      for (int column = 0; column < grid.columns; ++column) {
        // Once a block is marked, its remaining rows are not compared.
        if (marks[column]) continue;
        const int x = column * across;
        // Grid columns past the plane's width stay unmarked.
        if (x >= current.width) break;
        const int count = std::min(across, current.width - x);
        if (std::memcmp(a + x, b + x, static_cast<std::size_t>(count)) != 0) marks[column] = 1;
      }
    }
  }
}

void TopOffPlanner::reset(BlockGrid grid) {
  grid_ = grid;
  coarse_.assign(grid.size(), 1);
  coarse_blocks_ = grid.size();
  cursor_ = 0;
  initialised_ = true;
}

FramePlan TopOffPlanner::plan(std::span<const std::uint8_t> changed, BlockGrid grid, bool key_frame,
                              std::chrono::milliseconds now, std::uint32_t bitrate_bps) {
  FramePlan plan;
  // The time since the previous plan, clamped to [min_interval, max_interval]; the first call uses
  // max_interval.
  const auto interval = std::clamp(last_planned_ ? now - *last_planned_ : settings_.max_interval,
                                   settings_.min_interval, settings_.max_interval);
  last_planned_ = now;
  // A requested key frame, the first call, a new grid or a mark vector of the wrong size all reset
  // the planner and code every block.
  if (key_frame || !initialised_ || grid != grid_ || changed.size() != grid.size()) {
    // Coded at the rate control's quality: every block needs its top-off afterwards.
    reset(grid);
    last_change_ = now;
    plan.kind = FrameKind::Key;
    plan.active_blocks = grid.size();
    return plan;
  }
  // Only entries equal to 1 are counted as changed.
  const std::size_t changed_blocks = static_cast<std::size_t>(std::count(changed.begin(), changed.end(), 1));
  if (changed_blocks > 0) {
    last_change_ = now;
    plan.kind = FrameKind::Changes;
    plan.active.assign(changed.begin(), changed.end());
    plan.active_blocks = changed_blocks;
    return plan;
  }
  // A top-off waits until the screen has been still for settle since the last change.
  if (coarse_blocks_ > 0 && now - last_change_ < settings_.settle) return plan;  // Skip: still moving
  if (coarse_blocks_ > 0) {
    // A slice of the blocks still coarse, in raster order from where the last slice ended.
    const double budget = settings_.rate_share * static_cast<double>(bitrate_bps) / 8.0 *
                          std::chrono::duration<double>(interval).count();
    // The byte budget is rate_share × bitrate / 8 × interval. For example, 0.1 × 2,000,000 / 8 ×
    // 0.05 s = 1250 bytes; at an estimate of 50 bytes per block that is 25 blocks, never fewer
    // than min_blocks_per_slice. The estimate is floored at 1 to avoid division by zero.
    const std::size_t wanted = std::max(settings_.min_blocks_per_slice,
                                        static_cast<std::size_t>(budget / std::max(1.0, bytes_per_block_)));
    plan.kind = FrameKind::TopOff;
    plan.active.assign(grid.size(), 0);
    const std::size_t total = grid.size();
    std::size_t step = 0;
    // Walks at most once around the grid from the cursor, taking coarse blocks until the slice is
    // full.
    for (; step < total && plan.active_blocks < wanted; ++step) {
      const std::size_t index = (cursor_ + step) % total;
      if (!coarse_[index]) continue;
      plan.active[index] = 1;
      ++plan.active_blocks;
    }
    // Points just past the last index examined; the cursor moves there only when encoded confirms
    // the slice.
    plan.resume_at = (cursor_ + step) % total;
    return plan;
  }
  // With every block refined, an empty keep-alive frame goes out once keep_alive has passed since
  // the last sent frame, or if none was sent yet.
  if (!last_sent_ || now - *last_sent_ >= settings_.keep_alive) {
    plan.kind = FrameKind::KeepAlive;
    plan.active.assign(grid.size(), 0);
    return plan;
  }
  return plan;  // Skip
}

void TopOffPlanner::encoded(const FramePlan& plan, std::size_t bytes, std::chrono::milliseconds now) {
  // A skipped plan or an empty encoder output changes nothing, so an unsent slice is retried from
  // the same cursor.
  if (plan.kind == FrameKind::Skip || bytes == 0) return;
  last_sent_ = now;
  switch (plan.kind) {
    case FrameKind::Key:  // the planner was reset when it planned the frame
    case FrameKind::Changes:
      // Changed blocks were coded at the rate control's quality and become coarse again; after a
      // key frame the reset already marked all of them, so nothing is added.
      for (std::size_t i = 0; i < plan.active.size() && i < coarse_.size(); ++i) {
        if (plan.active[i] && !coarse_[i]) {
          coarse_[i] = 1;
          ++coarse_blocks_;
        }
      }
      return;
    case FrameKind::TopOff: {
      for (std::size_t i = 0; i < plan.active.size() && i < coarse_.size(); ++i) {
        if (plan.active[i] && coarse_[i]) {
          coarse_[i] = 0;
          --coarse_blocks_;
        }
      }
      cursor_ = plan.resume_at;
      if (plan.active_blocks > 0) {
        const double measured = static_cast<double>(bytes) / static_cast<double>(plan.active_blocks);
        // Halves the old estimate with each measurement. Example: estimate 40 and 1500 bytes for
        // 25 blocks (60 each) give 50.
        bytes_per_block_ = 0.5 * bytes_per_block_ + 0.5 * measured;
      }
      return;
    }
    case FrameKind::KeepAlive:
    case FrameKind::Skip:
      return;
  }
}

}  // namespace vantrel_host::network::screen
