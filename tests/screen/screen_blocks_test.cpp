// What the screen encoder sends of each picture: the changed blocks found from two pictures' planes,
// and the plan of changes, top-off slices, silence and keep-alives over a picture's life.
#include <gtest/gtest.h>

#include <numeric>

#include "network/peer/screen_blocks.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel_host::network::screen::BlockGrid;
using vantrel_host::network::screen::FrameKind;
using vantrel_host::network::screen::FramePlan;
using vantrel_host::network::screen::mark_changed_blocks;
using vantrel_host::network::screen::Plane;
using vantrel_host::network::screen::TopOffPlanner;
using vantrel_host::network::screen::TopOffSettings;

std::vector<std::size_t> marked(const std::vector<std::uint8_t>& marks) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (marks[i]) out.push_back(i);
  }
  return out;
}

// A 40x20 luma picture is 3x2 blocks (the last column and row are partial); its 4:2:0 chroma is
// 20x10 with 8 samples per block.
TEST(ChangedBlocks, EachSampleMarksItsOwnBlockAtItsPlanesResolution) {
  const BlockGrid grid = BlockGrid::of(40, 20);
  ASSERT_EQ(grid, (BlockGrid{3, 2}));
  struct Case {
    int width, height, samples_per_block, x, y;
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {40, 20, 16, 0, 0, {0}},    // first sample
      {40, 20, 16, 15, 15, {0}},  // last sample of the first block
      {40, 20, 16, 16, 0, {1}},
      {40, 20, 16, 39, 19, {5}},  // in the partial corner block
      {20, 10, 8, 8, 0, {1}},     // chroma: 8 samples a block
      {20, 10, 8, 19, 9, {5}},
      {40, 20, 16, -1, -1, {}},   // nothing differs
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> a(static_cast<std::size_t>(c.width * c.height), 50), b = a;
    if (c.x >= 0) b[static_cast<std::size_t>(c.y * c.width + c.x)] = 51;
    std::vector<std::uint8_t> changed(grid.size(), 0);
    mark_changed_blocks(Plane{b.data(), c.width, c.width, c.height}, Plane{a.data(), c.width, c.width, c.height}, grid,
                        c.samples_per_block, changed);
    EXPECT_EQ(marked(changed), c.expected) << "sample " << c.x << "," << c.y << " of " << c.width << "x" << c.height;
  }
  // A plane whose size changed marks everything.
  std::vector<std::uint8_t> small(20 * 20, 0), large(40 * 20, 0), changed(grid.size(), 0);
  mark_changed_blocks(Plane{large.data(), 40, 40, 20}, Plane{small.data(), 20, 20, 20}, grid, 16, changed);
  EXPECT_EQ(marked(changed).size(), grid.size());
}

struct PlannerRun {
  BlockGrid grid{10, 10};
  TopOffPlanner planner;
  std::chrono::milliseconds now{0};
  std::uint32_t bitrate_bps = 800'000;
  std::size_t bytes_per_active_block = 400;

  explicit PlannerRun(TopOffSettings settings = {}) : planner(settings) {}

  // One picture with `changed` blocks; the frame costs `bytes_per_active_block` per coded block.
  FramePlan step(std::vector<std::size_t> changed_blocks = {}, bool key = false) {
    std::vector<std::uint8_t> changed(grid.size(), 0);
    for (auto i : changed_blocks) changed[i] = 1;
    FramePlan plan = planner.plan(changed, grid, key, now, bitrate_bps);
    const std::size_t bytes = plan.kind == FrameKind::KeepAlive ? 20 : plan.active_blocks * bytes_per_active_block;
    planner.encoded(plan, bytes, now);
    now += 33ms;
    return plan;
  }
  // The next picture's plan that is not Skip (the top-off waits until the picture settled).
  FramePlan next(std::vector<std::size_t> changed_blocks = {}) {
    FramePlan plan = step(changed_blocks);
    for (int i = 0; i < 100 && plan.kind == FrameKind::Skip; ++i) plan = step();
    return plan;
  }
};

// A picture's life: a key frame, then once it has settled (100 ms) top-off slices (the link's
// rate over a frame interval, 64 blocks at least) until every block is fine, then nothing until
// the keep-alive.
TEST(TopOffPlanner, KeyFrameThenSlicesUntilSharpThenSilenceAndKeepAlives) {
  PlannerRun run;
  EXPECT_EQ(run.step().kind, FrameKind::Key);
  EXPECT_EQ(run.planner.coarse_blocks(), 100u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run.step().kind, FrameKind::Skip) << "settling, " << run.now.count() << " ms";
  // 800 kbit/s: 0.8 x 33 ms is 2,640 bytes, 6 blocks at 400 bytes; at least 64.
  std::vector<std::size_t> slices;
  std::vector<int> covered(100, 0);
  for (int i = 0; i < 10 && !run.planner.sharp(); ++i) {
    const FramePlan plan = run.step();
    ASSERT_EQ(plan.kind, FrameKind::TopOff);
    slices.push_back(plan.active_blocks);
    for (auto b : marked(plan.active)) ++covered[b];
  }
  EXPECT_EQ(slices, (std::vector<std::size_t>{64, 36}));
  EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](int n) { return n == 1; })) << "each block once";
  EXPECT_TRUE(run.planner.sharp());
  const auto sharp_at = run.now;
  while (run.now - sharp_at < 1900ms) EXPECT_EQ(run.step().kind, FrameKind::Skip);
  while (run.now - sharp_at < 2100ms) {
    if (run.step().kind == FrameKind::KeepAlive) return;
  }
  ADD_FAILURE() << "no keep-alive within 2 s of the last frame";
}

// Changed blocks go at once and only they; blocks that were sharp and changed are topped off again,
// the rest not; a faster link takes bigger slices.
TEST(TopOffPlanner, ChangesCostOnlyTheirBlocksAndAreToppedOffAfterwards) {
  PlannerRun run;
  run.bitrate_bps = 16'000'000;  // 0.8 x 33 ms: 52,800 bytes, every block at once
  run.step();
  FramePlan top = run.next();
  EXPECT_EQ(top.kind, FrameKind::TopOff);
  EXPECT_EQ(top.active_blocks, 100u);
  EXPECT_TRUE(run.planner.sharp());

  FramePlan change = run.step({3, 4, 57});
  EXPECT_EQ(change.kind, FrameKind::Changes);
  EXPECT_EQ(marked(change.active), (std::vector<std::size_t>{3, 4, 57}));
  EXPECT_EQ(run.planner.coarse_blocks(), 3u);
  change = run.step({4});  // still moving
  EXPECT_EQ(marked(change.active), (std::vector<std::size_t>{4}));
  EXPECT_EQ(run.step().kind, FrameKind::Skip) << "no top-off while the picture moves";
  top = run.next();
  EXPECT_EQ(top.kind, FrameKind::TopOff);
  EXPECT_EQ(marked(top.active), (std::vector<std::size_t>{3, 4, 57}));
  EXPECT_TRUE(run.planner.sharp());
  EXPECT_EQ(run.step().kind, FrameKind::Skip);
}

// The slice follows what fine blocks really cost, and a key frame request or a new size starts
// over with a key frame.
TEST(TopOffPlanner, SliceFollowsMeasuredBlockCostAndKeyFramesStartOver) {
  PlannerRun run(TopOffSettings{.min_blocks_per_slice = 4});
  run.grid = {20, 20};
  run.bitrate_bps = 8'000'000;  // 0.8 x 33 ms: 26,400 bytes
  run.bytes_per_active_block = 2500;  // dearer than the first guess of 400
  run.step();
  std::vector<std::size_t> slices;
  while (!run.planner.sharp()) slices.push_back(run.next().active_blocks);
  ASSERT_GE(slices.size(), 3u);
  EXPECT_EQ(slices[0], 66u);            // 26,400 bytes / 400
  EXPECT_LT(slices[1], slices[0] / 3);  // after measuring 2,500 bytes a block
  EXPECT_EQ(std::accumulate(slices.begin(), slices.end(), std::size_t{0}), 400u);

  run.now += 1000ms;
  EXPECT_EQ(run.step({}, /*key=*/true).kind, FrameKind::Key);
  EXPECT_EQ(run.planner.coarse_blocks(), 400u);
  run.grid = {21, 20};
  EXPECT_EQ(run.step().kind, FrameKind::Key);
  EXPECT_EQ(run.planner.coarse_blocks(), 420u);
}

// A frame the encoder dropped changes nothing: its blocks stay to be sent.
TEST(TopOffPlanner, DroppedFrameLeavesItsBlocksPending) {
  PlannerRun run;
  run.bitrate_bps = 100'000;  // every slice the smallest, 64 blocks
  run.step();
  run.now += 200ms;  // settled
  std::vector<std::uint8_t> none(run.grid.size(), 0);
  FramePlan plan = run.planner.plan(none, run.grid, false, run.now, run.bitrate_bps);
  ASSERT_EQ(plan.kind, FrameKind::TopOff);
  run.planner.encoded(plan, 0, run.now);
  EXPECT_EQ(run.planner.coarse_blocks(), 100u);
  EXPECT_EQ(run.planner.plan(none, run.grid, false, run.now, run.bitrate_bps).active, plan.active);
}

}  // namespace
