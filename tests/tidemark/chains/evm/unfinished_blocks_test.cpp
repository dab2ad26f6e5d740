#include "tidemark/chains/evm/unfinished_blocks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <stdexcept>
#include <vector>

#include "infra/async/spawn.hpp"
#include "support/log_capture.hpp"

namespace tidemark::chains::evm {
namespace {

TEST(UnfinishedBlocks, TheLowestBoundsTheTip) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> unfinished;
    std::vector<std::uint64_t> held_for_run;
    std::uint64_t height;
    std::optional<std::uint64_t> bound;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}, 10, 10},
      {"below the height", {12, 9}, {}, 10, 8},
      {"at the height", {10}, {}, 10, 9},
      {"above the height", {11}, {}, 10, 10},
      {"block 0", {0, 5}, {}, 10, std::nullopt},
      {"held for the run", {}, {7}, 10, 6},
      {"the lowest of several held", {}, {8, 6, 9}, 10, 5},
      {"held above the height", {}, {11}, 10, 10},
      {"an unfinished block below the held one", {4}, {7}, 10, 3},
      {"held block 0", {}, {0}, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    UnfinishedBlocks blocks;
    for (auto n : c.unfinished) blocks.add(n);
    for (auto n : c.held_for_run) blocks.hold_for_run(n);
    EXPECT_EQ(blocks.bound(c.height), c.bound) << c.name;
  }
}

// A block given up stays unfinished when its hold ends, and however often it is finished since.
TEST(UnfinishedBlocks, AGivenUpBlockIsHeldForTheRestOfTheRun) {
  auto blocks = std::make_shared<UnfinishedBlocks>();
  {
    UnfinishedBlock hold(blocks, 9);
    hold.give_up();
    hold.give_up();  // nothing held any more: no effect
  }
  EXPECT_EQ(blocks->bound(20), 8u);
  blocks->add(9);
  blocks->finish(9);
  EXPECT_EQ(blocks->bound(20), 8u);
}

// The live feed and the catch-up may hold one block at once: it stays unfinished until both
// let go, and a hold that was moved lets go once.
TEST(UnfinishedBlocks, EachHoldLetsGoOnce) {
  auto blocks = std::make_shared<UnfinishedBlocks>();
  std::optional<UnfinishedBlock> live(std::in_place, blocks, 9);
  {
    UnfinishedBlock catchup(blocks, 9);
    UnfinishedBlock moved = std::move(catchup);
    EXPECT_EQ(blocks->bound(20), 8u);
    moved.finish();
    EXPECT_EQ(blocks->bound(20), 8u) << "the live hold still holds it";
  }
  EXPECT_EQ(blocks->bound(20), 8u);
  live->finish();
  live.reset();
  EXPECT_EQ(blocks->bound(20), 20u);
  blocks->finish(9);  // nothing held: no effect
  EXPECT_EQ(blocks->bound(20), 20u);
}

// A block task that ends by an exception neither finished nor gave up its block: nobody knows
// what of it was sent, so it is held for the rest of the run like a block given up, and said so.
TEST(UnfinishedBlocks, ABlockWhoseTaskThrowsIsHeldForTheRestOfTheRun) {
  test::LogCapture logs;
  auto blocks = std::make_shared<UnfinishedBlocks>("tidemark::chains::base::base_reader");
  boost::asio::io_context io;
  auto task = [](UnfinishedBlock) -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  spawn(io.get_executor(), task(UnfinishedBlock(blocks, 9)));
  spawn(io.get_executor(), task(UnfinishedBlock(blocks)));  // holds nothing: nothing to say
  io.run();
  EXPECT_EQ(blocks->bound(20), 8u);
  blocks->add(9);
  blocks->finish(9);
  EXPECT_EQ(blocks->bound(20), 8u);
  EXPECT_EQ(logs.messages("tidemark::chains::base::base_reader", log::Level::Error),
            std::vector<std::string>{"Block [9] was left unfinished by its task: the chain tip "
                                     "stays below it for the rest of this run"});
}

}  // namespace
}  // namespace tidemark::chains::evm
