#include "infra/async/channel.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <numeric>
#include <thread>

namespace tidemark {
namespace {

namespace asio = boost::asio;


TEST(Channel, BatchesAreCappedAndKeepSendOrder) {
  auto [tx, rx] = make_channel<int>();
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(tx.send(i).has_value());
  auto batches = test::run([](Receiver<int>& rx) -> asio::awaitable<std::vector<std::vector<int>>> {
    std::vector<std::vector<int>> out;
    out.push_back(co_await rx.recv_many(100));
    out.push_back(co_await rx.recv_many(100));
    co_return out;
  }(rx));
  ASSERT_EQ(batches.size(), 2u);
  std::vector<int> first(100);
  std::iota(first.begin(), first.end(), 0);
  EXPECT_EQ(batches[0], first);
  EXPECT_EQ(batches[1], std::vector<int>{100});
}

TEST(Channel, ClosingAllSendersDrainsThenEndsTheReceive) {
  auto [tx, rx] = make_channel<std::string>();
  auto copy = tx;
  ASSERT_TRUE(copy.send("last words").has_value());
  tx.reset();
  copy.reset();
  auto got = test::run([](Receiver<std::string>& rx) -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i) sizes.push_back((co_await rx.recv_many(100)).size());
    co_return sizes;
  }(rx));
  // The queued message first, then an empty batch at once, every time.
  EXPECT_EQ(got, (std::vector<std::size_t>{1, 0, 0}));
}

TEST(Channel, WaitingReceiveEndsWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  asio::io_context ctx;
  auto done = asio::co_spawn(ctx, rx.recv_many(10), asio::use_future);
  std::thread runner([&] { ctx.run(); });
  // The receive parks first; dropping the senders must wake it.
  auto copy = tx;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tx.reset();
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  copy.reset();
  EXPECT_TRUE(done.get().empty());
  runner.join();
}

// A task on a strand receives again and again, each time woken from another thread: the strand's
// shared executor, which every receive takes a copy of, outlives them all.
TEST(Channel, ReceivesOnAStrandLeaveItsExecutorWhole) {
  auto [tx, rx] = make_channel<int>();
  asio::io_context ctx;
  std::atomic<int> waiting{0};
  auto done = asio::co_spawn(
      asio::make_strand(ctx),
      [](Receiver<int>& rx, std::atomic<int>& waiting) -> asio::awaitable<int> {
        int sum = 0;
        for (int i = 0; i < 200; ++i) {
          ++waiting;
          for (int n : co_await rx.recv_many(1)) sum += n;
        }
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return sum;
      }(rx, waiting),
      asio::use_future);
  std::thread sender([&] {
    for (int i = 1; i <= 200; ++i) {
      while (waiting.load() < i) std::this_thread::yield();
      ASSERT_TRUE(tx.send(1).has_value());
    }
  });
  ctx.run();
  sender.join();
  EXPECT_EQ(done.get(), 200);
}

TEST(Channel, SendAfterTheReceiverIsGoneHandsTheMessageBack) {
  auto [tx, rx] = make_channel<std::vector<int>>();
  ASSERT_TRUE(tx.send({1}).has_value());
  { auto gone = std::move(rx); }
  auto r = tx.send({7, 8});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (std::vector<int>{7, 8}));
}

TEST(Channel, ManyProducerThreadsOneConsumerOnAMultiThreadedContext) {
  constexpr int kProducers = 4, kEach = 5000;
  auto [tx, rx] = make_channel<int>();
  asio::io_context ctx;
  auto consumer = asio::co_spawn(
      ctx,
      [](Receiver<int> rx) -> asio::awaitable<std::pair<long, long>> {
        long count = 0, sum = 0;
        for (;;) {
          auto batch = co_await rx.recv_many(100);
          if (batch.empty()) co_return std::pair{count, sum};
          EXPECT_LE(batch.size(), 100u);
          count += static_cast<long>(batch.size());
          for (int v : batch) sum += v;
        }
      }(std::move(rx)),
      asio::use_future);
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&] { ctx.run(); });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([tx = tx] {
      for (int i = 1; i <= kEach; ++i) (void)tx.send(i);
    });
  }
  tx.reset();
  for (auto& p : producers) p.join();
  auto [count, sum] = consumer.get();
  for (auto& w : workers) w.join();
  EXPECT_EQ(count, kProducers * kEach);
  EXPECT_EQ(sum, static_cast<long>(kProducers) * kEach * (kEach + 1) / 2);
}

}  // namespace
}  // namespace tidemark
