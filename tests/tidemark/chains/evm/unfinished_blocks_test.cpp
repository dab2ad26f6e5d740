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

constexpr std::string_view kTarget = "tidemark::chains::base::base_reader";

TEST(UnfinishedBlocks, TheLowestBoundsTheTip) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> unfinished;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> owed;
    std::uint64_t height;
    std::optional<std::uint64_t> bound;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}, 10, 10},
      {"below the height", {12, 9}, {}, 10, 8},
      {"at the height", {10}, {}, 10, 9},
      {"above the height", {11}, {}, 10, 10},
      {"block 0", {0, 5}, {}, 10, std::nullopt},
      {"owed", {}, {{7, 7}}, 10, 6},
      {"the lowest of several owed", {}, {{8, 8}, {6, 7}, {9, 9}}, 10, 5},
      {"owed above the height", {}, {{11, 20}}, 10, 10},
      {"an unfinished block below the owed one", {4}, {{7, 7}}, 10, 3},
      {"owed block 0", {}, {{0, 3}}, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    UnfinishedBlocks blocks;
    for (auto n : c.unfinished) blocks.add(n);
    for (auto [first, last] : c.owed) blocks.owe(first, last, BlockForm::Live, "test");
    EXPECT_EQ(blocks.bound(c.height), c.bound) << c.name;
  }
}

// The live feed and the catch-up may hold one block at once: it stays unfinished until both
// let go, and a hold that was moved lets go once.
TEST(UnfinishedBlocks, EachHoldLetsGoOnce) {
  auto blocks = std::make_shared<UnfinishedBlocks>();
  std::optional<UnfinishedBlock> live(std::in_place, blocks, 9, BlockForm::Live);
  {
    UnfinishedBlock catchup(blocks, 9, BlockForm::Catchup);
    UnfinishedBlock moved = std::move(catchup);
    EXPECT_EQ(blocks->bound(20), 8u);
    moved.finish();
    EXPECT_EQ(blocks->bound(20), 8u) << "the live hold still holds it";
  }
  EXPECT_EQ(blocks->bound(20), 8u);
  live->finish();
  live.reset();
  EXPECT_EQ(blocks->bound(20), 20u);
  EXPECT_FALSE(blocks->owes());
}

// A block handed over to the owed ones keeps the tip below it with no gap, keeps the pairs it
// sent and its form, and lets go of the tip once it is settled, with its lines.
TEST(UnfinishedBlocks, AnOwedBlockHoldsTheTipUntilItIsDone) {
  test::LogCapture logs;
  auto blocks = std::make_shared<UnfinishedBlocks>(kTarget);
  std::vector<bool> woken;
  blocks->on_owed([&](bool first) { woken.push_back(first); });
  UnfinishedBlock hold(blocks, 9, BlockForm::Live);
  hold.sent().record(
      {"0xaa", {models::CrossChainDeposit{.tx_hash = "0xaa", .deposit_address = "0xd"}}, {}});
  const Error cause("Failed to fetch block 9 or its receipts");
  hold.owe("its block or its receipts could not be fetched", &cause);
  hold.owe("again");  // nothing held any more: no effect
  EXPECT_EQ(woken, std::vector<bool>{true});
  blocks->owe(12, 12, BlockForm::Catchup, "x");
  EXPECT_EQ(woken, (std::vector<bool>{true, false}));
  blocks->settle({12, BlockForm::Catchup, {}});
  EXPECT_EQ(blocks->bound(20), 8u);
  blocks->add(9);
  blocks->finish(9);
  EXPECT_EQ(blocks->bound(20), 8u) << "owed, not merely unfinished";

  auto next = blocks->next_owed(std::nullopt, {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->number, 9u);
  EXPECT_EQ(next->form, BlockForm::Live);
  EXPECT_TRUE(next->sent.contains("0xaa", "0xd"));
  blocks->settle(*next);
  EXPECT_EQ(blocks->bound(20), 20u);
  EXPECT_FALSE(blocks->owes());
  EXPECT_EQ(logs.messages(std::string(kTarget), log::Level::Error),
            (std::vector<std::string>{
                "Block [9] is owed: its block or its receipts could not be fetched; it is read "
                "again in the background, and the chain tip stays below it until then: Failed to "
                "fetch block 9 or its receipts",
                "Block [12] is owed: x; it is read again in the background, and the chain tip "
                "stays below it until then"}));
  EXPECT_EQ(logs.messages(std::string(kTarget), log::Level::Info),
            (std::vector<std::string>{"Owed block [12] is done", "Owed block [9] is done"}));
}

// Blocks are read again lowest first, going on past the last one read and round again, two forms
// of one block apart; a range is settled block by block, in any order.
TEST(UnfinishedBlocks, OwedBlocksComeLowestFirstAndGoRound) {
  test::LogCapture logs;
  UnfinishedBlocks blocks(kTarget);
  blocks.owe(20, 23, BlockForm::Live, "a jump");
  blocks.owe(5, 5, BlockForm::Catchup, "every run of it failed");
  blocks.owe(21, 21, BlockForm::Catchup, "every run of it failed");
  auto number = [](const std::optional<OwedBlock>& b) { return b ? b->number : 0; };
  EXPECT_EQ(number(blocks.next_owed(std::nullopt, {})), 5u);
  EXPECT_EQ(number(blocks.next_owed(5, {})), 20u);
  EXPECT_EQ(number(blocks.next_owed(20, {})), 21u);
  auto in_range = blocks.next_owed(20, {{21, BlockForm::Catchup}});
  ASSERT_TRUE(in_range);
  EXPECT_EQ(in_range->number, 21u);
  EXPECT_EQ(in_range->form, BlockForm::Live) << "the busy catch-up form of 21 is another block";
  EXPECT_EQ(number(blocks.next_owed(23, {})), 5u) << "round again";
  EXPECT_EQ(number(blocks.next_owed(23, {{5, BlockForm::Catchup}})), 20u);

  for (std::uint64_t n : {22, 20, 23}) blocks.settle({n, BlockForm::Live, {}});
  EXPECT_EQ(blocks.bound(100), 4u);
  blocks.settle({5, BlockForm::Catchup, {}});
  EXPECT_EQ(blocks.bound(100), 20u) << "21 is owed in both forms";
  blocks.settle({21, BlockForm::Live, {}});
  EXPECT_EQ(blocks.bound(100), 20u);
  blocks.settle({21, BlockForm::Catchup, {}});
  EXPECT_EQ(blocks.bound(100), 100u);
  EXPECT_EQ(logs.messages(std::string(kTarget), log::Level::Info),
            (std::vector<std::string>{"Owed block [22] is done", "Owed block [20] is done",
                                      "Owed block [23] is done", "Owed block [5] is done",
                                      "Owed block [21] is done", "Owed block [21] is done"}));
}

// However many blocks an outage owes, adjoining ones are kept as one range, with the pairs of
// the few that sent some; a block owed twice is read once, with what both sent.
TEST(UnfinishedBlocks, OwedBlocksAreKeptAsRanges) {
  UnfinishedBlocks blocks;
  auto sent = [](const char* tx) {
    SentDeposits s;
    s.record({tx, {models::CrossChainDeposit{.tx_hash = tx, .deposit_address = "0xd"}}, {}});
    return s;
  };
  for (std::uint64_t n = 10; n < 10'000; ++n) blocks.owe(n, n, BlockForm::Live, "x");
  blocks.owe(500, 500, BlockForm::Live, "x", nullptr, sent("0xaa"));
  blocks.owe(500, 500, BlockForm::Live, "x", nullptr, sent("0xbb"));
  blocks.owe(9'000, 20'000, BlockForm::Live, "x");
  auto at = [&](std::uint64_t after) { return blocks.next_owed(after, {}); };
  EXPECT_EQ(at(9)->number, 10u);
  EXPECT_TRUE(at(9)->sent.empty());
  auto five_hundred = at(499);
  ASSERT_TRUE(five_hundred);
  EXPECT_EQ(five_hundred->number, 500u);
  EXPECT_TRUE(five_hundred->sent.contains("0xaa", "0xd") && five_hundred->sent.contains("0xbb", "0xd"));
  EXPECT_EQ(at(20'000)->number, 10u) << "round again";
  blocks.settle({500, BlockForm::Live, {}});
  EXPECT_EQ(at(499)->number, 501u);
  EXPECT_TRUE(at(499)->sent.empty());
  test::LogCapture logs;
  blocks.report_at_shutdown();
  EXPECT_EQ(logs.messages("tidemark::chains::evm", log::Level::Error),
            std::vector<std::string>{
                "Shutting down with blocks still owed: [10..=499], [501..=20000]; their deposits "
                "may not all have been sent, and the chain tip stays below them, but with the "
                "catch-up off no later start reads them again"});
}

// A block task that ends by an exception neither finished nor handed over its block: nobody
// knows what of it was sent after its last record, so it is owed with what it had sent.
TEST(UnfinishedBlocks, ABlockWhoseTaskThrowsIsOwed) {
  test::LogCapture logs;
  auto blocks = std::make_shared<UnfinishedBlocks>(kTarget);
  boost::asio::io_context io;
  auto task = [](UnfinishedBlock) -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  spawn(io.get_executor(), task(UnfinishedBlock(blocks, 9, BlockForm::Live)));
  spawn(io.get_executor(), task(UnfinishedBlock(blocks)));  // holds nothing: nothing to say
  io.run();
  EXPECT_EQ(blocks->bound(20), 8u);
  auto owed = blocks->next_owed(std::nullopt, {});
  ASSERT_TRUE(owed);
  EXPECT_EQ(owed->number, 9u);
  EXPECT_EQ(owed->form, BlockForm::Live);
  EXPECT_EQ(logs.messages(std::string(kTarget), log::Level::Error),
            std::vector<std::string>{"Block [9] is owed: its task ended before it was done; it "
                                     "is read again in the background, and the chain tip stays "
                                     "below it until then"});
}

// A shutdown names what is still owed, adjoining blocks as one range, and whether the next
// start reads it; with nothing owed it says nothing.
TEST(UnfinishedBlocks, AShutdownNamesWhatIsStillOwed) {
  for (bool catchup : {true, false}) {
    test::LogCapture logs;
    UnfinishedBlocks blocks(kTarget, catchup);
    blocks.report_at_shutdown();
    blocks.owe(7, 7, BlockForm::Live, "x");
    blocks.owe(8, 12, BlockForm::Live, "x");
    blocks.owe(10, 10, BlockForm::Catchup, "x");
    blocks.owe(30, 30, BlockForm::Catchup, "x");
    const auto before = logs.messages(std::string(kTarget), log::Level::Error).size();
    blocks.report_at_shutdown();
    auto errors = logs.messages(std::string(kTarget), log::Level::Error);
    ASSERT_EQ(errors.size(), before + 1);
    EXPECT_EQ(errors.back(),
              std::string("Shutting down with blocks still owed: [7..=12], [30]; their deposits "
                          "may not all have been sent, and the chain tip stays below them, ") +
                  (catchup ? "so the next start's catch-up reads them again"
                           : "but with the catch-up off no later start reads them again"));
  }
}

// Thousands of ranges owed (an outage of alternate blocks): the line names the first 20, then
// how many blocks more, in how many ranges, and the lowest and highest.
TEST(UnfinishedBlocks, AShutdownLineStaysShortWithThousandsOfRanges) {
  test::LogCapture logs;
  UnfinishedBlocks blocks(kTarget);
  for (std::uint64_t n = 100; n < 100 + 2 * 5000; n += 2) blocks.owe(n, n, BlockForm::Live, "x");
  blocks.owe(20'000, 20'009, BlockForm::Catchup, "x");
  const auto before = logs.messages(std::string(kTarget), log::Level::Error).size();
  blocks.report_at_shutdown();
  auto errors = logs.messages(std::string(kTarget), log::Level::Error);
  ASSERT_EQ(errors.size(), before + 1);
  std::string first20;
  for (std::uint64_t n = 100; n < 140; n += 2) first20 += (first20.empty() ? "[" : ", [") +
                                                          std::to_string(n) + "]";
  EXPECT_EQ(errors.back(),
            "Shutting down with blocks still owed: " + first20 +
                " and 4990 more blocks in 4981 more ranges (blocks 100 to 20009 in all); their "
                "deposits may not all have been sent, and the chain tip stays below them, but "
                "with the catch-up off no later start reads them again");
}

// An owner refresh ends the owed task's pause after an owner load that Redis failed, once; a
// load that fails again after such a refresh keeps the schedule, and so does a success.
TEST(UnfinishedBlocks, ARefreshEndsThePauseOnlyOnceAfterRedisFailedALoad) {
  UnfinishedBlocks blocks;
  EXPECT_FALSE(blocks.take_refresh_wake()) << "nothing failed";
  blocks.owner_load_ended(false);
  EXPECT_TRUE(blocks.owner_loads_failing());
  EXPECT_TRUE(blocks.take_refresh_wake());
  EXPECT_FALSE(blocks.take_refresh_wake()) << "once for that failure";
  EXPECT_TRUE(blocks.owner_loads_failing()) << "until a load succeeds";
  blocks.owner_load_ended(false);  // the load the refresh let start
  blocks.keep_schedule();
  EXPECT_FALSE(blocks.take_refresh_wake());
  blocks.owner_load_ended(false);
  blocks.owner_load_ended(true);
  EXPECT_FALSE(blocks.take_refresh_wake());
  EXPECT_FALSE(blocks.owner_loads_failing());
}

// A reading of an owed block that a fault cut short keeps the pairs it sent, for the next
// reading; one of a block settled meanwhile keeps nothing.
TEST(UnfinishedBlocks, ACutShortReadingKeepsWhatItSent) {
  UnfinishedBlocks blocks;
  blocks.owe(5, 6, BlockForm::Live, "x");
  auto block = blocks.next_owed(std::nullopt, {});
  ASSERT_TRUE(block);
  block->sent.record(
      {"0xaa", {models::CrossChainDeposit{.tx_hash = "0xaa", .deposit_address = "0xd"}}, {}});
  blocks.keep_sent(*block);
  auto again = blocks.next_owed(std::nullopt, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->number, 5u);
  EXPECT_TRUE(again->sent.contains("0xaa", "0xd"));
  blocks.settle(*again);
  blocks.keep_sent(*again);  // a reading that ended after its block was settled
  EXPECT_EQ(blocks.next_owed(std::nullopt, {})->number, 6u);
  blocks.owe(5, 5, BlockForm::Live, "y");
  auto owed_again = blocks.next_owed(std::nullopt, {});
  ASSERT_TRUE(owed_again);
  EXPECT_EQ(owed_again->number, 5u);
  EXPECT_TRUE(owed_again->sent.empty()) << "its reading starts with no pairs sent";
}

// The tip is the highest block up to which every block of the run is done, by whichever path,
// held below the blocks still being done or owed; a block that no path has done is a gap no tip
// passes, though nothing holds it. Nothing before the run begins.
TEST(UnfinishedBlocks, TheTipIsTheHighestBlockUpToWhichAllAreDone) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> begun;  // the run's begin()
    std::vector<std::uint64_t> done;
    std::vector<std::uint64_t> unfinished;
    std::vector<std::uint64_t> owed;     // before `done`
    std::vector<std::uint64_t> settled;  // owed blocks read again, after `done`
    std::optional<std::uint64_t> highest;
    std::optional<std::uint64_t> tip;
    std::uint64_t height;  // a catch-up batch's end
    std::optional<std::uint64_t> tip_at_height;
  };
  const std::vector<Case> cases = {
      {"not begun", std::nullopt, {9}, {}, {}, {}, std::nullopt, std::nullopt, 9, std::nullopt},
      {"nothing done yet", 4, {}, {}, {}, {}, 4, 4, 9, 4},
      {"done in order", 4, {5, 6, 7}, {}, {}, {}, 7, 7, 6, 6},
      {"a gap", 4, {5, 7, 8}, {}, {}, {}, 8, 5, 8, 5},
      {"a gap filled out of order", 4, {8, 6, 5, 7, 10}, {}, {}, {}, 10, 8, 9, 8},
      {"done twice", 4, {5, 5, 7, 7}, {}, {}, {}, 7, 5, 9, 5},
      {"blocks below the start", 4, {2, 3, 4, 5}, {}, {}, {}, 5, 5, 9, 5},
      {"an owed block", 4, {5, 7}, {}, {6}, {}, 7, 5, 9, 5},
      {"an owed block read again", 4, {5, 7}, {}, {6}, {6}, 7, 7, 9, 7},
      {"done by one path while another holds it", 4, {5, 6}, {6}, {}, {}, 6, 5, 9, 5},
      {"held above the blocks done", 4, {5}, {9}, {}, {}, 5, 5, 9, 5},
      {"owed block 0", 0, {1}, {}, {0}, {}, 1, std::nullopt, 9, std::nullopt},
  };
  for (const auto& c : cases) {
    UnfinishedBlocks blocks;
    if (c.begun) blocks.begin(*c.begun);
    for (auto n : c.unfinished) blocks.add(n);
    for (auto n : c.owed) blocks.owe(n, n, BlockForm::Live, "test");
    for (auto n : c.done) blocks.done(n);
    for (auto n : c.settled) blocks.settle(OwedBlock{n, BlockForm::Live, {}});
    const auto live = blocks.live_tip();
    EXPECT_EQ(live.has_value(), c.highest.has_value()) << c.name;
    if (live) {
      EXPECT_EQ(live->highest, c.highest) << c.name;
      EXPECT_EQ(live->tip, c.tip) << c.name;
    }
    EXPECT_EQ(blocks.tip(c.height), c.tip_at_height) << c.name;
  }
}

}  // namespace
}  // namespace tidemark::chains::evm
