// The Sui feed against a fake full node: where it starts, how it pages, what it skips, in which
// order it delivers, what it stores, and how it outlives failures of the node and of Redis.

#include "tidemark/chains/sui/sui_reader.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <map>

#include "support/eventually.hpp"
#include "support/fake_sui_node.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "support/redis_admin.hpp"
#include "support/redis_process.hpp"
#include "support/silent_peer.hpp"
#include "support/sui_json.hpp"
#include "tidemark/chains/sui/extraction.hpp"
#include "tidemark/chains/sui/reader_fixture.hpp"
#include "tidemark/models/constants.hpp"

namespace tidemark::chains::sui {
namespace {

using namespace testing;
using test::FakeSuiNode;
using test::HttpReply;
using test::sui_address;
using test::sui_digest;
using L = log::Level;

const quorvia::Pubkey kOwner = quorvia::Pubkey::new_unique();
// The tests that call `h.own` tie this address to kOwner in the account cache, so its deposits
// need no load from Redis.
const std::string kDeposit = sui_address(1);

using test::eventually;

// A transaction paying `amount` to the deposit address; its sender pays gas.
std::string deposit_tx(std::uint64_t n, std::optional<std::uint64_t> checkpoint,
                       std::uint64_t amount = 1000) {
  // The sender's change is negative and larger than the payment: for 1000 it is "-1748880". Its
  // address depends on `n` and is not the deposit address. The coin is given in short form while
  // the tests whitelist the padded kCoin, so a deposit is found only if both are brought to one
  // form.
  return test::sui_tx_json(
      {.digest = sui_digest(n),
       .checkpoint = checkpoint,
       .balance_changes = {
           {{test::address_owner(sui_address(1000 + n)), "0x2::sui::SUI",
             fmt::format("-{}", amount + 1747880)},
            {test::address_owner(kDeposit), "0x2::sui::SUI", std::to_string(amount)}}}});
}

std::string page(const std::vector<std::string>& txs, bool has_next = false) {
  return test::sui_page_reply(txs, std::nullopt, has_next);
}

// Empties the sink: a second call returns only what was sent since the first. Each transaction
// built here holds one deposit and is expected as a list of its own.
std::vector<std::string> delivered_digests(SuiHarness& h) {
  std::vector<std::string> out;
  for (const auto& batch : h.deposits()) {
    EXPECT_EQ(batch.size(), 1u);
    for (const auto& d : batch) out.push_back(d.tx_hash);
  }
  return out;
}

// Counts over the whole life of the capture, across restarts of the reader as well, unlike
// `delivered_digests`, which starts afresh on each call.
std::size_t detections(const test::LogCapture& logs) {
  std::size_t n = 0;
  for (const auto& m : logs.messages(kTarget, L::Info))
    n += m.starts_with("Detected quorvia deposit at this tx_hash: ");
  return n;
}

// The default argument is evaluated at each call, so setups do not share a Redis URL by accident.
SuiSetup setup_for(const FakeSuiNode& node, std::string redis_url = test::fresh_redis_db_url()) {
  SuiSetup s;
  s.rpc_url = node.rpc_url();
  s.ws_url = node.ws_url();
  s.redis_url = std::move(redis_url);
  return s;
}

// Compared with the request's parameters as text, so the order of the keys counts as much as their
// values.
const std::string kFullQuery =
    R"({"filter":null,"options":{"showInput":true,"showRawInput":false,"showEffects":true,)"
    R"("showEvents":true,"showObjectChanges":true,"showBalanceChanges":true,)"
    R"("showRawEffects":false}})";

// Three states of the table that hold no usable cursor must lead to the same start; they differ
// only in whether there is a row to update at the end.
TEST(SuiFeed, WithoutAStoredCursorStartsAfterTheNewestTransaction) {
  struct Case {
    const char* name;
    std::optional<TipRow> row;
  } cases[] = {
      {"no row", std::nullopt},
      {"NULL cursor", TipRow{0, std::nullopt}},
      {"empty cursor", TipRow{0, ""}},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    FakeSuiNode node;
    node.append(sui_digest(1), deposit_tx(1, 1));
    node.append(sui_digest(2), deposit_tx(2, 2));
    auto s = setup_for(node);
    s.row = c.row;
    s.checkpoint_writes_enabled = true;
    // With writes on and no interval between them, a missing write in the "no row" case can only
    // come from the missing row.
    s.timings.tip_interval = std::chrono::steady_clock::duration::zero();
    SuiHarness h(s);
    h.own(kDeposit, kOwner);
    h.whitelist(kCoin, 0);
    h.start_listen();
    // The second query shows that the start query has been answered with transaction 2.
    // Transactions appended earlier could themselves be taken as the newest and would then never
    // be delivered.
    ASSERT_TRUE(node.wait_for_queries(2)) << c.name;
    // The first of them in the newest transaction's checkpoint, which counts as reached.
    node.append(sui_digest(3), deposit_tx(3, 2));
    node.append(sui_digest(4), deposit_tx(4, 3));
    ASSERT_TRUE(eventually([&] { return detections(logs) == 2; })) << c.name;
    // The page's write comes once its deposits are taken.
    if (c.row) {
      // Only transaction 4 lies in checkpoint 3, so this height implies its cursor too, even if 3
      // and 4 came in separate pages. Without a row there is no height to wait for.
      ASSERT_TRUE(eventually([&] { return h.row()->height == 3; })) << c.name;
    }
    h.stop();

    auto q = node.queries();
    // The start query asks for one transaction in descending order, which is the newest; the page
    // query then goes upward from its digest, 10000 at a time.
    EXPECT_EQ(q[0].params, fmt::format("[{},null,1,true]", kFullQuery)) << c.name;
    EXPECT_EQ(q[1].params, fmt::format(R"([{},"{}",10000,false])", kFullQuery, sui_digest(2)));
    EXPECT_EQ(delivered_digests(h), (std::vector{sui_digest(3), sui_digest(4)}))
        << c.name << ": the newest transaction itself is never processed";
    // Checkpoint 2 is where the feed begins, so transaction 3 in it announces no block. Only
    // transaction 4, in checkpoint 3, raises the height.
    EXPECT_FALSE(h.api().blocks().contains(api::block_key(101, 2)));
    EXPECT_TRUE(h.api().blocks().contains(api::block_key(101, 3)));
    std::vector<std::string> blocks;
    for (const auto& m : logs.messages(kTarget, L::Info))
      if (m.starts_with("SUI: At block: ")) blocks.push_back(m);
    EXPECT_EQ(blocks, std::vector<std::string>{"SUI: At block: 3"}) << c.name;
    // The transaction itself is cached even though its checkpoint was not recorded as a new block.
    EXPECT_TRUE(h.api().txns().contains(api::TxKey{101, *api::parse_sui_tx_digest(sui_digest(3))}));
    auto info = logs.messages(kTarget, L::Info);
    EXPECT_EQ(info[0], "SUI: Querying 10000 txns starting from digest: " + sui_digest(2));
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "Detected quorvia deposit at this tx_hash: " +
                            std::string(*models::explorer_base(101)) + "/txblock/" + sui_digest(3)),
              info.end());
    if (c.row) {
      EXPECT_EQ(h.row()->height, 3) << c.name;
      EXPECT_EQ(h.row()->cursor, sui_digest(4)) << c.name;
    } else {
      EXPECT_FALSE(h.row()) << "no row: nothing is stored";
    }
  }
}

TEST(SuiFeed, AStoredCursorThatIsNotADigestEndsListen) {
  // A bad cursor is no passing failure to retry: `listen` returns the error. As base58, `abc` is
  // 33*58*58 + 34*58 + 35 = 113019, which fits in three bytes, hence the length in the message.
  FakeSuiNode node;
  auto s = setup_for(node);
  s.row = TipRow{5, "abc"};
  SuiHarness h(s);
  h.start_listen();
  ASSERT_TRUE(eventually([&] { return h.listen_outcome().has_value(); }));
  // Two layers: the optional tells that `listen` has returned, the Result inside it how. Taking
  // off the first leaves the Result to check.
  auto outcome = *h.listen_outcome();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().describe(), "Invalid Sui digest length: expected 32 bytes, got 3");
  EXPECT_EQ(node.ws().connections(), 0u) << "nothing is built";
  EXPECT_TRUE(node.queries().empty());
}

// A WebSocket endpoint that takes the connection and never answers fails the build after the
// limit, and the build is tried again.
TEST(SuiFeed, AStalledWebSocketHandshakeFailsTheClientBuild) {
  test::LogCapture logs;
  FakeSuiNode node;
  test::SilentPeer silent;
  auto s = setup_for(node);
  // Only the WebSocket address is replaced. The node's HTTP side still works, so the absence of
  // queries at the end shows that none is sent before the client is complete.
  s.ws_url = silent.url("ws");
  s.timings.connect_timeout = 200ms;
  SuiHarness h(s);
  h.start_listen();
  // A second error can only come from a second attempt.
  ASSERT_TRUE(eventually([&] { return logs.messages(kTarget, L::Error).size() >= 2; }));
  h.stop();
  for (const auto& m : logs.messages(kTarget, L::Error)) {
    EXPECT_TRUE(m.starts_with("Failed to create sui rpc client: ")) << m;
    EXPECT_TRUE(m.ends_with("WebSocket handshake with " + silent.url("ws") +
                            " failed: timed out after 200ms"))
        << m;
  }
  EXPECT_TRUE(node.queries().empty());
}

// Takes the feed through three failures in turn: a client build without a version, a refused start
// query and a page query answered with 503. Both transactions must still arrive once each.
TEST(SuiFeed, OutlivesFailuresOfTheNode) {
  test::LogCapture logs;
  FakeSuiNode node;
  node.append(sui_digest(1), deposit_tx(1, 1));
  node.append(sui_digest(2), deposit_tx(2, 2));
  // This answer lacks the version, so each build fails until it is replaced below.
  node.ws().answer("rpc.discover", R"({"info":{}})");
  // Queued replies are used up in order before the node serves its own chain: the first meets the
  // start query, the second the page query after it.
  node.push_reply(test::FakeEthHttpNode::rpc_error(-32000, "start query refused"));
  node.push_reply(HttpReply::text("busy", 503));
  SuiHarness h(setup_for(node));
  h.own(kDeposit, kOwner);
  h.whitelist(kCoin, 0);
  h.start_listen();

  // The client is built again until the node tells its version.
  ASSERT_TRUE(eventually([&] { return logs.messages(kTarget, L::Error).size() >= 2; }));
  for (const auto& m : logs.messages(kTarget, L::Error))
    EXPECT_TRUE(m.starts_with("Failed to create sui rpc client: ")) << m;
  // The failed builds must not have used up the queued replies, or the steps below would meet the
  // wrong queries.
  EXPECT_TRUE(node.queries().empty());
  node.ws().answer("rpc.discover", R"({"info":{"version":"1.41.0"}})");

  // A failed start query: from the oldest; a failed page query: the same query again.
  ASSERT_TRUE(eventually([&] { return detections(logs) == 2; }));
  h.stop();
  auto q = node.queries();
  // At least three, since the feed may ask again after its idle pause before it is stopped.
  ASSERT_GE(q.size(), 3u);
  EXPECT_TRUE(q[0].descending);
  for (int i : {1, 2}) {
    EXPECT_FALSE(q[i].cursor) << i;
    EXPECT_FALSE(q[i].descending) << i;
  }
  auto warns = logs.messages(kTarget, L::Warn);
  // Exactly one: the failed page query warns, while the refused start query leaves no warning.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("Failed to query transactions: ")) << warns[0];
  EXPECT_EQ(delivered_digests(h), (std::vector{sui_digest(1), sui_digest(2)}));
}

// A start query that gives no newest transaction, whatever the reason, is passed over without a
// line: the feed reads the chain from the oldest transaction the node serves.
TEST(SuiFeed, WithoutANewestTransactionReadsFromTheOldest) {
  // `start` answers the descending query. In the last case a cursor comes with an empty page and
  // must not be taken as the place to start.
  struct Case {
    const char* name;
    HttpReply start;
  } cases[] = {
      {"refused", test::FakeEthHttpNode::rpc_error(-32000, "start query refused")},
      {"empty page", HttpReply::json(page({}))},
      {"empty page naming a cursor",
       HttpReply::json(test::sui_page_reply({}, sui_digest(1), false))},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    FakeSuiNode node;
    node.append(sui_digest(1), deposit_tx(1, 1));
    node.append(sui_digest(2), deposit_tx(2, 2));
    // Only the start query gets this reply; the page queries after it see the two transactions of
    // the node's own chain.
    node.push_reply(c.start);
    SuiHarness h(setup_for(node));
    h.own(kDeposit, kOwner);
    h.whitelist(kCoin, 0);
    h.start_listen();
    ASSERT_TRUE(eventually([&] { return detections(logs) == 2; })) << c.name;
    h.stop();

    auto q = node.queries();
    // The second query is the one that matters: ascending and without a cursor, it begins at the
    // oldest transaction.
    ASSERT_GE(q.size(), 2u);
    EXPECT_TRUE(q[0].descending) << c.name;
    EXPECT_FALSE(q[1].cursor) << c.name;
    EXPECT_FALSE(q[1].descending) << c.name;
    EXPECT_EQ(delivered_digests(h), (std::vector{sui_digest(1), sui_digest(2)})) << c.name;
    EXPECT_EQ(logs.messages(kTarget, L::Info).front(),
              "SUI: Querying 10000 txns starting from digest: <none>")
        << c.name;
    // Goes through the lines of all targets, not just the reader's, so a warning from a layer
    // below would fail the test too.
    for (const auto& line : logs.lines())
      EXPECT_TRUE(line.level != L::Warn && line.level != L::Error)
          << c.name << ": " << line.message;
  }
}

TEST(SuiFeed, PagesFollowEachOtherWhileTheNodeHasMore) {
  test::LogCapture logs;
  // The node serves two transactions a page, so five of them make the pages [1, 2], [3, 4] and
  // [5].
  FakeSuiNode node(2);
  for (std::uint64_t n = 1; n <= 5; ++n)
    node.append(sui_digest(n), deposit_tx(n, n == 3 ? std::nullopt : std::optional(n)));
  node.push_reply(test::FakeEthHttpNode::rpc_error(-32000, "no start"));
  // An empty page that reports a further page is followed at once too.
  node.push_reply(HttpReply::json(page({}, true)));
  auto s = setup_for(node);
  // Long enough that no query after the pause can reach the count below.
  s.timings.idle_pause = 60s;
  SuiHarness h(s);
  h.own(kDeposit, kOwner);
  h.whitelist(kCoin, 0);
  h.start_listen();
  ASSERT_TRUE(eventually([&] { return detections(logs) == 5; }));
  ASSERT_TRUE(eventually([&] {
    auto m = logs.messages(kTarget, L::Info);
    return std::find(m.begin(), m.end(), "SUI: No new txns, waiting 500ms...") != m.end();
  }));
  // Leaves time for a query that should not come, so that the count below can catch it.
  std::this_thread::sleep_for(300ms);
  // The four pages are the queued empty one, then [1, 2], [3, 4] and [5].
  EXPECT_EQ(node.queries().size(), 5u) << "one start query, four pages, then the pause";
  h.stop();

  // Query lines are cut before " txns starting" to drop the digest. The other lines lack that
  // text, so `find` gives npos and `substr` keeps them whole.
  std::vector<std::string> flow;
  for (const auto& m : logs.messages(kTarget, L::Info))
    if (m.starts_with("SUI: Querying") || m.starts_with("SUI: No new") ||
        m.starts_with("SUI: At block"))
      flow.push_back(m.substr(0, m.find(" txns starting")));
  // Transaction 3 has no checkpoint, so the page [3, 4] announces block 4 alone. The 500ms is part
  // of the expected wording and does not follow `idle_pause`, which is 60 s here.
  EXPECT_EQ(flow,
            (std::vector<std::string>{"SUI: Querying 10000", "SUI: Querying 10000",
                                      "SUI: At block: 1", "SUI: At block: 2", "SUI: Querying 10000",
                                      "SUI: At block: 4", "SUI: Querying 10000", "SUI: At block: 5",
                                      "SUI: No new txns, waiting 500ms..."}))
      << "a transaction without a checkpoint is no new block";
  // A missing checkpoint must not be recorded as block 0.
  EXPECT_FALSE(h.api().blocks().contains(api::block_key(101, 0)));
  auto q = node.queries();
  // Each page is asked for from the last transaction of the one before, although transaction 3 in
  // between had no checkpoint.
  EXPECT_EQ(q[3].cursor, sui_digest(2));
  EXPECT_EQ(q[4].cursor, sui_digest(4));
}

// Two orders are at work. Blocks are announced in the order of the page and only when the height
// rises, while deposits are delivered by checkpoint within their page.
TEST(SuiFeed, NewBlocksAndDeliveryOrderFollowCheckpoints) {
  test::LogCapture logs;
  FakeSuiNode node;
  node.push_reply(test::FakeEthHttpNode::rpc_error(-32000, "no start"));
  // Checkpoints 5, 7, 6: blocks 5 and 7 are announced and 6 is passed over as lower, but the
  // deposits go out as 1, 3, 2.
  node.push_reply(HttpReply::json(page({deposit_tx(1, 5), deposit_tx(2, 7), deposit_tx(3, 6)})));
  // Checkpoints 9, 8, 9: only 9 is new. Transaction 5 goes first, then 4 and 6, which share a
  // checkpoint and keep their order in the page.
  node.push_reply(HttpReply::json(page({deposit_tx(4, 9), deposit_tx(5, 8), deposit_tx(6, 9)})));
  SuiHarness h(setup_for(node));
  h.own(kDeposit, kOwner);
  h.whitelist(kCoin, 0);
  h.start_listen();
  ASSERT_TRUE(eventually([&] { return detections(logs) == 6; }));
  h.stop();

  std::vector<std::string> blocks;
  // 15 is the length of "SUI: At block: ", which leaves the number.
  for (const auto& m : logs.messages(kTarget, L::Info))
    if (m.starts_with("SUI: At block: ")) blocks.push_back(m.substr(15));
  EXPECT_EQ(blocks, (std::vector<std::string>{"5", "7", "9"}));
  for (std::uint64_t b : {5, 7, 9}) EXPECT_TRUE(h.api().blocks().contains(api::block_key(101, b)));
  for (std::uint64_t b : {6, 8}) EXPECT_FALSE(h.api().blocks().contains(api::block_key(101, b)));
  EXPECT_EQ(delivered_digests(h), (std::vector{sui_digest(1), sui_digest(3), sui_digest(2),
                                               sui_digest(5), sui_digest(4), sui_digest(6)}));
  auto events = h.events();
  ASSERT_EQ(events.size(), 6u);
  // Events follow the delivery order, not the page order: the second one belongs to transaction 3.
  EXPECT_EQ(events[1][0].attributes->as_object().at("external_chain_tx_hash").as_string(),
            sui_digest(3));
}

TEST(SuiFeed, ATransactionIsSkippedForThreeHundredSecondsAfterItWasSeen) {
  test::LogCapture logs;
  ManualClock clock;
  FakeSuiNode node;
  // The amounts tell the deliveries apart; the seen-set key is the checkpoint and the digest.
  node.push_reply(test::FakeEthHttpNode::rpc_error(-32000, "no start"));
  node.push_reply(HttpReply::json(page({deposit_tx(1, 3, 100), deposit_tx(1, 3, 101)})));
  node.push_reply(HttpReply::json(page({deposit_tx(1, 3, 102)})));
  auto s = setup_for(node);
  // Seen entries age by this clock alone, so the real time the test takes cannot expire one.
  s.timings.seen_clock = clock.clock();
  SuiHarness h(s);
  h.own(kDeposit, kOwner);
  h.whitelist(kCoin, 0);
  // Drains the sink, so each check below covers only what was delivered since the one before.
  const auto amounts = [&] {
    std::vector<std::string> out;
    for (const auto& batch : h.deposits())
      for (const auto& d : batch) out.push_back(d.amount.str());
    return out;
  };
  h.start_listen();
  // The start query, the two queued pages and one more: the fourth query shows that the page with
  // amount 102 has been worked through.
  ASSERT_TRUE(node.wait_for_queries(4));
  EXPECT_EQ(amounts(), std::vector<std::string>{"100"})
      << "twice in one page and again soon after: once";

  // One second short of the limit: amount 103 must still be skipped. Amount 104 comes in the page
  // after it, so its delivery also shows that 103 had its turn.
  clock.advance(std::chrono::seconds(299));
  node.push_reply(HttpReply::json(page({deposit_tx(1, 3, 103)})));
  node.push_reply(HttpReply::json(page({deposit_tx(1, 4, 104)})));
  ASSERT_TRUE(eventually([&] { return detections(logs) >= 2; }));
  EXPECT_EQ(amounts(), std::vector<std::string>{"104"}) << "another checkpoint, another key";

  // Now 300 s since the insertion. Amount 103, seen at 299 s, did not renew the entry, or 105
  // would be skipped as well.
  clock.advance(std::chrono::seconds(1));
  node.push_reply(HttpReply::json(page({deposit_tx(1, 3, 105)})));
  ASSERT_TRUE(eventually([&] { return detections(logs) >= 3; }));
  h.stop();
  EXPECT_EQ(amounts(), std::vector<std::string>{"105"}) << "gone 300 s after its insertion";
}

TEST(SuiFeed, OwnersLoadOnceAPageAndARedisFailureIsSurvived) {
  test::LogCapture logs;
  // A Redis process of its own, since the test counts its MGET calls and later stops it.
  test::RedisProcess redis;
  const auto redis_owner = quorvia::Pubkey::new_unique();
  const std::string loaded = sui_address(2);
  test::RedisAdmin(redis.url())
      .run({"SET", "deposit_address_owner:sui:" + loaded, redis_owner.to_string()});
  // Builds a transaction with a single change and no sender, so the addresses to look up are
  // exactly those named here.
  const auto to = [](const std::string& address, std::uint64_t n, std::uint64_t cp) {
    return test::sui_tx_json({.digest = sui_digest(n),
                              .checkpoint = cp,
                              .balance_changes = {{{test::address_owner(address), kCoin, "500"}}}});
  };
  FakeSuiNode node;
  node.push_reply(test::FakeEthHttpNode::rpc_error(-32000, "no start"));
  // Two distinct addresses are unknown in this page, one of them paid twice. Redis has an owner
  // only for `loaded`, so transactions 1 and 3 are deposits and 2 is not.
  node.push_reply(
      HttpReply::json(page({to(loaded, 1, 1), to(sui_address(3), 2, 1), to(loaded, 3, 1)})));
  // Both owners are in the cache by now, one from the load of the page before and one from
  // `h.own`.
  node.push_reply(HttpReply::json(page({to(loaded, 4, 2), to(kDeposit, 5, 2)})));
  SuiHarness h(setup_for(node, redis.url()));
  h.own(kDeposit, kOwner);
  h.whitelist(kCoin, 0);
  h.start_listen();
  ASSERT_TRUE(eventually([&] { return detections(logs) == 4; }));
  ASSERT_TRUE(node.wait_for_queries(4));
  // Accepted and rejected calls are counted separately; their sum is the number of requests made.
  EXPECT_EQ(redis.calls("mget") + redis.rejected_calls("mget"), 1)
      << "one request for the first page, none when all are known";
  EXPECT_EQ(h.cache().sui_deposit_owners->get(loaded), redis_owner);

  redis.stop();
  // Transaction 7 pays an unknown address and forces a load that must fail. Transaction 6 in the
  // same page has a cached owner and must go out regardless.
  node.push_reply(HttpReply::json(page({to(kDeposit, 6, 3), to(sui_address(4), 7, 3)})));
  ASSERT_TRUE(eventually([&] { return detections(logs) == 5; }));
  h.stop();
  auto warns = logs.messages(kTarget, L::Warn);
  ASSERT_GE(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("Failed to hydrate Sui deposit addresses from Redis: "))
      << warns[0];
  EXPECT_TRUE(logs.messages(kTarget, L::Error).empty()) << "the miss is owed, not given up";
  EXPECT_EQ(delivered_digests(h), (std::vector{sui_digest(1), sui_digest(3), sui_digest(4),
                                               sui_digest(5), sui_digest(6)}));
}

// Transactions 1 to 5 with checkpoints 1 to 5, on a node that serves two a page; the feed starts
// after 1. Transactions 3 and 5 pay addresses whose owners only Redis knows.
struct OwingChain {
  FakeSuiNode node{2};
  const std::string fresh = sui_address(2);
  const std::string fresh2 = sui_address(3);
  OwingChain() {
    // Transaction n pays to[n - 1]. After the stored cursor the pages are [2, 3] and [4, 5], each
    // with one deposit that can go at once and one whose owner must be loaded.
    const std::vector<std::string> to = {kDeposit, kDeposit, fresh, kDeposit, fresh2};
    for (std::uint64_t n = 1; n <= 5; ++n)
      node.append(sui_digest(n),
                  test::sui_tx_json(
                      {.digest = sui_digest(n),
                       .checkpoint = n,
                       .balance_changes = {{{test::address_owner(to[n - 1]), kCoin, "500"}}}}));
  }
  SuiSetup setup(std::string redis_url) const {
    auto s = setup_for(node, std::move(redis_url));
    s.row = TipRow{0, sui_digest(1)};
    s.checkpoint_writes_enabled = true;
    // With no interval to hold back a write, a cursor that does not move can only be waiting for
    // an owing page.
    s.timings.tip_interval = 0s;
    return s;
  }
};

// Redis refuses the owner loads: the cached owners' deposits go at once, the page that follows an
// owing one does not ask Redis, and the stored cursor stays before the first owing page. Once
// Redis answers, the next owner refresh ends the owed task's pause (an hour, so that no load of
// its own is refused while the test counts), one MGET loads the owners of every owed miss, their
// deposits go once each, and the cursor moves on.
TEST(SuiFeed, MissesAreOwedUntilRedisAnswersAndTheCursorStaysBeforeThem) {
  test::LogCapture logs;
  test::RedisProcess redis;
  OwingChain chain;
  // The owners are in Redis from the start; only the reader's way to them, MGET, is refused.
  for (const auto& a : {chain.fresh, chain.fresh2})
    test::RedisAdmin(redis.url())
        .run({"SET", "deposit_address_owner:sui:" + a, kOwner.to_string()});
  test::MgetRefusingUser refusing(redis.url());
  auto s = chain.setup(refusing.url());
  s.timings.owed.first_pause = s.timings.owed.max_pause = std::chrono::hours(1);
  SuiHarness h(s);
  h.own(kDeposit, kOwner);
  h.whitelist(kCoin, 0);
  h.start_listen();
  std::vector<std::string> delivered;
  // Each read empties the sink, so the digests are gathered here across polls. Returning the total
  // lets `eventually` wait on it.
  auto collect = [&] {
    for (auto& d : delivered_digests(h)) delivered.push_back(std::move(d));
    return delivered.size();
  };
  // Pages [2, 3] and [4, 5], then the query after them: whatever was written stays before [2, 3].
  ASSERT_TRUE(eventually([&] { return collect() == 2; }));
  // The third query goes out after [4, 5], so both pages have been handled before the cursor and
  // the calls are checked.
  ASSERT_TRUE(chain.node.wait_for_queries(3));
  EXPECT_EQ(delivered, (std::vector{sui_digest(2), sui_digest(4)}));
  EXPECT_EQ(h.row()->cursor, sui_digest(1));
  EXPECT_EQ(redis.calls("mget") + redis.rejected_calls("mget"), 1)
      << "the first owing page's, none by the second";

  // The permission has to come before the refresh: the refresh wakes the owed task, and a load
  // refused then would leave it to another pause of an hour.
  refusing.allow_mget();
  ASSERT_TRUE(h.refresh_owners());
  ASSERT_TRUE(eventually([&] { return collect() == 4; }));
  ASSERT_TRUE(eventually([&] { return h.row()->cursor == sui_digest(5); }));
  h.stop();
  // Takes in whatever arrived up to the stop, so that a deposit sent twice would show in the
  // comparison.
  collect();
  EXPECT_EQ(delivered, (std::vector{sui_digest(2), sui_digest(4), sui_digest(3), sui_digest(5)}));
  EXPECT_EQ(h.row()->height, 5);
  EXPECT_EQ(redis.calls("mget"), 1) << "one load for every owed miss";
  EXPECT_EQ(redis.rejected_calls("mget"), 1) << "the first owing page's";
  EXPECT_TRUE(logs.messages(kTarget, L::Error).empty());
}

// A stop while pages owe: an ERROR names the owed transactions, and the next start reads them
// again from the stored cursor.
TEST(SuiFeed, AStopNamesTheOwedTransactionsAndARestartReadsThemAgain) {
  test::LogCapture logs;
  OwingChain chain;
  const std::string url = test::fresh_redis_db_url();
  for (const auto& a : {chain.fresh, chain.fresh2})
    test::RedisAdmin(url).run({"SET", "deposit_address_owner:sui:" + a, kOwner.to_string()});
  // The owners were written through the plain URL above; the reader gets the refusing one, so it
  // cannot load them until `allow_mget`.
  test::MgetRefusingUser refusing(url);
  SuiHarness h(chain.setup(refusing.url()));
  h.own(kDeposit, kOwner);
  h.whitelist(kCoin, 0);
  h.start_listen();
  ASSERT_TRUE(eventually([&] { return detections(logs) == 2; }));
  // Both owing pages must have been read before the stop, or transaction 5 would be missing from
  // the report.
  ASSERT_TRUE(chain.node.wait_for_queries(3));
  h.stop();
  h.report_at_shutdown();
  EXPECT_EQ(logs.messages(kTarget, L::Error),
            (std::vector<std::string>{"At shutdown the deposit address misses of transactions " +
                                      sui_digest(3) + ", " + sui_digest(5) +
                                      " were still owed: deposits to addresses whose owners could "
                                      "not be loaded were not sent"}));
  // This also empties the sink, so the last check of the test sees the second run alone.
  EXPECT_EQ(delivered_digests(h), (std::vector{sui_digest(2), sui_digest(4)}));

  refusing.allow_mget();
  h.restart();
  // The restarted reader has an empty account cache, so the owner and the whitelist have to be set
  // again.
  h.own(kDeposit, kOwner);
  h.whitelist(kCoin, 0);
  h.start_listen();
  // The capture spans both runs: two detections from the first and four from the second.
  ASSERT_TRUE(eventually([&] { return detections(logs) == 6; }));
  h.stop();
  // Transactions 2 and 4 are delivered a second time, because the cursor had stayed at 1 and what
  // the first reader had seen is not kept. The owners now load with the page, so the order is that
  // of the checkpoints.
  EXPECT_EQ(delivered_digests(h),
            (std::vector{sui_digest(2), sui_digest(3), sui_digest(4), sui_digest(5)}));
}

// The first run ends with some cursor in the row; the second must deliver exactly the transactions
// after it. The cases differ in whether, and how far, the first run may move that cursor.
TEST(SuiFeed, AStoredTipIsRaisedOnlyAndARestartResumesFromIt) {
  struct Case {
    const char* name;
    bool writes;
    std::int64_t stored_height;
    std::int64_t height_after_first_run;
    std::string cursor_after_first_run;
    std::vector<std::string> redelivered;
  } cases[] = {
      // Page [2, 3] writes (3, digest 3); page [4] falls inside the interval.
      {"writes on", true, 0, 3, sui_digest(3), {sui_digest(4)}},
      // The first write is not higher: nothing changes, yet the interval starts, so 4 is not
      // written either.
      {"writes on, stored tip higher",
       true,
       100,
       100,
       sui_digest(1),
       {sui_digest(2), sui_digest(3), sui_digest(4)}},
      {"writes off", false, 0, 0, sui_digest(1), {sui_digest(2), sui_digest(3), sui_digest(4)}},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    FakeSuiNode node(2);
    for (std::uint64_t n = 1; n <= 4; ++n) node.append(sui_digest(n), deposit_tx(n, n));
    auto s = setup_for(node);
    s.row = TipRow{c.stored_height, sui_digest(1)};
    s.checkpoint_writes_enabled = c.writes;
    // An hour is longer than the test, so one attempt to write at most falls into a run.
    s.timings.tip_interval = std::chrono::hours(1);
    SuiHarness h(s);
    h.own(kDeposit, kOwner);
    h.whitelist(kCoin, 0);
    h.start_listen();
    ASSERT_TRUE(eventually([&] { return detections(logs) == 3; })) << c.name;
    ASSERT_TRUE(node.wait_for_queries(3));
    // A stored cursor goes straight into the first page query, without asking for the newest
    // transaction.
    EXPECT_EQ(node.queries()[0].cursor, sui_digest(1)) << c.name << ": no start query";
    // The page's write comes once its deposits are taken.
    if (c.height_after_first_run == 3) {
      ASSERT_TRUE(eventually([&] { return h.row()->height == 3; })) << c.name;
    }
    h.stop();
    EXPECT_EQ(delivered_digests(h), (std::vector{sui_digest(2), sui_digest(3), sui_digest(4)}));
    auto row = h.row();
    EXPECT_EQ(row->height, c.height_after_first_run) << c.name;
    EXPECT_EQ(row->cursor, c.cursor_after_first_run) << c.name;
    std::size_t saved = 0;
    for (const auto& m : logs.messages("tidemark::db::sqlite", L::Info))
      saved += m.starts_with("SUI: Checkpoint saved for network: devnet chain id: 101 height: 3");
    // One saved line when the write raised the tip, and none when it was refused as not higher or
    // writes are off.
    EXPECT_EQ(saved, c.writes && c.stored_height == 0 ? 1u : 0u) << c.name;

    h.restart();
    h.own(kDeposit, kOwner);
    h.whitelist(kCoin, 0);
    h.start_listen();
    // Three detections from the first run are already in the capture, so the second run's are
    // added to them.
    ASSERT_TRUE(eventually([&] { return detections(logs) == 3 + c.redelivered.size(); })) << c.name;
    h.stop();
    EXPECT_EQ(delivered_digests(h), c.redelivered) << c.name;
  }
}

// A page is passed by the stored cursor only once the relayer has its deposits: a stop before,
// or a deposit dropped on its way, leaves the cursor before the page, later pages out or not,
// and the next start reads it again.
TEST(SuiFeed, APageWhoseDepositsAreNotTakenIsReadAgainAtTheNextStart) {
  // Both ways a deposit can fail to be taken are tried: still held when the reader stops, and
  // dropped while the feed goes on.
  for (const bool dropped : {false, true}) {
    const char* name = dropped ? "dropped" : "stopped before taken";
    test::LogCapture logs;
    FakeSuiNode node(2);
    node.append(sui_digest(1), deposit_tx(1, 1));
    node.append(sui_digest(2), deposit_tx(2, 2));
    auto s = setup_for(node);
    s.row = TipRow{1, sui_digest(1)};
    s.checkpoint_writes_enabled = true;
    s.timings.tip_interval = std::chrono::milliseconds(0);
    // The sink keeps each deposit until the test settles or drops it, so the test decides when a
    // page counts as taken.
    s.deposit_tickets = test::DepositSink::Tickets::Hold;
    SuiHarness h(s);
    auto& sink = h.deposit_sink();
    h.own(kDeposit, kOwner);
    h.whitelist(kCoin, 0);
    h.start_listen();
    ASSERT_TRUE(eventually([&] { return sink.held() == 1; })) << name;
    // What reached the sink in the first run, whether it was taken or not; the second run is
    // expected to send the same again.
    std::vector<std::string> sent{sui_digest(2)};
    if (dropped) {
      sink.drop_held();
      node.append(sui_digest(3), deposit_tx(3, 3));
      ASSERT_TRUE(eventually([&] { return sink.held() == 1; })) << name;
      // The page of transaction 3 is settled while the one before it was dropped. The cursor must
      // not jump over the gap, so it still stays at 1.
      sink.settle_held();
      sent.push_back(sui_digest(3));
      ASSERT_TRUE(eventually([&] {
        return logs.messages(kTarget, L::Error) ==
               std::vector<std::string>{
                   "Deposits or checkpoint events of the page after digest " + sui_digest(1) +
                   " were dropped before they went out: the stored cursor stays before that "
                   "page, so the next start reads it again"};
      })) << name;
    }
    // Two more queries, since one may have been under way when the count was taken. They also give
    // a wrong write time to reach the row before it is checked.
    const auto queried = node.queries().size();
    ASSERT_TRUE(node.wait_for_queries(queried + 2)) << name << ": the feed goes on";
    h.stop();
    EXPECT_EQ(h.row()->cursor, sui_digest(1)) << name;

    h.restart();
    h.own(kDeposit, kOwner);
    h.whitelist(kCoin, 0);
    h.start_listen();
    const auto last = sent.back();
    ASSERT_TRUE(eventually([&] {
      // The sink still holds what it gets in the second run, and deposits may come in more than
      // one page, so settling is repeated on each poll until the cursor reaches the last one.
      sink.settle_held();
      return h.row()->cursor == last;
    })) << name;
    h.stop();
    // The sink was not drained between the runs, so it holds both deliveries: 2, 2 after the plain
    // stop and 2, 3, 2, 3 after the drop.
    auto twice = sent;
    twice.insert(twice.end(), sent.begin(), sent.end());
    EXPECT_EQ(delivered_digests(h), twice) << name;
  }
}

}  // namespace
}  // namespace tidemark::chains::sui
