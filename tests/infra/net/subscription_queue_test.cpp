#include "infra/net/subscription_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tidemark::ws::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string text_of(const Subscription::Next& next) {
  if (const auto* item = std::get_if<std::string>(&next)) return *item;
  return std::holds_alternative<Subscription::Ended>(next) ? "(ended)" : "(timed out)";
}

// A wait that times out, then a push from another thread just as the next wait begins: that wait
// takes the item, however the push falls against its start. (A wake lost there would leave the
// item in the queue until the next wait's limit, here a minute.)
TEST(SubscriptionQueue, APushAsTheWaitAfterATimeOutBeginsEndsThatWait) {
  asio::io_context io;
  SubscriptionQueue queue(asio::make_strand(io));
  constexpr int kRounds = 1000;
  std::atomic<int> waiting_for{-1};
  std::thread pusher([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (waiting_for.load() < i) std::this_thread::yield();
      queue.push(std::to_string(i));
    }
  });
  auto rounds = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> unexpected;
        for (int i = 0; i < kRounds; ++i) {
          if (auto none = co_await queue.next(1ms);
              !std::holds_alternative<Subscription::TimedOut>(none))
            unexpected.push_back("before round " + std::to_string(i) + ": " + text_of(none));
          waiting_for = i;
          if (auto got = text_of(co_await queue.next(1min)); got != std::to_string(i)) {
            unexpected.push_back("round " + std::to_string(i) + ": " + got);
            break;
          }
        }
        waiting_for = kRounds;  // the pusher goes on to its end
        co_return unexpected;
      },
      asio::use_future);
  std::thread runner([&] { io.run(); });
  const auto unexpected = rounds.get();
  runner.join();
  pusher.join();
  EXPECT_EQ(unexpected, std::vector<std::string>{});
}

// Items pushed before the end are still taken, in order; then the end, at once and again.
TEST(SubscriptionQueue, TheEndComesAfterTheItemsPushedBeforeIt) {
  asio::io_context io;
  SubscriptionQueue queue(asio::make_strand(io));
  queue.push("a");
  queue.push("b");
  queue.end();
  queue.push("after the end");
  auto taken = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (int i = 0; i < 4; ++i) out.push_back(text_of(co_await queue.next(1min)));
        co_return out;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(taken.get(), (std::vector<std::string>{"a", "b", "(ended)", "(ended)"}));
}

}  // namespace
}  // namespace tidemark::ws::detail
