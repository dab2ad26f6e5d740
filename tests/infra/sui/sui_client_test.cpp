#include "infra/sui/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/fake_sui_node.hpp"
#include "support/ports.hpp"
#include "support/run.hpp"
#include "support/sui_json.hpp"

namespace tidemark::sui {
namespace {

namespace asio = boost::asio;
using test::FakeSuiNode;

// The build's outcome: the node's version, or the error (co_spawn needs a default-constructible
// result).
Result<std::string> build(const std::string& rpc_url, const std::string& ws_url) {
  asio::io_context io;
  return test::run(io, [&]() -> asio::awaitable<Result<std::string>> {
    auto client = co_await SuiClient::build(rpc_url, ws_url, std::chrono::milliseconds(2000));
    if (!client) co_return std::unexpected(client.error());
    co_return client->api_version();
  }());
}

TEST(SuiClient, BuildReadsTheNodeVersionOverWebSocketAndFailsWithoutIt) {
  FakeSuiNode node;
  auto ok = build(node.rpc_url(), node.ws_url());
  ASSERT_TRUE(ok) << ok.error().describe();
  EXPECT_EQ(*ok, FakeSuiNode::kVersion);

  const test::HeldPort held;  // bound, never listening: every connection is refused
  const std::string refused = held.url("ws");
  for (const auto& [rpc, ws] :
       {std::pair{node.rpc_url(), refused}, std::pair{std::string("ftp://node"), node.ws_url()},
        std::pair{node.rpc_url(), node.rpc_url()}}) {
    EXPECT_FALSE(build(rpc, ws)) << rpc << " " << ws;
  }
  node.ws().answer("rpc.discover", R"({"info":{"version":7}})");
  auto no_version = build(node.rpc_url(), node.ws_url());
  ASSERT_FALSE(no_version);
  EXPECT_EQ(no_version.error().describe(), "invalid rpc.discover reply: no text `info.version`");
  EXPECT_TRUE(node.queries().empty()) << "building queries nothing over HTTP";
}

TEST(SuiClient, QueryPostsTheFourParametersAndRefusesAnErrorStatus) {
  FakeSuiNode node;
  node.push_reply(test::HttpReply::text("busy", 503));
  asio::io_context io;
  test::run(io, [&]() -> asio::awaitable<void> {
    auto client = co_await SuiClient::build(node.rpc_url(), node.ws_url());
    EXPECT_TRUE(client);
    if (!client) co_return;
    TransactionBlockResponseQuery query{TransactionBlockResponseOptions{.show_effects = true}};
    auto busy = co_await client->query_transaction_blocks(query, std::nullopt, 5, true);
    EXPECT_FALSE(busy);
    if (!busy) {
      EXPECT_EQ(busy.error().describe(),
                "suix_queryTransactionBlocks answered 503 Service Unavailable");
    }
    auto digest = parse_digest(test::sui_digest(1));
    auto body = co_await client->query_transaction_blocks(query, *digest, std::nullopt, false);
    EXPECT_TRUE(body);
  }());
  auto q = node.queries();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].params, R"([{"filter":null,"options":{"showInput":false,"showRawInput":false,)"
                         R"("showEffects":true,"showEvents":false,"showObjectChanges":false,)"
                         R"("showBalanceChanges":false,"showRawEffects":false}},null,5,true])");
  EXPECT_EQ(q[1].cursor, test::sui_digest(1));
  EXPECT_FALSE(q[1].limit);
  EXPECT_FALSE(q[1].descending);
  EXPECT_EQ(node.http().server().requests()[0].header("content-type"), "application/json");
}

}  // namespace
}  // namespace tidemark::sui
