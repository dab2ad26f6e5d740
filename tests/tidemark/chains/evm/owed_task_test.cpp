// The EVM owed task's two workers and their schedule, with a reading of the test's own in place
// of the node and Redis.

#include "tidemark/chains/evm/owed_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>

#include "infra/async/wakeup.hpp"
#include "tidemark/chains/evm/reader_fixture.hpp"

namespace tidemark::chains::evm {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Block 10 is read by the first worker and block 20 by the other; both readings wait until the
// test lets them end. Block 10 is done, and its worker finds block 20 busy and waits. Block 20's
// reading then ends badly as Redis fails its owner load: the other worker may read no more, so
// block 20 is read again only if that end wakes the first worker, whose own wait is an hour.
// The workers run on this thread only while it polls them, so every step comes in the order the
// test gives it.
TEST(OwedTask, TheEndOfAReadingWakesTheWorkerThatFoundItsBlockBusy) {
  struct Case {
    const char* name;
    bool throws;  // else the reading fails
  };
  for (const auto& c : {Case{"a failed reading", false}, Case{"a reading that throws", true}}) {
    LogCapture logs;
    auto setup = without_redis("http://127.0.0.1:1");
    setup.timings.backoff_first = 0ms;
    setup.timings.owed_pause_max = 0ms;
    ReaderHarness h(setup);
    boost::asio::io_context io;
    const auto strand = boost::asio::make_strand(io);
    auto unfinished = std::make_shared<UnfinishedBlocks>(base::kBaseProfile.target);
    // Until everything that can run has run, and the workers wait.
    auto run_until_idle = [&io] {
      for (int idle = 0; idle < 2;) idle = io.poll() > 0 ? 0 : idle + 1;
    };

    std::map<std::uint64_t, int> readings;  // begun, per block
    Wakeup end_10(strand);
    Wakeup end_20(strand);
    const auto never = std::chrono::steady_clock::now() + std::chrono::hours(1);
    OwedReader reader = [&](OwedBlock& block) -> boost::asio::awaitable<OwedRead> {
      const int reading = ++readings[block.number];
      if (block.number == 10) {
        co_await end_10.wait_until(never);
        unfinished->settle(block);
        co_return OwedRead{};
      }
      if (reading == 1) {
        co_await end_20.wait_until(never);
        unfinished->owner_load_ended(false);
        if (c.throws) throw std::runtime_error("injected fault");
        co_return OwedRead{fail("Failed to read Redis keys"), true};
      }
      unfinished->owner_load_ended(true);
      unfinished->settle(block);
      co_return OwedRead{};
    };
    boost::asio::co_spawn(
        strand,
        run_owed_workers(h.state(), unfinished, std::make_shared<std::atomic<bool>>(false), reader),
        [](std::exception_ptr) {});
    run_until_idle();

    unfinished->owe(10, 10, BlockForm::Live, "test");
    run_until_idle();
    unfinished->owe(20, 20, BlockForm::Live, "test");
    run_until_idle();
    ASSERT_EQ(readings, (std::map<std::uint64_t, int>{{10, 1}, {20, 1}})) << c.name;

    end_10.wake();
    run_until_idle();
    EXPECT_EQ(readings, (std::map<std::uint64_t, int>{{10, 1}, {20, 1}}))
        << c.name << ": block 10 is done, and block 20 busy";

    end_20.wake();
    run_until_idle();
    EXPECT_EQ(readings[20], 2) << c.name << ": block 20 waits for a wake-up nothing sends\n"
                               << logs.dump();
    EXPECT_FALSE(unfinished->owes()) << c.name;
  }
}

}  // namespace
}  // namespace tidemark::chains::evm
