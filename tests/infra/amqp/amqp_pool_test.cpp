#include "infra/amqp/amqp_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/amqp_probe.hpp"
#include "support/runtime.hpp"

namespace tidemark {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using amqp::Connection;
using amqp::Pool;

using test::Runtime;

// Opens and closes a channel: the connection works. Gives the connection lent.
Result<Connection*> touch(Connection& c) {
  auto next = c.next_channel();
  if (!next) return std::unexpected(next.error());
  auto id = *next;
  if (!amqp_channel_open(c.state(), id)) {
    auto checked = amqp::check_reply(c, id, amqp_get_rpc_reply(c.state()));
    return fail("no channel", checked ? Error("?") : checked.error());
  }
  amqp_channel_close(c.state(), id, AMQP_REPLY_SUCCESS);
  return &c;
}

TEST(AmqpPool, DefaultSizeIsTwiceTheProcessors) {
  EXPECT_EQ(Pool::default_max_size() % 2, 0u);
  EXPECT_GE(Pool::default_max_size(), 2u);
  EXPECT_LE(Pool::default_max_size(), 2u * std::max(1u, std::thread::hardware_concurrency()));
}

TEST(AmqpPool, KeepsConnectionsAndLendsEachToOneUserAtATime) {
  auto url = test::required_env("TIDEMARK_TEST_AMQP_URL");
  ASSERT_FALSE(url.empty());
  auto pool = Pool::create(url, 2);
  ASSERT_TRUE(pool);
  Runtime rt(4);

  std::atomic<int> in_use{0}, most{0};
  auto job = [&]() -> asio::awaitable<Result<Connection*>> {
    co_return co_await pool->run([&](Connection& c) -> Result<Connection*> {
      int now = ++in_use;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --in_use;
      return touch(c);
    });
  };
  std::vector<std::future<Result<Connection*>>> results;
  for (int i = 0; i < 6; ++i) results.push_back(asio::co_spawn(rt.io, job(), asio::use_future));
  std::set<Connection*> used;
  for (auto& f : results) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().describe();
    used.insert(*r);
  }
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(used.size(), 2u);
  auto st = pool->status();
  EXPECT_EQ(st.size, 2u);
  EXPECT_EQ(st.idle, 2u);
  EXPECT_EQ(st.waiting, 0u);

  // A later user gets a kept connection; one marked broken is replaced by a new one.
  auto again = rt.run(pool->run([](Connection& c) { return touch(c); }));
  ASSERT_TRUE(again);
  EXPECT_TRUE(used.contains(*again));
  auto broken = rt.run(pool->run([](Connection& c) -> Result<Connection*> {
    c.mark_broken();
    return &c;
  }));
  ASSERT_TRUE(broken);
  EXPECT_EQ(pool->status().size, 1u);
  for (int i = 0; i < 3; ++i) {
    auto r = rt.run(pool->run([](Connection& c) { return touch(c); }));
    ASSERT_TRUE(r) << r.error().describe();
  }
  EXPECT_EQ(pool->status().size, 1u);  // opened on demand only
}

TEST(AmqpPool, WaitingUsersAreServedInArrivalOrder) {
  auto url = test::required_env("TIDEMARK_TEST_AMQP_URL");
  ASSERT_FALSE(url.empty());
  auto pool = Pool::create(url, 1);
  Runtime rt(4);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::mutex mutex;
  std::vector<int> order;
  auto job = [&](int i) -> asio::awaitable<Result<>> {
    co_return co_await pool->run([&, i](Connection& c) -> Result<> {
      gate.wait();
      std::lock_guard lock(mutex);
      order.push_back(i);
      auto touched = touch(c);
      if (!touched) return std::unexpected(touched.error());
      return {};
    });
  };
  std::vector<std::future<Result<>>> results;
  for (int i = 0; i < 6; ++i) {
    results.push_back(asio::co_spawn(rt.io, job(i), asio::use_future));
    // Let each one take its place before the next arrives.
    for (int spin = 0; spin < 5000; ++spin) {
      auto st = pool->status();
      if (st.size + st.waiting == static_cast<size_t>(i + 1)) break;
      std::this_thread::sleep_for(1ms);
    }
  }
  open.set_value();
  for (auto& f : results) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().describe();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AmqpPool, FailuresToConnectAreErrorsAndFreeTheirSlot) {
  std::uint16_t port;
  {
    asio::io_context tmp;
    asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  Runtime rt;
  struct Case {
    std::string url;
    std::string expect;
  };
  std::vector<Case> cases = {
      {"amqp://guest:secret@127.0.0.1:" + std::to_string(port) + "/%2f", "socket error"},
      {"http://127.0.0.1/", "invalid AMQP URL"},
      {"amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "/%2f", "socket error"},
  };
  auto url = std::getenv("TIDEMARK_TEST_AMQP_URL");
  if (url) cases.push_back({test::with_vhost(url, "no-such-vhost"), "server connection error"});
  for (const auto& c : cases) {
    auto pool = Pool::create(c.url, 1);
    ASSERT_TRUE(pool) << "building the pool opens nothing";
    for (int i = 0; i < 2; ++i) {
      bool called = false;
      auto r = rt.run(pool->run([&](Connection&) -> Result<> {
        called = true;
        return {};
      }));
      ASSERT_FALSE(r) << c.url;
      EXPECT_FALSE(called);
      EXPECT_NE(r.error().describe().find(c.expect), std::string::npos) << r.error().describe();
      EXPECT_EQ(r.error().describe().find("secret"), std::string::npos) << r.error().describe();
    }
    EXPECT_EQ(pool->status().size, 0u);
  }
}

TEST(AmqpPool, TlsVerifiesTheBrokerCertificate) {
  auto url = test::required_env("TIDEMARK_TEST_AMQPS_URL");
  auto ca = test::required_env("TIDEMARK_TEST_AMQP_CA");
  ASSERT_FALSE(url.empty() || ca.empty());
  Runtime rt;
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = Pool::create(url);
  auto refused = rt.run(untrusted->run([](Connection& c) { return touch(c); }));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().describe().find("verif"), std::string::npos)
      << refused.error().describe();

  // The system's trust store, here pointed at the test CA.
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  auto trusted = Pool::create(url);
  auto r = rt.run(trusted->run([](Connection& c) { return touch(c); }));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(r) << r.error().describe();
}

}  // namespace
}  // namespace tidemark
