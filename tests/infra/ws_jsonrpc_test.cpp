#include "infra/ws_jsonrpc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/fake_eth_node.hpp"
#include "support/run.hpp"

namespace tidemark::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeEthWsNode;

TEST(WsJsonRpc, SubscribeReceiveUnsubscribe) {
  FakeEthWsNode node(FakeEthWsNode::AfterSubscribe::PushHeads);
  asio::io_context io;
  test::run(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await JsonRpcConnection::connect(node.url());
    EXPECT_TRUE(conn) << conn.error().describe();
    if (!conn) co_return;
    auto sub = co_await (*conn)->subscribe(R"(["newHeads"])");
    EXPECT_TRUE(sub) << sub.error().describe();
    if (!sub) co_return;
    EXPECT_EQ(sub->id(), "0xcafe");
    node.push_head(7);
    node.push_head(8);
    auto first = co_await sub->next(5s);
    auto second = co_await sub->next(5s);
    if (!std::holds_alternative<std::string>(first) || !std::holds_alternative<std::string>(second)) {
      ADD_FAILURE() << "no notification";
      co_return;
    }
    EXPECT_EQ(std::get<std::string>(first), R"({"number":"0x7","hash":"0x01"})");
    EXPECT_NE(std::get<std::string>(second).find("0x8"), std::string::npos);

    auto silent = co_await sub->next(30ms);
    EXPECT_TRUE(std::holds_alternative<Subscription::TimedOut>(silent));

    auto other = co_await (*conn)->call("eth_chainId", "[]");
    EXPECT_FALSE(other);
    if (!other) {
      EXPECT_EQ(other.error().describe(), "JSON-RPC error -32601: no");
    }

    auto un = co_await (*conn)->unsubscribe(sub->id());
    EXPECT_TRUE(un) << un.error().describe();
    (*conn)->close();
    auto after = co_await (*conn)->call("eth_chainId", "[]");
    EXPECT_FALSE(after);
  }());
  EXPECT_EQ(node.unsubscriptions(), 1u);
}

TEST(WsJsonRpc, SubscriptionEndsWhenThePeerCloses) {
  FakeEthWsNode node(FakeEthWsNode::AfterSubscribe::Close);
  asio::io_context io;
  test::run(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await JsonRpcConnection::connect(node.url());
    if (!conn) {
      ADD_FAILURE() << conn.error().describe();
      co_return;
    }
    auto sub = co_await (*conn)->subscribe(R"(["newHeads"])");
    if (!sub) {
      ADD_FAILURE() << sub.error().describe();
      co_return;
    }
    auto next = co_await sub->next(5s);
    EXPECT_TRUE(std::holds_alternative<Subscription::Ended>(next));
    EXPECT_FALSE((*conn)->is_open());
    auto un = co_await (*conn)->unsubscribe(sub->id());
    EXPECT_FALSE(un);
  }());
}

TEST(WsJsonRpc, ConnectFailures) {
  asio::io_context io;
  test::run(io, []() -> asio::awaitable<void> {
    for (std::string url : {"http://127.0.0.1:1/", "ws://127.0.0.1:1/", "not a url", "ws:///x"}) {
      auto conn = co_await JsonRpcConnection::connect(url);
      EXPECT_FALSE(conn) << url;
    }
  }());
}

}  // namespace
}  // namespace tidemark::ws
