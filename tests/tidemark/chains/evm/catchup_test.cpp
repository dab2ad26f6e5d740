// The catch-up over a fake node: batches, tip writes, retries with backoff and blocks owed.

#include "tidemark/chains/evm/catchup.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/fake_eth_node.hpp"
#include "support/redis_admin.hpp"
#include "support/redis_process.hpp"
#include "tidemark/chains/evm/reader_fixture.hpp"

namespace tidemark::chains::evm {
namespace {

using namespace testing;
using test::FakeEthHttpNode;
using test::FakeEthWsNode;
using L = log::Level;

// Runs a range of blocks through the catch-up against a fake node that answers by block number.
// The tests check which batches complete, where the stored tip ends up and which blocks stay owed.
// One test drives the catch-up on a separate thread through CatchupRun, so that Redis can come
// back while a block is being retried; the others run it to its end in place. In each of them the
// range's record of unfinished blocks is begun before the catch-up, as the tip is stored below
// whatever that record still holds.
const std::string kUnknown = "0xd1220a0cf47c7b9be7a2e6ba89f429762e7b9adb";

// Every block exists and is empty, except that block `special` sends 100 wei to kUnknown.
void serve_blocks(FakeEthHttpNode& node, std::uint64_t special = 0) {
  // The first parameter is the block number in hex; std::stoull in base 16 accepts the 0x prefix.
  // The number is also the transaction's hash, so a deposit can be traced to its block. The
  // default `special` of 0 matches no block that these tests request.
  node.on("eth_getBlockByNumber", [special](const std::string& params) {
    auto p = boost::json::parse(params).as_array();
    auto n = std::stoull(std::string(p.at(0).as_string()), nullptr, 16);
    std::string txs;
    if (n == special)
      txs = fmt::format(R"({{"hash":"0x{:064x}","to":"{}","value":"0x64"}})", n, kUnknown);
    return FakeEthHttpNode::result(fmt::format(R"({{"transactions":[{}]}})", txs));
  });
  node.on("eth_getBlockReceipts", [](const std::string&) { return FakeEthHttpNode::result("[]"); });
}

// The coroutine, its completion handler and the thread all hold `this`, so the object must stay in
// place until they are done. The mutex guards the result, which is written on the io thread and
// polled from the test's.
struct CatchupRun {
  ReaderHarness& h;
  std::mutex mutex;
  std::optional<Result<void>> result;

  void start(std::uint64_t from, std::uint64_t to) {
    h.reader->unfinished()->begin(from);
    // Transport and client live in the coroutine's frame and so last as long as the catch-up that
    // refers to them.
    boost::asio::co_spawn(
        h.io,
        [this, from, to]() -> boost::asio::awaitable<Result<void>> {
          auto ex = co_await boost::asio::this_coro::executor;
          auto transport = eth::HttpTransport::create(ex, h.state()->chain_config.rpc_url);
          http::Client client(ex);
          co_return co_await catchup(*h.reader, *transport, client, from, to, kCatchupWorkers,
                                     h.reader->unfinished());
        },
        [this](std::exception_ptr, Result<void> r) {
          std::lock_guard lock(mutex);
          result = std::move(r);
        });
    // Started after the spawn, because io.run() returns at once when there is no work.
    h.threads.emplace_back([this] { h.io.run(); });
  }
  // Returns a copy, empty while the catch-up is still running.
  std::optional<Result<void>> outcome() {
    std::lock_guard lock(mutex);
    return result;
  }
};

using test::eventually;

TEST(EvmCatchup, FailingBlockIsRetriedAndTheBatchWaitsForIt) {
  LogCapture logs;
  FakeEthHttpNode node;
  serve_blocks(node, 5);
  // The owner is stored before Redis goes away, so the first attempt after the restart is the
  // one that must find it and send the deposit.
  test::RedisProcess redis(test::RedisProcess::Data::KeptAcrossRestarts);
  std::array<std::uint8_t, 32> k;
  k.fill(0x42);
  test::RedisAdmin(redis.url()).run({"SET", "deposit_address_owner:evm:" + kUnknown,
                                     ::quorvia::Pubkey(k).to_string()});
  // The owner is already stored, and from here on each load for block 5 fails until the restart
  // below.
  redis.stop();
  ReaderSetup s;
  s.rpc_url = node.url();
  s.redis_url = redis.url();
  s.checkpoint_writes_enabled = true;
  s.timings.backoff_first = std::chrono::milliseconds(50);
  s.timings.backoff_max = std::chrono::milliseconds(400);
  // The stored tip of 2 is the block just before the range 3 to 6.
  ReaderHarness h(s, 2);
  h.whitelist(std::string(kBaseChainData.wrapped_native), 0);
  CatchupRun run{h};
  run.start(3, 6);

  // A second failure shows that the block is being retried, not merely that it failed once.
  ASSERT_TRUE(eventually([&] { return logs.count(L::Warn, "Processing block 5 failed on attempt 2: ") == 1; }))
      << logs.dump();
  // Other blocks of the batch may be finished by now, but storing a tip past 5 would make a
  // restart skip it.
  EXPECT_EQ(h.tips.height(), 2) << "the batch is not stored while a block fails";
  redis.start();
  ASSERT_TRUE(eventually([&] { return run.outcome().has_value(); })) << logs.dump();
  EXPECT_TRUE(*run.outcome());
  h.stop();

  auto warns = logs.texts(L::Warn, "Processing block 5 failed on attempt ");
  // How many attempts fail depends on how soon Redis is back, so only the first two are checked.
  // The pause doubles from 50 to 100 ms.
  ASSERT_GE(warns.size(), 2u);
  EXPECT_TRUE(warns[0].starts_with("Processing block 5 failed on attempt 1: Failed to get Redis "
                                   "connection"))
      << warns[0];
  EXPECT_TRUE(warns[0].ends_with(" \xe2\x80\x94 retrying in 50 ms")) << warns[0];
  EXPECT_TRUE(warns[1].ends_with(" \xe2\x80\x94 retrying in 100 ms")) << warns[1];
  // An error line would mean that the attempts ran out before Redis returned.
  EXPECT_EQ(logs.count(L::Error, "Processing block"), 0u);
  EXPECT_EQ(h.tips.height(), 6);
  auto deposits = h.deposits();
  ASSERT_EQ(deposits.size(), 1u) << "a retried block sends its deposits once";
  EXPECT_EQ(deposits[0][0].amount, 100);
  for (const auto& line : logs.lines()) {
    if (line.text.starts_with("Processing block")) {
      EXPECT_EQ(line.target, kCatchupTarget);
    }
  }
}

// A block that fails every run is owed, its deposits unsent, and the catch-up goes on to its end
// and enables checkpoints; the tip is stored below the block until the owed block is done.
TEST(EvmCatchup, BlockThatAlwaysFailsIsOwedAndTheCatchupGoesOn) {
  // No owner is added for this address, so block 5 needs Redis in the first case.
  const std::string missing = "0x0000000000000000000000000000000000000bad";
  struct Case {
    const char* name;
    bool node_refuses;  // else block 5 pays an address whose owner Redis should give
    std::string error;
  };
  const std::vector<Case> cases = {
      {"owners cannot be loaded", false, "Failed to get Redis connection: failed to connect to "
                                         "127.0.0.1:1: "},
      {"the node refuses the block", true, "Failed to fetch block 5 or its receipts"},
  };
  for (const auto& c : cases) {
    // Capture, node and harness are new for each case, so the exact counts below belong to one
    // run.
    LogCapture logs;
    FakeEthHttpNode node;
    node.on("eth_getBlockByNumber", [&](const std::string& params) {
      auto p = boost::json::parse(params).as_array();
      auto n = std::stoull(std::string(p.at(0).as_string()), nullptr, 16);
      if (n == 5 && c.node_refuses) return FakeEthHttpNode::rpc_error(-32000, "pruned");
      std::string txs;
      // Block 4 pays an address with a cached owner. Its deposit has to be sent even though the
      // next block fails.
      if (n == 4 || n == 5)
        txs = fmt::format(R"({{"hash":"0x{:064x}","to":"{}","value":"0x64"}})", n,
                          n == 4 ? kUnknown : missing);
      return FakeEthHttpNode::result(fmt::format(R"({{"transactions":[{}]}})", txs));
    });
    node.on("eth_getBlockReceipts",
            [](const std::string&) { return FakeEthHttpNode::result("[]"); });
    auto s = without_redis(node.url());
    s.catchup_enabled = true;
    s.checkpoint_writes_enabled = true;
    // Short pauses keep ten attempts quick. They go 1, 2, 4 and then stay at 4 ms.
    s.timings.backoff_first = std::chrono::milliseconds(1);
    s.timings.backoff_max = std::chrono::milliseconds(4);
    ReaderHarness h(s, 2);
    h.add_owner("0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb", 0x42);  // kUnknown, of block 4
    h.whitelist(std::string(kBaseChainData.wrapped_native), 0);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    h.reader->unfinished()->begin(3);
    test::run(h.io, [&]() -> boost::asio::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto transport = eth::HttpTransport::create(ex, node.url());
      http::Client client(ex);
      co_await run_catchup(*h.reader, *transport, client, 3, 6, 6, flag, h.reader->unfinished());
    }());
    EXPECT_EQ(logs.count(L::Warn, "Processing block 5 failed on attempt "), 10u)
        << c.name << "\n" << logs.dump();
    // The fourth pause would be 8 ms by doubling, so it is the first that shows the cap.
    auto pauses = logs.texts(L::Warn, "Processing block 5 failed on attempt 4");
    ASSERT_EQ(pauses.size(), 1u) << c.name;
    EXPECT_TRUE(pauses[0].ends_with("retrying in 4 ms")) << "capped: " << pauses[0];
    EXPECT_EQ(logs.count(L::Error, "Processing block 5 failed after 10 attempts: " + c.error), 1u)
        << c.name;
    auto owed = logs.lines();
    std::erase_if(owed, [](const LogLine& l) { return !l.text.starts_with("Block [5] is owed"); });
    ASSERT_EQ(owed.size(), 1u) << c.name << "\n" << logs.dump();
    EXPECT_EQ(owed[0].level, L::Error);
    EXPECT_EQ(owed[0].target, "tidemark::chains::base::base_reader");
    EXPECT_TRUE(owed[0].text.starts_with(owed_line(5, kRunsFailed) + ": " + c.error))
        << "with its causes: " << owed[0].text;
    // The record keeps the form along with the number, so the block is known to be owed as a
    // catch-up block and not as a live one.
    auto next = h.reader->unfinished()->next_owed(std::nullopt, {});
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->number, 5u);
    EXPECT_EQ(next->form, BlockForm::Catchup);

    EXPECT_EQ(logs.count(L::Info, "Completed batch 3..=6"), 1u) << c.name;
    EXPECT_EQ(logs.count(L::Info, "Catchup finished up to 6"), 1u) << c.name;
    EXPECT_EQ(logs.count(L::Error, "Catchup task failed"), 0u) << c.name;
    // The flag opens checkpoint writes for live blocks, and one owed block must not keep it
    // closed.
    EXPECT_TRUE(flag->load()) << c.name;
    // The batch reached 6, but block 5 is owed, so the tip is held to 4.
    EXPECT_EQ(h.tips.height(), 4) << c.name << ": below the owed block";
    auto deposits = h.deposits();
    ASSERT_EQ(deposits.size(), 1u) << c.name << ": block 4's only";
    EXPECT_EQ(deposits[0][0].tx_hash, fmt::format("0x{:064x}", 4));
  }
}

TEST(EvmCatchup, BatchesOf500WithATipWriteEach) {
  LogCapture logs;
  FakeEthHttpNode node;
  serve_blocks(node);
  auto s = without_redis(node.url());
  s.catchup_enabled = true;
  s.checkpoint_writes_enabled = true;
  ReaderHarness h(s, 2);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Captures `flag` by reference, so a flag assigned later is the one the next run sets. Each run
  // gets a new record that begins at its own first block.
  auto run = [&](std::uint64_t from, std::uint64_t to) {
    test::run(h.io, [&]() -> boost::asio::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto transport = eth::HttpTransport::create(ex, node.url());
      http::Client client(ex);
      co_await run_catchup(*h.reader, *transport, client, from, to, to, flag, run_record(from));
    }());
  };
  // Both ends are included, which makes 501 blocks: a full batch of 500 and a last one of a single
  // block. Each stores its own height.
  run(1000, 1500);
  EXPECT_EQ(logs.texts(L::Info, "Catchup batch: "),
            (std::vector<std::string>{"Catchup batch: 500 blocks (1000..=1499) with 2 workers",
                                      "Catchup batch: 1 blocks (1500..=1500) with 2 workers"}));
  EXPECT_EQ(logs.count(L::Info, "Checkpoint saved for network: devnet chain id: 8453 height: 1499"), 1u);
  EXPECT_EQ(logs.count(L::Info, "Checkpoint saved for network: devnet chain id: 8453 height: 1500"), 1u);
  EXPECT_EQ(node.calls("eth_getBlockByNumber"), 501u);
  EXPECT_EQ(h.tips.height(), 1500);
  EXPECT_EQ(logs.count(L::Info, "Catchup finished up to 1500"), 1u);
  EXPECT_TRUE(flag->load());

  // Start past the end: nothing to do, and it counts as finished.
  auto flag2 = std::make_shared<std::atomic<bool>>(false);
  flag = flag2;
  run(10, 5);
  EXPECT_EQ(logs.count(L::Info, "Catchup finished up to 5"), 1u);
  // Still the two batches of the first run, so the empty range made none.
  EXPECT_EQ(logs.count(L::Info, "Catchup batch: "), 2u);
  EXPECT_TRUE(flag2->load());

  // One block is the smallest range that does work. Its batch completes at 7, far below the stored
  // 1500.
  run(7, 7);
  EXPECT_EQ(logs.count(L::Info, "Catchup batch: 1 blocks (7..=7) with 2 workers"), 1u);
  EXPECT_EQ(h.tips.height(), 1500) << "the stored height never goes down";
}

TEST(EvmCatchup, WritesDisabledStoreNothing) {
  LogCapture logs;
  FakeEthHttpNode node;
  serve_blocks(node);
  auto s = without_redis(node.url());
  // Checkpoint writes are left at the setup's default, unlike in the tests above that enable them.
  ReaderHarness h(s, 2);
  test::run(h.io, [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto transport = eth::HttpTransport::create(ex, node.url());
    http::Client client(ex);
    // Seven blocks are shared by two workers. The batch must complete and succeed while the tip
    // stays at 2.
    auto r = co_await catchup(*h.reader, *transport, client, 3, 9, 2, run_record(3));
    EXPECT_TRUE(r);
  }());
  EXPECT_EQ(h.tips.height(), 2);
  EXPECT_EQ(logs.count(L::Info, "Checkpoint saved"), 0u);
  EXPECT_EQ(logs.count(L::Info, "Completed batch 3..=9"), 1u);
}

}  // namespace
}  // namespace tidemark::chains::evm
