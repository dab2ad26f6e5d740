// Block processing against a fake node on 127.0.0.1.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_eth_node.hpp"
#include "support/ports.hpp"
#include "support/redis_admin.hpp"
#include "tidemark/chains/evm/reader_fixture.hpp"

namespace tidemark::chains::evm {
namespace {

using namespace testing;
using test::FakeEthHttpNode;
using test::HttpReply;
using L = log::Level;

// Builds the JSON replies of an Ethereum node, gives them to a fake node and runs one block at a
// time through the reader, either as a live block or in the catch-up's form. The fixture's serve()
// installs the replies, and prepare() fills the harness with known owners and whitelisted tokens,
// which has to happen before the block runs. Results are then read back from the harness as
// deposits, events, stored tip and unfinished blocks, and from the captured log lines. Several
// tests run both forms on the same replies, because a live block sends what it can and is owed,
// while the catch-up's form fails as a whole.
const std::string kWeth(kBaseChainData.wrapped_native);
// Written in mixed case although tx_json sends addresses in lower case, so comparing a deposit's
// address with this constant also checks that the reader reports the mixed-case form.
const std::string kDeposit = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
const std::string kDeposit2 = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359";
const std::string kToken = "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB";
const std::string kSender = "0x1111111111111111111111111111111111111111";

// Pads to 32 bytes, so hash_of(1) is 0x, 63 zeros and a 1. A transaction and a receipt built with
// the same number share a hash, which is what ties them together.
std::string hash_of(int i) { return fmt::format("0x{:064x}", i); }
// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char may hold.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value goes out as a hex quantity, so 500 becomes 0x1f4. Doubled braces are fmt's escape for
// literal JSON braces.
std::string tx_json(int i, const std::string& to, std::uint64_t value) {
  return fmt::format(R"({{"hash":"{}","to":"{}","value":"{}","from":"{}"}})", hash_of(i),
                     lower(to), eth::to_quantity(value), kSender);
}
// The number is 0x7 whichever block is asked for. Tests that run blocks 8 to 12 on this reply
// still see their own heights, so those come from the number passed to the run. An empty vector
// gives a readable block without transactions, which is a different case from a null reply.
std::string block_json(const std::vector<std::string>& txs) {
  std::string list;
  for (const auto& t : txs) list += (list.empty() ? "" : ",") + t;
  return fmt::format(R"({{"number":"0x7","transactions":[{}]}})", list);
}
// An indexed address fills a 32-byte topic: 24 zero digits and then the 40 digits of the address,
// with substr(2) dropping its 0x. The amount is the data word, so 50 ends in 32.
std::string transfer_log_json(const std::string& token, const std::string& to, std::uint64_t v) {
  return fmt::format(
      R"({{"address":"{}","topics":["0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef","0x000000000000000000000000{}","0x000000000000000000000000{}"],"data":"0x{:064x}"}})",
      lower(token), lower(kSender).substr(2), lower(to).substr(2), v);
}
// Passing std::nullopt for block leaves the blockNumber key out altogether instead of sending
// null.
std::string receipt_json(int i, const std::vector<std::string>& logs,
                         std::optional<std::uint64_t> block = 7) {
  std::string list;
  for (const auto& l : logs) list += (list.empty() ? "" : ",") + l;
  // The fragment carries its own trailing comma, so the object stays valid JSON when it is empty.
  std::string number = block ? fmt::format(R"("blockNumber":"{}",)", eth::to_quantity(*block)) : "";
  return fmt::format(
      R"({{{}"transactionHash":"{}","transactionIndex":"0x0","cumulativeGasUsed":"0x1","logsBloom":"0x{}","logs":[{}]}})",
      number, hash_of(i), std::string(512, '0'), list);
}
// Gives the bare array; FakeEthHttpNode::result puts it into the reply. No receipts give "[]",
// which counts as a successful read.
std::string receipts_reply(const std::vector<std::string>& receipts) {
  std::string list;
  for (const auto& r : receipts) list += (list.empty() ? "" : ",") + r;
  return "[" + list + "]";
}

// GoogleTest builds a new fixture for each test, so call counts and captured logs start empty.
// Within one test they add up over all its runs.
class BlockProcessing : public ::testing::Test {
 protected:
  FakeEthHttpNode node;
  LogCapture logs;

  // The default URL stands for a Redis that cannot be reached. A test that keeps it depends on
  // owners put in by prepare(), and one that needs an owner load to succeed must pass its own URL.
  ReaderSetup setup(std::string redis_url = "redis://127.0.0.1:1") {
    ReaderSetup s;
    s.rpc_url = node.url();
    s.redis_url = std::move(redis_url);
    return s;
  }
  // The replies do not depend on the requested number. The handlers capture the strings by value
  // since they run long after these parameters are gone.
  void serve(std::string block, std::string receipts) {
    node.on("eth_getBlockByNumber",
            [block](const std::string&) { return FakeEthHttpNode::result(block); });
    node.on("eth_getBlockReceipts",
            [receipts](const std::string&) { return FakeEthHttpNode::result(receipts); });
  }
  // These owners go straight into the reader's cache, so paying the two addresses needs no Redis
  // lookup.
  void prepare(ReaderHarness& h) {
    h.add_owner(kDeposit, 0x01);
    h.add_owner(kDeposit2, 0x02);
    h.whitelist(kWeth, 0);
    h.whitelist(kToken, 10);
  }
};

TEST_F(BlockProcessing, NullBlockIsRetriedThenTheBlockIsOwed) {
  serve("null", "[]");
  ReaderHarness h(setup());
  prepare(h);
  h.run_live_block(7);
  // Eleven is the first request and ten retries; each null reply logs one warning.
  EXPECT_EQ(logs.count(L::Warn, "Block number: 7 has no transactions"), 11u) << logs.dump();
  EXPECT_EQ(logs.texts(L::Error, "Maximum retry count"),
            std::vector<std::string>{
                "Maximum retry count for retrieving block with transactions reached for block [7] "});
  EXPECT_EQ(node.calls("eth_getBlockByNumber"), 11u);
  EXPECT_EQ(node.calls("eth_getBlockReceipts"), 1u) << "the receipts are fetched all the same";
  EXPECT_EQ(logs.count(L::Info, "BASE: At block: 7"), 1u);
  // A live block is recorded here even when its contents could not be read.
  EXPECT_TRUE(h.api.blocks().contains(api::block_key(8453, 7)));
  EXPECT_EQ(logs.texts(L::Error, "Block [7]"),
            std::vector<std::string>{owed_line(7, kNotFetched) +
                                     ": Failed to fetch block 7 or its receipts"});
  // The bound is one below the lowest unfinished block: block 7 is owed, so a tip of 10 is held to
  // 6.
  EXPECT_EQ(h.reader->unfinished()->bound(10), 6u) << "owed, so no tip reaches it";
  EXPECT_TRUE(h.deposits().empty());
  EXPECT_TRUE(h.events().empty());

  // The catch-up's form does not count a block it could not read as done.
  auto r = h.run_process_block(7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "Failed to fetch block 7 or its receipts");
  EXPECT_TRUE(h.deposits().empty());
}

// Only the node's "no such block" makes a block past the start-up head done; a reply that is
// not a block is a failure wherever the block lies.
TEST_F(BlockProcessing, UnreadableBlockPastTheStartupHeadStillFails) {
  // 42 is valid JSON but no block. The second argument of the run below is the start-up head, 5,
  // so block 7 lies past it, where a null reply would have been accepted.
  serve("42", "[]");
  ReaderHarness h(setup());
  auto r = h.run_process_block(7, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "Failed to fetch block 7 or its receipts");
  EXPECT_EQ(logs.count(L::Warn, "Failed to get block transactions due to: "), 11u) << logs.dump();
}

// Without its receipts a block would yield only its plain transfers: neither form sends any of
// it.
TEST_F(BlockProcessing, UnreadableReceiptsFailTheBlockInBothForms) {
  // The first transaction is a plain transfer that could be recognised from the block alone. No
  // deposits at the end therefore means that the whole block was held back, not just its token
  // transfers.
  node.on("eth_getBlockByNumber", [](const std::string&) {
    return FakeEthHttpNode::result(block_json({tx_json(1, kDeposit, 500), tx_json(2, kToken, 0)}));
  });
  // An RPC error arrives with HTTP status 200 and no result member, which is why the warning below
  // names both "200 OK" and the missing field.
  node.on("eth_getBlockReceipts",
          [](const std::string&) { return FakeEthHttpNode::rpc_error(-32000, "unavailable"); });
  ReaderHarness h(setup());
  prepare(h);
  h.run_live_block(7);
  auto warns = logs.texts(L::Warn, "API RESPONSE: ");
  ASSERT_EQ(warns.size(), 11u) << logs.dump();
  EXPECT_TRUE(warns[0].starts_with("API RESPONSE: 200 OK -> Failed to parse block receipts"))
      << warns[0];
  EXPECT_NE(warns[0].find(" for block [7]: missing field `result`"), std::string::npos) << warns[0];
  EXPECT_EQ(logs.count(L::Error, "Maximum retry count for retrieving block transaction receipts "
                                 "reached for block [7] "),
            1u);
  EXPECT_EQ(logs.count(L::Error, owed_line(7, kNotFetched)), 1u);
  EXPECT_TRUE(h.deposits().empty());
  EXPECT_TRUE(h.events().empty());

  EXPECT_FALSE(h.run_process_block(7)) << "receipts that could not be read fail the block";
  EXPECT_TRUE(h.deposits().empty());
}

// A node that cannot be reached: both fetches fail on the transport, each with its own WARN
// text carrying the client's error, then their ERROR lines.
TEST_F(BlockProcessing, TransportFailuresOfBothFetches) {
  const test::HeldPort held;  // bound, never listening: every connection is refused
  const std::string closed = held.url();
  // The fixture's node stays up but unused, since the reader is pointed at the closed port
  // instead.
  auto s = setup();
  s.rpc_url = closed;
  ReaderHarness h(s);
  prepare(h);
  h.run_live_block(7);
  // The comparison stops where the client's own error text begins. The block fetch puts its method
  // name before this prefix and the receipts fetch does not.
  const std::string refused = "HTTP POST " + closed + " failed: ";
  auto block_warns = logs.texts(L::Warn, "Failed to get block transactions due to: ");
  ASSERT_EQ(block_warns.size(), 11u) << logs.dump();
  EXPECT_TRUE(
      block_warns[0].starts_with("Failed to get block transactions due to: "
                                 "eth_getBlockByNumber request failed: " +
                                 refused))
      << block_warns[0];
  auto receipt_warns = logs.texts(L::Warn, "Failed to get block receipts: ");
  // The receipts have their own eleven tries, although the block fetch has already used up its
  // own.
  ASSERT_EQ(receipt_warns.size(), 11u) << logs.dump();
  EXPECT_TRUE(receipt_warns[0].starts_with("Failed to get block receipts: " + refused))
      << receipt_warns[0];
  EXPECT_EQ(logs.count(L::Error,
                       "Maximum retry count for retrieving block with transactions "
                       "reached for block [7] "),
            1u);
  EXPECT_EQ(logs.count(L::Error,
                       "Maximum retry count for retrieving block transaction receipts "
                       "reached for block [7] "),
            1u);
  EXPECT_TRUE(h.deposits().empty());
}

// A reply counts by its body and not its HTTP status, and an empty list is an answer. Both cases
// therefore expect a single receipts request.
TEST_F(BlockProcessing, ReceiptsRepliesThatCount) {
  struct Case {
    const char* name;
    HttpReply reply;
    // Deposits inside the one published group, not the number of groups. The first case has two in
    // transaction 1: the plain 500 to kDeposit and the 50 tokens to kDeposit2. Without receipts
    // only the plain one is left.
    std::size_t deposits;
  };
  const std::string with_transfer =
      receipts_reply({receipt_json(1, {transfer_log_json(kToken, kDeposit2, 50)})});
  const std::vector<Case> cases = {
      {"status 500 with a readable body", FakeEthHttpNode::result(with_transfer, 500), 2},
      {"empty result: no retry, no receipts", FakeEthHttpNode::result("[]"), 1},
  };
  for (const auto& c : cases) {
    // A node for each case keeps the call count from including the case before.
    FakeEthHttpNode n;
    n.on("eth_getBlockByNumber", [](const std::string&) {
      return FakeEthHttpNode::result(block_json({tx_json(1, kDeposit, 500)}));
    });
    n.on("eth_getBlockReceipts", [reply = c.reply](const std::string&) { return reply; });
    auto s = setup();
    s.rpc_url = n.url();
    ReaderHarness h(s);
    prepare(h);
    h.run_live_block(7);
    EXPECT_EQ(n.calls("eth_getBlockReceipts"), 1u) << c.name;
    auto deposits = h.deposits();
    ASSERT_EQ(deposits.size(), 1u) << c.name;
    EXPECT_EQ(deposits[0].size(), c.deposits) << c.name;
  }
}

// The transaction moves no value, so the single deposit comes from a receipt. In the order served,
// the 200 would be last and win; after sorting, the 100 of block 7 is last, and that is the amount
// expected.
TEST_F(BlockProcessing, ReceiptOrderAndDuplicateHashes) {
  // After the stable sort the receipt without blockNumber (as block 0) comes first, so the one
  // with the number is the later of the two with this hash, and it wins.
  serve(block_json({tx_json(1, kDeposit2, 0)}),
        receipts_reply({receipt_json(1, {transfer_log_json(kToken, kDeposit, 100)}),
                        receipt_json(1, {transfer_log_json(kToken, kDeposit, 200)}, std::nullopt)}));
  ReaderHarness h(setup());
  prepare(h);
  ASSERT_TRUE(h.run_process_block(7));
  auto deposits = h.deposits();
  ASSERT_EQ(deposits.size(), 1u);
  EXPECT_EQ(deposits[0][0].amount, 100);
  EXPECT_TRUE(h.events().empty()) << "the catch-up sends no events";
  // Unlike the live form, the catch-up's form does not record the block here.
  EXPECT_FALSE(h.api.blocks().contains(api::block_key(8453, 7)));

  // The receipts request: built once, posted unchanged, compact.
  auto requests = node.server().requests();
  std::size_t receipt_posts = 0;
  // The node also received the block request, so the loop picks out the receipts posts by method
  // name before comparing bodies.
  for (const auto& r : requests) {
    if (r.body.find("eth_getBlockReceipts") == std::string::npos) continue;
    ++receipt_posts;
    EXPECT_EQ(r.body, R"({"id":1,"jsonrpc":"2.0","method":"eth_getBlockReceipts","params":["0x7"]})");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  EXPECT_EQ(receipt_posts, 1u);
  // The number is a hex quantity without leading zeros: 255 gives 0xff, and zero still keeps one
  // digit.
  EXPECT_EQ(block_receipts_request(255),
            R"({"id":1,"jsonrpc":"2.0","method":"eth_getBlockReceipts","params":["0xff"]})");
  EXPECT_EQ(block_receipts_request(0),
            R"({"id":1,"jsonrpc":"2.0","method":"eth_getBlockReceipts","params":["0x0"]})");
}

TEST_F(BlockProcessing, LiveResultsArePublishedInTransactionOrder) {
  // The third transaction pays the whitelisted token contract, which has no owner. It must leave
  // no deposit, no event and no recorded transaction.
  serve(block_json({tx_json(1, kDeposit, 500), tx_json(2, kDeposit2, 600), tx_json(3, kToken, 9)}),
        "[]");
  ReaderHarness h(setup());
  prepare(h);
  h.run_live_block(7);
  auto detected = logs.texts(L::Info, "Detected quorvia deposit at this tx_hash: ");
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_TRUE(detected[0].ends_with("/tx/" + hash_of(1))) << detected[0];
  EXPECT_TRUE(detected[1].ends_with("/tx/" + hash_of(2))) << detected[1];
  // Reading the deposits also empties them in the harness, so the result is kept in a local for
  // the checks below.
  auto deposits = h.deposits();
  auto events = h.events();
  ASSERT_EQ(deposits.size(), 2u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(deposits[0][0].tx_hash, hash_of(1));
  EXPECT_EQ(deposits[1][0].tx_hash, hash_of(2));
  EXPECT_EQ(events[1][0].attributes->as_object().at("external_chain_tx_hash").as_string(),
            hash_of(2));
  for (int i : {1, 2}) {
    auto hash = api::parse_eth_tx_hash(hash_of(i));
    EXPECT_TRUE(h.api.txns().contains(api::TxKey{8453, *hash}));
  }
  EXPECT_FALSE(h.api.txns().contains(api::TxKey{8453, *api::parse_eth_tx_hash(hash_of(3))}));
}

// Redis down: the live block sends the deposits of the owners already cached and is owed for its
// miss; while the owner loads fail, the next live block does not ask Redis itself. The catch-up's
// form fails the block before anything of it is sent.
TEST_F(BlockProcessing, RedisDownLiveGoesOnCatchupFails) {
  const std::string unknown = "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb";
  // One address has a cached owner and the other does not, so the same block holds a deposit that
  // can be sent and a miss that needs Redis.
  serve(block_json({tx_json(1, kDeposit, 500), tx_json(2, unknown, 500)}), "[]");
  ReaderHarness h(setup("redis://127.0.0.1:1"));
  prepare(h);
  h.run_live_block(7);
  EXPECT_EQ(logs.count(L::Warn, "Failed to refresh EVM deposit address misses from Redis: "), 1u)
      << logs.dump();
  auto deposits = h.deposits();
  ASSERT_EQ(deposits.size(), 1u) << "owners already cached still count";
  ASSERT_EQ(deposits[0].size(), 1u);
  EXPECT_EQ(deposits[0][0].deposit_address, kDeposit);
  EXPECT_EQ(logs.count(L::Error, owed_line(7, kOwnersNotLoaded) + ": Failed to get Redis connection: "),
            1u)
      << logs.dump();

  // The node serves the same two transactions for block 8, so it has the same miss. The warning
  // count staying at 1 shows that no second load was tried.
  h.run_live_block(8);
  EXPECT_EQ(logs.count(L::Warn, "Failed to refresh EVM deposit address misses from Redis: "), 1u)
      << "block 8 leaves the load to the owed blocks' task";
  EXPECT_EQ(logs.count(L::Error, owed_line(8, "Redis is failing the owner loads of the owed "
                                              "blocks, so only the deposits of owners already "
                                              "known were sent")),
            1u)
      << logs.dump();
  // Block 7's deposit was taken out above, so this one is block 8's.
  EXPECT_EQ(h.deposits().size(), 1u);
  // Blocks 7 and 8 are both owed, and the lower one sets the bound.
  EXPECT_EQ(h.reader->unfinished()->bound(10), 6u);

  // The catch-up's form does try Redis, even while live blocks hold off, and returns its error.
  auto r = h.run_process_block(7);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().what().starts_with("Failed to get Redis connection")) << r.error().describe();
  EXPECT_TRUE(h.deposits().empty()) << "nothing of a failed block is sent";
}

TEST_F(BlockProcessing, MissingOwnersAreLoadedFromRedis) {
  const std::string url = test::fresh_redis_db_url();
  const std::string fresh = "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb";
  test::RedisAdmin admin(url);
  std::array<std::uint8_t, 32> k;
  k.fill(0x09);
  // The key holds the address in lower case while the constant is mixed case, so a lookup with
  // another spelling would miss it.
  admin.run({"SET", "deposit_address_owner:evm:" + lower(fresh), quorvia::Pubkey(k).to_string()});
  serve(block_json({tx_json(1, fresh, 500)}), "[]");
  ReaderHarness h(setup(url));
  // The fresh address is not among the owners added here, so the deposit can appear only if its
  // owner was read from Redis.
  prepare(h);
  ASSERT_TRUE(h.run_process_block(7));
  auto deposits = h.deposits();
  ASSERT_EQ(deposits.size(), 1u);
  EXPECT_EQ(deposits[0][0].quorvia_account, quorvia::Pubkey(k).to_string());
}

TEST_F(BlockProcessing, ErrorItemsAndCheckpointGate) {
  serve(block_json({}), "[]");
  // The lambda is called on the spot to change one setting before the harness is built. The 3 is
  // the tip stored at the start.
  ReaderHarness h([&] {
    auto s = setup();
    s.checkpoint_writes_enabled = true;
    return s;
  }(), 3);
  auto st = h.state();
  test::run(h.io, [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto transport = eth::HttpTransport::create(ex, st->chain_config.rpc_url);
    // An error item takes the place of a block. The task must log it and return without a fetch.
    // It gets its own record of unfinished blocks, so the harness's record is left alone for the
    // runs below.
    co_await evm_block_task(st, fail("boom"), *transport, http::Client(ex),
                            std::make_shared<std::atomic<bool>>(true),
                            UnfinishedBlock(std::make_shared<UnfinishedBlocks>()));
  }());
  EXPECT_EQ(logs.texts(L::Warn, "Error receiving"),
            std::vector<std::string>{"Error receiving new heads over websocket stream due to: boom"});
  EXPECT_EQ(node.calls("eth_getBlockByNumber"), 0u);

  // As a run from head 9 begins its record.
  h.reader->unfinished()->begin(9);
  h.run_live_block(10);  // flag not set: no chain-tip write at all
  EXPECT_EQ(h.tips.height(), 3);
  auto flag = std::make_shared<std::atomic<bool>>(true);
  h.run_live_block(11, flag);
  // Block 12 is done, but its write comes too soon, so the height stays at 11 with a single save
  // logged.
  h.run_live_block(12, flag);  // within 60 s of the last write
  EXPECT_EQ(h.tips.height(), 11);
  EXPECT_EQ(logs.count(L::Info, "Checkpoint saved for network: "), 1u);
}

// A block's tip write held below a lower block still being done would store nothing new: it
// takes no turn, so the next block's write, once nothing lower is left, stores its height at once.
TEST_F(BlockProcessing, ATipWriteHeldBelowALowerBlockTakesNoTurn) {
  auto s = setup();
  s.checkpoint_writes_enabled = true;
  ReaderHarness h(s, 5);
  auto st = h.state();
  st->last_tip_write->stored(5);  // as listen does with the tip it reads at its start
  UnfinishedBlocks unfinished;
  // Block 6 is marked as being done, so a write for a higher block is held to 5.
  unfinished.begin(20);
  unfinished.add(6);
  auto write = [&](std::uint64_t height) {
    test::run(h.io, write_chain_tip(*st, unfinished, std::chrono::seconds(60), height));
  };
  // Held to 5, which is already stored. Had this taken the turn, the write of 11 below would fall
  // within the 60 seconds and the tip would stay at 5.
  write(10);
  EXPECT_EQ(h.tips.height(), 5);
  EXPECT_EQ(logs.count(L::Info, "Checkpoint saved for network: "), 0u);
  // With nothing lower left, 11 is no longer held back.
  unfinished.finish(6);
  write(11);
  EXPECT_EQ(h.tips.height(), 11);
  write(12);  // within the interval of that write
  EXPECT_EQ(h.tips.height(), 11);
}

// A live block given up after its fetches must not move the chain tip to itself: a restart's
// catch-up would then start past it.
TEST_F(BlockProcessing, LiveBlockThatCouldNotBeReadWritesNoChainTip) {
  struct Case {
    const char* name;
    HttpReply block;
    HttpReply receipts;
    bool written;
  };
  const std::vector<Case> cases = {
      {"both read", FakeEthHttpNode::result(block_json({})), FakeEthHttpNode::result("[]"), true},
      {"null block", FakeEthHttpNode::result("null"), FakeEthHttpNode::result("[]"), false},
      {"receipts unreadable", FakeEthHttpNode::result(block_json({})),
       FakeEthHttpNode::rpc_error(-32000, "unavailable"), false},
  };
  for (const auto& c : cases) {
    FakeEthHttpNode n;
    n.on("eth_getBlockByNumber", [reply = c.block](const std::string&) { return reply; });
    n.on("eth_getBlockReceipts", [reply = c.receipts](const std::string&) { return reply; });
    auto s = setup();
    s.rpc_url = n.url();
    s.checkpoint_writes_enabled = true;
    ReaderHarness h(s, 3);
    h.reader->unfinished()->begin(8);
    // Both failing cases log the same line for block 9 into one capture, so each case compares
    // against the count taken before its run.
    const auto owed = logs.count(L::Error, owed_line(9, kNotFetched));
    // The flag is set, so a tip left at 3 is due to the failed read and not to checkpoints being
    // off.
    h.run_live_block(9, std::make_shared<std::atomic<bool>>(true));
    EXPECT_EQ(h.tips.height(), c.written ? 9 : 3) << c.name;
    EXPECT_EQ(logs.count(L::Error, owed_line(9, kNotFetched)) - owed, c.written ? 0u : 1u)
        << c.name;
    // A failing case makes eleven requests for the part that cannot be read and one for the other,
    // 12 in all; a good block needs one of each.
    EXPECT_EQ(n.calls("eth_getBlockByNumber") + n.calls("eth_getBlockReceipts"),
              c.written ? 2u : 12u)
        << c.name << ": one run; the owed blocks' task reads a failed block again";
    EXPECT_TRUE(h.api.blocks().contains(api::block_key(8453, 9))) << c.name;
  }
}

}  // namespace
}  // namespace tidemark::chains::evm
