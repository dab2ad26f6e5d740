#include "infra/ticker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace tidemark {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;

TEST(FixedRate, OverrunIsFollowedByTheMissedTicksThenTheGrid) {
  asio::io_context io;
  const auto period = milliseconds(40);
  std::vector<steady_clock::time_point> starts;
  const auto t0 = steady_clock::now();
  auto body = [&]() -> asio::awaitable<void> {
    starts.push_back(steady_clock::now());
    if (starts.size() == 2) {
      // Outlast three periods: ticks 2, 3 and 4 fall due meanwhile.
      asio::steady_timer t(co_await asio::this_coro::executor, milliseconds(140));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (starts.size() == 8) io.stop();
  };
  asio::co_spawn(io, run_fixed_rate(period, body), asio::detached);
  io.run();
  ASSERT_EQ(starts.size(), 8u);
  auto at = [&](int i) { return duration_cast<milliseconds>(starts[i] - t0).count(); };
  EXPECT_LT(at(0), 40);                 // tick 0 at once
  EXPECT_GE(at(1), 40);
  // Ticks 2..4 run back to back right after the overrun (at ~180 ms).
  EXPECT_GE(at(2), 175);
  EXPECT_LT(at(4) - at(2), 40);
  // Then the grid again: tick 5 at 200 ms, tick 6 at 240 ms, never earlier.
  EXPECT_GE(at(5), 200);
  EXPECT_GE(at(6), 240);
  EXPECT_GE(at(7), 280);
}

}  // namespace
}  // namespace tidemark
