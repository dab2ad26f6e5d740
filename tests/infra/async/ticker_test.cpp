#include "infra/async/ticker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <vector>

namespace tidemark {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;

// Virtual time: it stands still while handlers run and, when the runtime waits for its earliest
// timer, jumps to that timer's expiry (a paused clock that advances itself when idle). Time stamps
// taken under it are exact, however loaded the machine.
struct IdleJumpClock {
  using duration = steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<IdleJumpClock>;
  static constexpr bool is_steady = true;
  static inline duration elapsed{};
  static time_point now() { return time_point(elapsed); }
};

// The runtime asks these for how long to wait for its earliest timer.
struct JumpToExpiry {
  static IdleJumpClock::duration to_wait_duration(const IdleJumpClock::duration& d) {
    if (d > d.zero()) IdleJumpClock::elapsed += d;
    return d.zero();
  }
  static IdleJumpClock::duration to_wait_duration(const IdleJumpClock::time_point& t) {
    return to_wait_duration(t - IdleJumpClock::now());
  }
};

using VirtualTimer = asio::basic_waitable_timer<IdleJumpClock, JumpToExpiry>;

TEST(FixedRate, OverrunIsFollowedByTheMissedTicksThenTheGrid) {
  asio::io_context io;
  const auto t0 = IdleJumpClock::now();
  std::vector<milliseconds> starts;  // since t0
  auto body = [&]() -> asio::awaitable<void> {
    starts.push_back(duration_cast<milliseconds>(IdleJumpClock::now() - t0));
    if (starts.size() == 2) {
      // Outlast three periods: ticks 2, 3 and 4 fall due meanwhile.
      VirtualTimer t(co_await asio::this_coro::executor, milliseconds(140));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (starts.size() == 8) io.stop();
  };
  asio::co_spawn(io, run_fixed_rate<VirtualTimer>(milliseconds(40), body), asio::detached);
  io.run();
  // Tick 0 at once, tick 1 on the grid; ticks 2..4 back to back as the overrun ends (180 ms);
  // then the grid again, not shifted by the overrun.
  EXPECT_EQ(starts,
            (std::vector<milliseconds>{0ms, 40ms, 180ms, 180ms, 180ms, 200ms, 240ms, 280ms}));
}

}  // namespace
}  // namespace tidemark
