#include "infra/async/spawn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <stdexcept>
#include <thread>

#include "infra/log.hpp"
#include "support/run.hpp"

namespace tidemark {
namespace {

TEST(RunBlocking, ResultsAndExceptionsComeBackOnTheCallersThread) {
  asio::io_context io;
  std::thread::id io_thread, work_thread, resumed_thread;
  int got = 0;
  bool caught = false;
  // The lambda must outlive the coroutine, which refers to its captures.
  auto task = [&]() -> asio::awaitable<void> {
    io_thread = std::this_thread::get_id();
    got = co_await run_blocking([&] {
      work_thread = std::this_thread::get_id();
      return 42;
    });
    resumed_thread = std::this_thread::get_id();
    try {
      co_await run_blocking([]() -> void { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      caught = true;
    }
  };
  spawn(io.get_executor(), task());
  io.run();
  test::settle_blocking_work();
  EXPECT_EQ(got, 42);
  EXPECT_TRUE(caught);
  EXPECT_NE(work_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
}

TEST(Spawn, EscapingExceptionIsLoggedAndEndsOnlyThatTask) {
  asio::io_context io;
  std::vector<std::string> lines;
  log::set_observer([&](log::Level l, std::string_view t, std::string_view m) {
    if (l == log::Level::Error) lines.push_back(std::string(t) + ": " + std::string(m));
  });
  bool other_ran = false;
  spawn(io.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("bad input");
    co_return;
  }(), "tidemark::test");
  auto other = [&]() -> asio::awaitable<void> {
    other_ran = true;
    co_return;
  };
  spawn(io.get_executor(), other());
  io.run();
  log::set_observer(nullptr);
  EXPECT_TRUE(other_ran);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tidemark::test: task ended with an error: bad input");
}

}  // namespace
}  // namespace tidemark
