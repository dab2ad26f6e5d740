#include "infra/amqp/amqp_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/amqp_probe.hpp"
#include "support/runtime.hpp"
#include "support/silent_peer.hpp"

namespace tidemark {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using amqp::Connection;
using amqp::Pool;

using test::Runtime;

// For peers that never answer: short, and the connect limit apart from the others, so a text
// shows which limit expired.
constexpr amqp::Timeouts kShort{.connect = 700ms, .reply = 1000ms, .write = 1000ms};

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

TEST(AmqpPool, OpeningGivesUpOnAPeerThatNeverAnswers) {
  test::SilentPeer silent;
  test::FullListener full;
  Runtime rt;
  struct Case {
    std::string what;
    std::string url;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"login", silent.url("amqp"), "no reply from the broker within 1s"},
      {"TLS handshake", silent.url("amqps"), "could not connect to the broker within 700ms"},
      {"TCP connect", full.url("amqp"), "could not connect to the broker within 700ms"},
  };
  for (const auto& c : cases) {
    auto pool = Pool::create(c.url, 1, kShort);
    auto r = rt.run(pool->run([](Connection& conn) { return touch(conn); }));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().describe(), "Failed to connect to AMQP broker at " + c.url + ": " + c.cause)
        << c.what;
    EXPECT_EQ(pool->status().size, 0u) << c.what << ": the slot is free again";
  }
}

// A broker through a proxy whose links can be made to go quiet. Only the limit under test is
// short: the broker's real replies on the way there must fit in theirs on a busy machine too.
struct QuietLink {
  QuietLink(const std::string& url, amqp::Timeouts timeouts)
      : proxy(test::port_of(url)),
        pool(*Pool::create(test::with_port(url, proxy.port()), 1, timeouts)) {}
  test::FreezingProxy proxy;
  Pool pool;
};

class AmqpPoolQuietLink : public ::testing::Test {
 protected:
  // After a failure on the frozen link: the pool dropped that connection and opens a working one
  // over a new link.
  void expect_a_new_link_works(QuietLink& link) {
    auto r = rt.run(link.pool.run([](Connection& c) { return touch(c); }));
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(link.proxy.links(), 2u);
  }

  Runtime rt;
};

TEST_F(AmqpPoolQuietLink, APublishTheBrokerTakesNothingOfFailsAfterTheWriteLimit) {
  // Far more than the socket buffers on both sides of the proxy hold.
  const std::string body(48 << 20, 'x');
  auto ca = test::required_env("TIDEMARK_TEST_AMQP_CA");
  ASSERT_FALSE(ca.empty());
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  for (const char* broker : {"TIDEMARK_TEST_AMQP_URL", "TIDEMARK_TEST_AMQPS_URL"}) {
    auto url = test::required_env(broker);
    ASSERT_FALSE(url.empty());
    QuietLink link(url, {.write = 1000ms});
    auto r = rt.run(link.pool.run([&](Connection& c) -> Result<> {
      auto id = c.next_channel();
      if (!id) return std::unexpected(id.error());
      if (!amqp_channel_open(c.state(), *id)) {
        auto checked = amqp::check_reply(c, *id, amqp_get_rpc_reply(c.state()));
        return fail("channel open", checked ? Error("?") : checked.error());
      }
      link.proxy.freeze_open_links();
      errno = 0;
      int rc = amqp_basic_publish(c.state(), *id, amqp_empty_bytes, amqp_empty_bytes, 0, 0, nullptr,
                                  amqp_bytes_t{body.size(), const_cast<char*>(body.data())});
      return amqp::check_write(c, rc);
    }));
    ASSERT_FALSE(r) << broker;
    EXPECT_EQ(r.error().describe(), "no progress writing to the broker for 1s") << broker;
    expect_a_new_link_works(link);
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(AmqpPoolQuietLink, WaitingForAFreeChannelNumberGivesUpAfterTheReplyLimit) {
  auto url = test::required_env("TIDEMARK_TEST_AMQP_URL");
  ASSERT_FALSE(url.empty());
  QuietLink link(url, {.reply = 5000ms});
  auto r = rt.run(link.pool.run([&](Connection& c) -> Result<amqp_channel_t> {
    const int max = amqp_get_channel_max(c.state());
    if (max <= 1 || max > 65535) return fail("unexpected channel max " + std::to_string(max));
    // The broker sees none of these closes: every number waits for a Close-Ok that cannot come.
    link.proxy.freeze_open_links();
    for (int i = 1; i < max; ++i) {
      auto id = c.next_channel();
      if (!id) return id;
      c.close_channel_nowait(*id);
    }
    return c.next_channel();
  }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "no reply from the broker within 5s");
  expect_a_new_link_works(link);
}

}  // namespace
}  // namespace tidemark
