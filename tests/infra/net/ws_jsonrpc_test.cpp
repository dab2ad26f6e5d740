#include "infra/net/ws_jsonrpc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_eth_node.hpp"
#include "support/run.hpp"
#include "support/silent_peer.hpp"
#include "support/test_tls.hpp"

namespace tidemark::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeEthWsNode;

// Two pushed heads, silence, an RPC error, the unsubscription and the close.
void subscribe_receive_unsubscribe(FakeEthWsNode& node, const std::string& url) {
  asio::io_context io;
  test::run(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await JsonRpcConnection::connect(url);
    EXPECT_TRUE(conn) << url << ": " << conn.error().describe();
    if (!conn) co_return;
    auto sub = co_await (*conn)->subscribe(R"(["newHeads"])");
    EXPECT_TRUE(sub) << sub.error().describe();
    if (!sub) co_return;
    EXPECT_EQ(sub->id(), "0xcafe");
    node.push_head(7);
    node.push_head(8);
    auto first = co_await sub->next(5s);
    auto second = co_await sub->next(5s);
    if (!std::holds_alternative<std::string>(first) ||
        !std::holds_alternative<std::string>(second)) {
      ADD_FAILURE() << url << ": no notification";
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
}

TEST(WsJsonRpc, SubscribeReceiveUnsubscribe) {
  FakeEthWsNode node(FakeEthWsNode::AfterSubscribe::PushHeads);
  subscribe_receive_unsubscribe(node, node.url());
  EXPECT_EQ(node.unsubscriptions(), 1u);
}

TEST(WsJsonRpc, SubscribeReceiveUnsubscribeOverTls) {
  test::TestCa ca("Tidemark test CA");
  test::TrustOnly trust(ca);
  FakeEthWsNode node(FakeEthWsNode::AfterSubscribe::PushHeads,
                     ca.issue("127.0.0.1", "IP:127.0.0.1,DNS:localhost"));
  // The certificate's address and its DNS name.
  subscribe_receive_unsubscribe(node, node.url("127.0.0.1"));
  subscribe_receive_unsubscribe(node, node.url("localhost"));
  EXPECT_EQ(node.unsubscriptions(), 2u);
}

// A refused TLS peer is an error from connect, soon: never a connection, a crash or a hang.
TEST(WsJsonRpc, TlsRefusals) {
  test::TestCa ca("Tidemark test CA");
  test::TestCa stranger("Stranger test CA");
  test::TrustOnly trust(ca);
  const auto after_subscribe = FakeEthWsNode::AfterSubscribe::PushHeads;
  FakeEthWsNode untrusted(after_subscribe,
                          stranger.issue("127.0.0.1", "IP:127.0.0.1,DNS:localhost"));
  FakeEthWsNode other_name(after_subscribe, ca.issue("node.example", "DNS:node.example"));
  FakeEthWsNode tls(after_subscribe, ca.issue("127.0.0.1", "IP:127.0.0.1,DNS:localhost"));
  FakeEthWsNode plain(after_subscribe);
  auto with_scheme = [](std::string url, const std::string& scheme) {
    return scheme + url.substr(url.find(':'));
  };
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // how the error starts
  };
  const std::vector<Case> cases = {
      {"CA not trusted", untrusted.url(),
       "TLS handshake with " + untrusted.url() + " failed: certificate verify failed"},
      {"certificate for another address", other_name.url(),
       "TLS handshake with " + other_name.url() + " failed: certificate verify failed"},
      {"certificate for another name", other_name.url("localhost"),
       "TLS handshake with " + other_name.url("localhost") + " failed: certificate verify failed"},
      {"ws:// to a TLS server", with_scheme(tls.url(), "ws"),
       "WebSocket handshake with " + with_scheme(tls.url(), "ws") + " failed: "},
      {"wss:// to a plain server", with_scheme(plain.url(), "wss"),
       "TLS handshake with " + with_scheme(plain.url(), "wss") + " failed: "},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    test::run(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
      auto r =
          co_await (JsonRpcConnection::connect(c.url) || limit.async_wait(asio::use_awaitable));
      if (r.index() == 1) {
        ADD_FAILURE() << c.name << ": connect still running after 10s";
        co_return;
      }
      auto& conn = std::get<0>(r);
      EXPECT_FALSE(conn) << c.name;
      if (!conn) {
        EXPECT_TRUE(conn.error().describe().starts_with(c.error))
            << c.name << ": " << conn.error().describe();
      }
    }());
  }
  for (auto* node : {&untrusted, &other_name, &tls, &plain}) EXPECT_EQ(node->connections(), 0u);
}

// A peer that stalls in any step of opening the connection fails connect once that step's limit
// has passed, with a text that says so: never a hang.
TEST(WsJsonRpc, StalledStepsTimeOut) {
  test::SilentPeer silent;  // takes the TCP connection, then says nothing
  test::FullListener full;  // never takes it
  constexpr auto kLimit = 300ms;
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"TLS handshake", silent.url("wss"),
       "TLS handshake with " + silent.url("wss") + " failed: timed out after 300ms"},
      {"WebSocket handshake", silent.url("ws"),
       "WebSocket handshake with " + silent.url("ws") + " failed: timed out after 300ms"},
      {"TCP connect", full.url("ws"),
       "Failed to connect to " + full.url("ws") + ": timed out after 300ms"},
      {"TCP connect before TLS", full.url("wss"),
       "Failed to connect to " + full.url("wss") + ": timed out after 300ms"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    test::run(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer guard(co_await asio::this_coro::executor, 20s);
      auto r = co_await (JsonRpcConnection::connect(c.url, kLimit) ||
                         guard.async_wait(asio::use_awaitable));
      if (r.index() == 1) {
        ADD_FAILURE() << c.name << ": connect still running after 20s";
        co_return;
      }
      auto& conn = std::get<0>(r);
      EXPECT_FALSE(conn) << c.name;
      if (!conn) {
        EXPECT_EQ(conn.error().describe(), c.error) << c.name;
      }
    }());
  }
}

// A connection with a newHeads subscription; the test fails (and `sub` stays empty) otherwise.
struct Subscribed {
  std::shared_ptr<JsonRpcConnection> conn;
  std::optional<Subscription> sub;
};

asio::awaitable<Subscribed> subscribe_new_heads(const std::string& url) {
  Subscribed out;
  auto conn = co_await JsonRpcConnection::connect(url);
  if (!conn) {
    ADD_FAILURE() << conn.error().describe();
    co_return out;
  }
  out.conn = *conn;
  auto sub = co_await out.conn->subscribe(R"(["newHeads"])");
  if (!sub) {
    ADD_FAILURE() << sub.error().describe();
    co_return out;
  }
  out.sub = std::move(*sub);
  co_return out;
}

TEST(WsJsonRpc, SubscriptionEndsWhenThePeerCloses) {
  FakeEthWsNode node(FakeEthWsNode::AfterSubscribe::Close);
  asio::io_context io;
  test::run(io, [&]() -> asio::awaitable<void> {
    auto [conn, sub] = co_await subscribe_new_heads(node.url());
    if (!sub) co_return;
    auto next = co_await sub->next(5s);
    EXPECT_TRUE(std::holds_alternative<Subscription::Ended>(next));
    EXPECT_FALSE(conn->is_open());
    auto un = co_await conn->unsubscribe(sub->id());
    EXPECT_FALSE(un);
  }());
}

// Heads that arrive faster than they are taken are all kept, in order: a dropped head would be
// a block nobody processes.
TEST(WsJsonRpc, BurstOfNotificationsIsKeptWhole) {
  constexpr std::uint64_t kHeads = 5000;
  FakeEthWsNode node(FakeEthWsNode::AfterSubscribe::PushHeads);
  asio::io_context io;
  test::run(io, [&]() -> asio::awaitable<void> {
    auto [conn, sub] = co_await subscribe_new_heads(node.url());
    if (!sub) co_return;
    // Pushed from a thread of its own, so that the client keeps reading meanwhile.
    std::atomic<bool> pushed{false};
    std::thread pusher([&] {
      for (std::uint64_t i = 1; i <= kHeads; ++i) node.push_head(i);
      pushed = true;
    });
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (!pushed) {
      poll.expires_after(5ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    pusher.join();
    // Its reply comes after every head on the connection, so all of them are queued by now.
    (void)co_await conn->call("eth_chainId", "[]");
    for (std::uint64_t i = 1; i <= kHeads; ++i) {
      auto next = co_await sub->next(5s);
      auto* text = std::get_if<std::string>(&next);
      if (!text) {
        ADD_FAILURE() << "head " << i << " of " << kHeads << " is missing";
        co_return;
      }
      EXPECT_NE(text->find(fmt::format(R"("number":"0x{:x}")", i)), std::string::npos) << *text;
    }
    EXPECT_TRUE(std::holds_alternative<Subscription::TimedOut>(co_await sub->next(30ms)));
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
