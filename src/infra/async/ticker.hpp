#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <concepts>

namespace tidemark {

// Suspends the calling task for `d` (its executor stays free meanwhile).
inline boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs `body` on a fixed-rate schedule anchored now: run k is due at start + k * period, run 0 at
// once. A run that overruns is followed at once by one run per tick that fell due meanwhile, so
// no tick is dropped and the schedule never shifts. Runs never overlap. Never returns. `Timer`
// (and its clock) is for tests that need the schedule without real time.
template <class Timer = boost::asio::steady_timer, class Body>
  requires std::invocable<Body&>
boost::asio::awaitable<void> run_fixed_rate(typename Timer::duration period, Body body) {
  Timer timer(co_await boost::asio::this_coro::executor);
  auto due = Timer::clock_type::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_await body();
    due += period;
  }
}

}  // namespace tidemark
