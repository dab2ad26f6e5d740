#include "common/amqp/amqp_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <set>

#include "support/amqp_probe.hpp"
#include "support/runtime.hpp"

namespace tidemark::common {
namespace {

namespace asio = boost::asio;
using test::AmqpProbe;

class AmqpConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url = test::required_env("TIDEMARK_TEST_AMQP_URL");
    ASSERT_FALSE(url.empty());
    exchange = test::unique_name("tidemark-amqp-test");
  }
  void TearDown() override {
    if (!url.empty()) AmqpProbe(url).delete_exchange(exchange);
  }
  std::string url;
  std::string exchange;
  test::Runtime rt{4};
};

TEST_F(AmqpConnectionTest, AnUnusableBrokerShowsAtTheFirstOperation) {
  for (std::string bad : {"amqp://guest:guest@127.0.0.1:1/%2f", "not a url"}) {
    auto c = AmqpConnection::create(bad, exchange);
    ASSERT_TRUE(c) << "building opens nothing";
    auto declared = rt.run(c->create_exchange(ExchangeKind::Fanout));
    ASSERT_FALSE(declared) << bad;
    auto published = rt.run(c->publish_message("", "x"));
    ASSERT_FALSE(published) << bad;
  }
}

TEST_F(AmqpConnectionTest, DeclaresADurableFanoutExchange) {
  auto c = AmqpConnection::create(url, exchange);
  ASSERT_TRUE(c);
  auto declared = rt.run(c->create_exchange(ExchangeKind::Fanout));
  ASSERT_TRUE(declared) << declared.error().describe();
  // Declaring it again is a no-op; the broker holds it as durable fanout (an equivalent
  // declaration passes, any other is refused).
  ASSERT_TRUE(rt.run(c->create_exchange(ExchangeKind::Fanout)));
  AmqpProbe probe(url);
  ASSERT_TRUE(probe.ok());
  EXPECT_TRUE(probe.declare_exchange(exchange, "fanout", /*durable=*/true));
  EXPECT_FALSE(probe.declare_exchange(exchange, "fanout", /*durable=*/false));
  EXPECT_FALSE(probe.declare_exchange(exchange, "direct", /*durable=*/true));
}

TEST_F(AmqpConnectionTest, AConflictingExchangeFailsTheDeclaration) {
  {
    AmqpProbe probe(url);
    ASSERT_TRUE(probe.declare_exchange(exchange, "direct", /*durable=*/false));
  }
  auto c = AmqpConnection::create(url, exchange);
  auto declared = rt.run(c->create_exchange(ExchangeKind::Fanout));
  ASSERT_FALSE(declared);
  EXPECT_NE(declared.error().describe().find("PRECONDITION_FAILED"), std::string::npos)
      << declared.error().describe();
  // The connection survives the refused declaration.
  EXPECT_TRUE(rt.run(c->publish_message("", "still fine")));
}

TEST_F(AmqpConnectionTest, PublishesExactBytesWithoutPropertiesInFramesOfTheNegotiatedSize) {
  auto c = AmqpConnection::create(url, exchange);
  ASSERT_TRUE(rt.run(c->create_exchange(ExchangeKind::Fanout)));
  // No queue bound: the broker returns the message; that is no error.
  ASSERT_TRUE(rt.run(c->publish_message("", R"({"unrouted":true})")));

  AmqpProbe probe(url);
  auto queue = probe.bind_queue(exchange);
  ASSERT_FALSE(queue.empty());
  std::string json = R"({"a":"ü\"x","n":1})";
  std::string big(300 * 1024, '\0');  // more than two frames of 128 KiB
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(rt.run(c->publish_message("", json)));
  ASSERT_TRUE(rt.run(c->publish_message("", big)));
  auto first = probe.get(queue);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, json);
  EXPECT_EQ(first->property_flags, 0u);
  EXPECT_EQ(first->exchange, exchange);
  EXPECT_EQ(first->routing_key, "");
  auto second = probe.get(queue);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body.size(), big.size());
  EXPECT_TRUE(second->body == big);
}

TEST_F(AmqpConnectionTest, ManyConcurrentPublishesShareThePool) {
  auto c = AmqpConnection::create(url, exchange);
  ASSERT_TRUE(rt.run(c->create_exchange(ExchangeKind::Fanout)));
  AmqpProbe probe(url);
  auto queue = probe.bind_queue(exchange);
  ASSERT_FALSE(queue.empty());
  std::vector<std::future<Result<>>> done;
  for (int i = 0; i < 100; ++i) {
    done.push_back(asio::co_spawn(rt.io, c->publish_message("", std::to_string(i)),
                                  asio::use_future));
  }
  for (auto& f : done) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().describe();
  }
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto m = probe.get(queue);
    ASSERT_TRUE(m);
    seen.insert(m->body);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tidemark::common
