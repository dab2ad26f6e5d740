// The EVM owed task's two workers and their schedule, with a reading of the test's own in place
// of the node and Redis.

#include "tidemark/chains/evm/owed_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "infra/async/ticker.hpp"
#include "support/eventually.hpp"
#include "tidemark/chains/evm/reader_fixture.hpp"

namespace tidemark::chains::evm {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Block 10 is read by the first worker, and Redis is failing the owner loads, so the other worker
// may not read. Once Redis answers again, block 20 becomes owed and the other worker reads it;
// the first finishes block 10 and waits, finding block 20 busy. Block 20's reading then fails as
// Redis fails its owner load again: the other worker may read no more, and the first, woken by
// that reading's end, reads block 20 again after the schedule's pause rather than after an hour.
TEST(OwedTask, AFailedReadingWakesTheWorkerThatFoundItsBlockBusy) {
  LogCapture logs;
  auto setup = without_redis("http://127.0.0.1:1");
  setup.timings.backoff_first = 20ms;
  setup.timings.owed_pause_max = 20ms;
  ReaderHarness h(setup);
  auto unfinished = std::make_shared<UnfinishedBlocks>(base::kBaseProfile.target);
  unfinished->owner_load_ended(false);

  std::mutex mutex;
  std::map<std::uint64_t, int> readings;  // begun, per block
  std::atomic<bool> let_go_of_10{false};
  std::atomic<bool> let_go_of_20{false};
  OwedReader reader = [&](OwedBlock& block) -> boost::asio::awaitable<OwedRead> {
    const auto n = block.number;
    int reading = 0;
    {
      std::lock_guard lock(mutex);
      reading = ++readings[n];
    }
    if (n == 10) {
      while (!let_go_of_10) co_await pause(1ms);
      unfinished->settle(block);
      let_go_of_20 = true;
      co_return OwedRead{};
    }
    if (reading == 1) {
      while (!let_go_of_20) co_await pause(1ms);
      unfinished->owner_load_ended(false);
      co_return OwedRead{fail("Failed to read Redis keys"), true};
    }
    unfinished->owner_load_ended(true);
    unfinished->settle(block);
    co_return OwedRead{};
  };
  auto readings_of = [&](std::uint64_t n) {
    std::lock_guard lock(mutex);
    return readings[n];
  };
  boost::asio::co_spawn(
      boost::asio::make_strand(h.io),
      run_owed_workers(h.state(), unfinished, std::make_shared<std::atomic<bool>>(false), reader),
      [](std::exception_ptr) {});
  std::thread runner([&] { h.io.run(); });

  unfinished->owe(10, 10, BlockForm::Live, "test");
  const bool ten_begun = test::eventually([&] { return readings_of(10) == 1; });
  unfinished->owner_load_ended(true);
  unfinished->owe(20, 20, BlockForm::Live, "test");
  const bool twenty_begun = test::eventually([&] { return readings_of(20) == 1; });
  let_go_of_10 = true;
  const bool read_again = test::eventually([&] { return readings_of(20) == 2; });
  const bool done = test::eventually([&] { return !unfinished->owes(); });
  h.io.stop();
  runner.join();
  test::settle_blocking_work();

  ASSERT_TRUE(ten_begun && twenty_begun) << logs.dump();
  EXPECT_TRUE(read_again) << "block 20 waits for a wake-up nothing sends\n" << logs.dump();
  EXPECT_TRUE(done) << logs.dump();
}

}  // namespace
}  // namespace tidemark::chains::evm
