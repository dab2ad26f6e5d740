#include "tidemark/quorvia/trace_publisher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>
#include <set>

#include "support/amqp_probe.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/silent_peer.hpp"
#include "tidemark/helpers/tracing.hpp"

namespace tidemark::quorvia {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::GenericOtelEventPayload;
using models::EventBatch;
using test::AmqpProbe;

constexpr std::string_view kOwnLine = "[TracePublisher] Failed to publish message to amqp due to: ";
constexpr std::string_view kLoopLine = "Failed to publish trace message: ";
// For a peer that never answers.
constexpr amqp::Timeouts kShort{.connect = 1000ms, .reply = 1000ms, .write = 1000ms};
// Through a link that goes quiet: the broker's real replies before and after must fit on a busy
// machine too.
constexpr amqp::Timeouts kQuiet{.reply = 5000ms};

GenericOtelEventPayload event(int i) {
  models::CrossChainDeposit d;
  d.amount = U256(1000 + i);
  d.tx_hash = "0xabc" + std::to_string(i);
  d.quorvia_account = "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU";
  d.origin_mint = "0xdba34672e30cb065b1f93e3ab55318768fd6fef66c15942c9f7cb846e2f900e7::usdc::USDC";
  d.deposit_address = "0x" + std::string(64, 'a');
  d.quorvia_mint = "So11111111111111111111111111111111111111112";
  d.chain_id = 101;
  return helpers::get_tidemark_event_payload(1700000000000 + i, d);
}

// Runs rabbitmqctl's "add the vhost and let guest use it" in one call.
bool add_vhost(const std::string& vhost) {
  return test::rabbitmqctl(
      "eval 'rabbit_vhost:add(<<\"" + vhost + "\">>, <<\"tidemark-test\">>), "
      "rabbit_auth_backend_internal:set_permissions(<<\"guest\">>, <<\"" + vhost +
      "\">>, <<\".*\">>, <<\".*\">>, <<\".*\">>, <<\"tidemark-test\">>).'");
}

class TracePublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url = test::required_env("TIDEMARK_TEST_AMQP_URL");
    ASSERT_FALSE(url.empty());
    exchange = test::unique_name("tidemark-trace-test");
  }
  void TearDown() override {
    if (done.valid()) close();
    if (!url.empty()) AmqpProbe(url).delete_exchange(exchange);
  }

  Result<> start(const std::string& broker, amqp::Timeouts timeouts = {}) {
    auto [tx, rx] = make_channel<EventBatch>();
    sender = std::move(tx);
    auto publisher = rt.run(TracePublisher::create(broker, exchange, std::move(rx), timeouts));
    if (!publisher) return std::unexpected(publisher.error());
    done = asio::co_spawn(rt.io, TracePublisher::start_receiver_channel(std::move(*publisher)),
                          asio::use_future);
    return {};
  }
  void close() {
    sender.reset();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the loop must end";
    done.get();
  }

  std::string url;
  std::string exchange;
  test::Runtime rt{4};
  Sender<EventBatch> sender;
  std::future<void> done;
};

TEST_F(TracePublisherTest, StartUpStopsWhenTheExchangeCannotBeDeclared) {
  auto [tx, rx] = make_channel<EventBatch>();
  auto unreachable = rt.run(
      TracePublisher::create("amqp://guest:guest@127.0.0.1:1/%2f", exchange, std::move(rx)));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().describe().starts_with("[TracePublisher] Failed to declare exchange: "))
      << unreachable.error().describe();

  ASSERT_TRUE(AmqpProbe(url).declare_exchange(exchange, "topic", true));
  auto [tx2, rx2] = make_channel<EventBatch>();
  auto conflicting = rt.run(TracePublisher::create(url, exchange, std::move(rx2)));
  ASSERT_FALSE(conflicting);
  EXPECT_NE(conflicting.error().describe().find("PRECONDITION_FAILED"), std::string::npos)
      << conflicting.error().describe();

  // A broker that accepts the connection and then never answers the TLS handshake.
  test::SilentPeer silent;
  auto [tx3, rx3] = make_channel<EventBatch>();
  auto quiet =
      rt.run(TracePublisher::create(silent.url("amqps"), exchange, std::move(rx3), kShort));
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(quiet.error().describe().starts_with("[TracePublisher] Failed to declare exchange: "))
      << quiet.error().describe();
  EXPECT_TRUE(quiet.error().describe().ends_with(": could not connect to the broker within 1s"))
      << quiet.error().describe();
}

TEST_F(TracePublisherTest, PublishesEachEventAsItsJsonTextWithoutProperties) {
  test::LogCapture logs;
  ASSERT_TRUE(start(url));
  // What was declared is a durable fanout exchange (any other declaration would be refused).
  ASSERT_TRUE(AmqpProbe(url).declare_exchange(exchange, "fanout", true));

  AmqpProbe probe(url);
  auto queue = probe.bind_queue(exchange);
  ASSERT_FALSE(queue.empty());
  std::vector<GenericOtelEventPayload> sent = {event(0), event(1), event(2)};
  std::set<std::string> expected;
  for (auto& e : sent) expected.insert(common::to_json(e));
  sender.send({{sent[0], sent[1]}, {}});
  sender.send({});
  sender.send({{sent[2]}, {}});
  std::set<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto m = probe.get(queue);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->property_flags, 0u);
    EXPECT_EQ(m->routing_key, "");
    got.insert(m->body);
  }
  EXPECT_EQ(got, expected);
  close();
  EXPECT_FALSE(probe.get(queue, 100ms)) << "only the three events";
  EXPECT_TRUE(logs.lines(kTracePublisherTarget).empty());
}

TEST_F(TracePublisherTest, EventsNoQueueTakesAreNoFailure) {
  test::LogCapture logs;
  ASSERT_TRUE(start(url));
  sender.send({{event(0), event(1)}, {}});
  sender.send({{event(2)}, {}});
  close();  // the loop ends once both batches are done
  EXPECT_TRUE(logs.lines(kTracePublisherTarget).empty());
}

TEST_F(TracePublisherTest, AnEventOnALinkThatWentQuietFailsAndTheNextGoesOverANewOne) {
  test::FreezingProxy proxy(test::port_of(url));
  test::LogCapture logs;
  // The declaration leaves its connection pooled: the next event takes it.
  ASSERT_TRUE(start(test::with_port(url, proxy.port()), kQuiet));
  AmqpProbe probe(url);
  auto queue = probe.bind_queue(exchange);
  ASSERT_FALSE(queue.empty());

  proxy.freeze_open_links();
  sender.send({{event(1)}, {}});
  ASSERT_TRUE(logs.wait_for(2, kTracePublisherTarget, 60s));
  auto lines = logs.messages(kTracePublisherTarget, log::Level::Error);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kOwnLine) + "no reply from the broker within 5s");
  EXPECT_EQ(lines[1], std::string(kLoopLine) + lines[0]);

  auto after = event(2);
  sender.send({{after}, {}});
  auto m = probe.get(queue, 60s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, common::to_json(after));
  EXPECT_EQ(proxy.links(), 2u) << "the quiet link was dropped for a new one";
  close();
  EXPECT_EQ(logs.lines(kTracePublisherTarget).size(), 2u);
}

TEST_F(TracePublisherTest, FailsEachEventWhileTheBrokerIsGoneThenResumes) {
  // The broker as this publisher sees it: one vhost, removed and added back.
  auto vhost = test::unique_name("tidemark-outage");
  ASSERT_TRUE(add_vhost(vhost));
  auto broker = test::with_vhost(url, vhost);
  test::LogCapture logs;
  ASSERT_TRUE(start(broker));  // declares the exchange on a connection that stays pooled

  ASSERT_TRUE(test::rabbitmqctl("delete_vhost " + vhost));  // closes its connections
  std::promise<bool> told;
  {
    models::DeliveryWatch watch;
    watch.then([&](bool out) { told.set_value(out); });
    sender.send({{event(1), event(2), event(3)}, watch.ticket()});
  }
  ASSERT_TRUE(logs.wait_for(6, kTracePublisherTarget, 20s));
  // Failed events are given up: their block does not wait for the broker.
  auto out = told.get_future();
  ASSERT_EQ(out.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(out.get());
  auto lines = logs.messages(kTracePublisherTarget, log::Level::Error);
  ASSERT_EQ(lines.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(lines[i].starts_with(kOwnLine)) << lines[i];
    EXPECT_EQ(lines[3 + i].substr(0, kLoopLine.size()), kLoopLine);
    EXPECT_TRUE(lines[3 + i].substr(kLoopLine.size()).starts_with(kOwnLine)) << lines[3 + i];
  }

  // Back again, with its durable exchange: publishing resumes on new connections.
  ASSERT_TRUE(add_vhost(vhost));
  {
    AmqpProbe probe(broker);
    ASSERT_TRUE(probe.declare_exchange(exchange, "fanout", true));
    auto queue = probe.bind_queue(exchange);
    ASSERT_FALSE(queue.empty());
    auto again = event(4);
    sender.send({{again}, {}});
    auto m = probe.get(queue);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, common::to_json(again));
  }
  close();
  EXPECT_EQ(logs.lines(kTracePublisherTarget).size(), 6u);
  test::rabbitmqctl("delete_vhost " + vhost);
  url.clear();  // the exchange went with the vhost
}

}  // namespace
}  // namespace tidemark::quorvia
