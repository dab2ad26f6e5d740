/*
 * Checks the blocking client against a fake node that holds accounts of two programs. A query is
 * written as JSON, with the client's default commitment filled in where it has none, and sent
 * through the HTTP sender; the reply is read in either of its two forms and decoded into accounts.
 * The faults tried here each fail the query as a whole and leave the client usable. The last two
 * tests are about threads: a call blocks its calling thread, which works on a multi-threaded
 * runtime but is refused inside a client's own runtime.
 */
#include "ledger/rpc/rpc_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "ledger/minter_program.hpp"
#include "ledger/rpc/http_sender.hpp"
#include "ledger/rpc/writers.hpp"
#include "support/fake_ledger_node.hpp"

namespace quorvia::rpc {
namespace {

using namespace std::chrono_literals;
using tidemark::test::FakeLedgerAccount;
using tidemark::test::FakeLedgerNode;
using tidemark::test::HttpReply;

const std::string kProgram = MINTER_PROGRAM_ID.to_string();

// For different n the keys differ only in the last byte, so each n gives its own key.
std::string key(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b[31] = n;
  b[0] = 7;
  return Pubkey(b).to_string();
}

// Three minter records: two whose first byte is 1, one whose first byte is 2.
void add_records(FakeLedgerNode& node) {
  node.add_account({key(1), 10, {1, 0xaa, 0xbb}, kProgram, false, 5});
  node.add_account({key(2), 20, {2, 0xcc}, kProgram, false, 6});
  node.add_account({key(3), 30, {1}, kProgram, true, 7});
  // Its data starts with 1 as well, so only the owner keeps it out of minter_query(1).
  node.add_account({key(4), 40, {1, 1}, key(9), false, 8});  // another program's
}

// Matches accounts whose byte at offset 0 equals `kind`. The commitment is Processed while the
// clients are created with Confirmed, so the request body shows that the query's own value wins.
RpcProgramAccountsConfig minter_query(std::uint8_t kind) {
  RpcProgramAccountsConfig c;
  c.filters = std::vector<RpcFilterType>{
      {Memcmp{0, {MemcmpEncodedBytes::Bytes{{kind}}}}},
  };
  c.encoding = UiAccountEncoding::Base64;
  c.commitment = Commitment::Processed;
  return c;
}

TEST(RpcClient, SendsTheMinterQueryAndDecodesTheAccounts) {
  FakeLedgerNode node;
  add_records(node);

  auto client = RpcClient::new_with_commitment(node.url(), Commitment::Confirmed);
  auto ones = client.get_program_accounts_with_config(MINTER_PROGRAM_ID, minter_query(1));
  ASSERT_TRUE(ones) << ones.error().debug();
  // A second client starts its ids at 0 again, so the two bodies differ only in the filter byte.
  auto fresh = RpcClient::new_with_commitment(node.url(), Commitment::Confirmed);
  auto twos = fresh.get_program_accounts_with_config(MINTER_PROGRAM_ID, minter_query(2));
  ASSERT_TRUE(twos) << twos.error().debug();

  auto requests = node.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string expected =
      R"({"jsonrpc":"2.0","id":0,"method":"getProgramAccounts","params":[")" + kProgram +
      R"(",{"filters":[{"memcmp":{"offset":0,"encoding":"bytes","bytes":[1]}}],"encoding":"base64","dataSlice":null,"commitment":"processed","minContextSlot":null,"withContext":null,"sortResults":null}]})";
  EXPECT_EQ(requests[0].body, expected);
  std::string second = expected;
  // 11 is the length of `"bytes":[1]`, quotes included.
  second.replace(second.find(R"("bytes":[1])"), 11, R"("bytes":[2])");
  EXPECT_EQ(requests[1].body, second);
  EXPECT_EQ(requests[0].header("solana-client"), "tidemark/2.1.6");

  ASSERT_EQ(ones->size(), 2u);
  EXPECT_EQ((*ones)[0].first.to_string(), key(1));
  EXPECT_EQ((*ones)[0].second, (Account{10, {1, 0xaa, 0xbb}, MINTER_PROGRAM_ID, false, 5}));
  EXPECT_EQ((*ones)[1].first.to_string(), key(3));
  EXPECT_EQ((*ones)[1].second, (Account{30, {1}, MINTER_PROGRAM_ID, true, 7}));
  ASSERT_EQ(twos->size(), 1u);
  EXPECT_EQ((*twos)[0].second.data, (Bytes{2, 0xcc}));
}

TEST(RpcClient, OptionsAreWrittenWithNullsAndTheDefaultCommitment) {
  RpcProgramAccountsConfig none;
  // An unset commitment is left out, while the other unset options are written as null.
  EXPECT_EQ(
      boost::json::serialize(to_json(none)),
      R"({"filters":null,"encoding":null,"dataSlice":null,"minContextSlot":null,"withContext":null,"sortResults":null})");
  RpcProgramAccountsConfig all;
  all.filters = std::vector<RpcFilterType>{
      {RpcFilterType::DataSize{165}},
      {Memcmp{32, {MemcmpEncodedBytes::Base58{"2"}}}},
      {Memcmp{1, {MemcmpEncodedBytes::Base64{"AQ=="}}}},
      {RpcFilterType::TokenAccountState{}},
  };
  all.encoding = UiAccountEncoding::Base64Zstd;
  all.data_slice = UiDataSliceConfig{8, 128};
  all.commitment = Commitment::Finalized;
  all.min_context_slot = 42;
  all.with_context = true;
  all.sort_results = false;
  EXPECT_EQ(
      boost::json::serialize(to_json(all)),
      R"({"filters":[{"dataSize":165},{"memcmp":{"offset":32,"encoding":"base58","bytes":"2"}},{"memcmp":{"offset":1,"encoding":"base64","bytes":"AQ=="}},"tokenAccountState"],"encoding":"base64+zstd","dataSlice":{"offset":8,"length":128},"commitment":"finalized","minContextSlot":42,"withContext":true,"sortResults":false})");

  FakeLedgerNode node;
  auto client = RpcClient::new_with_commitment(node.url(), Commitment::Confirmed);
  // A query without a commitment goes out with the client's default.
  ASSERT_TRUE(client.get_program_accounts_with_config(MINTER_PROGRAM_ID, none));
  EXPECT_NE(node.requests()[0].body.find(R"("commitment":"confirmed")"), std::string::npos);
}

TEST(RpcClient, BareAndContextRepliesGiveTheSameAccounts) {
  FakeLedgerNode node;
  add_records(node);
  node.set_slot(77);
  auto client = RpcClient::new_with_commitment(node.url(), Commitment::Confirmed);
  auto query = minter_query(1);
  auto bare = client.get_program_accounts_with_config(MINTER_PROGRAM_ID, query);
  // Only the form of the reply changes: with a context the list arrives under `value`, and the
  // client hands back the same accounts.
  query.with_context = true;
  auto wrapped = client.get_program_accounts_with_config(MINTER_PROGRAM_ID, query);
  ASSERT_TRUE(bare) << bare.error().debug();
  ASSERT_TRUE(wrapped) << wrapped.error().debug();
  EXPECT_EQ(*bare, *wrapped);
  EXPECT_EQ(bare->size(), 2u);
  auto reqs = node.requests();
  EXPECT_NE(reqs[1].body.find(R"("id":1)"), std::string::npos);

  // Empty lists in both forms.
  auto nothing = minter_query(9);
  EXPECT_TRUE(client.get_program_accounts_with_config(MINTER_PROGRAM_ID, nothing)->empty());
  nothing.with_context = true;
  // The context then comes without an apiVersion, which is optional.
  node.set_api_version(std::nullopt);
  EXPECT_TRUE(client.get_program_accounts_with_config(MINTER_PROGRAM_ID, nothing)->empty());
}

TEST(RpcClient, DataInEveryEncodingDecodes) {
  FakeLedgerNode node;
  std::vector<std::uint8_t> big(1500);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 7);
  // The pattern leaves 0 in byte 0, which minter_query(1) would not match.
  big[0] = 1;
  node.add_account({key(1), 1, big, kProgram, false, 0});
  auto client = RpcClient::new_with_commitment(node.url(), Commitment::Confirmed);
  // With no encoding set, the client has to go by the form in which the reply's data arrives.
  for (auto encoding :
       {std::optional<UiAccountEncoding>(), std::optional(UiAccountEncoding::Base58),
        std::optional(UiAccountEncoding::Base64), std::optional(UiAccountEncoding::Base64Zstd)}) {
    auto query = minter_query(1);
    query.encoding = encoding;
    auto r = client.get_program_accounts_with_config(MINTER_PROGRAM_ID, query);
    ASSERT_TRUE(r) << r.error().debug();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].second.data, big);
  }
}

// Each case adds one fault on top of the good records. The two bad accounts belong to the program
// and start with 1, so minter_query(1) meets them, and one is enough to lose the good accounts
// too. `text` or `kind_debug` is null where it is not compared.
TEST(RpcClient, FaultsOfTheReplyFailTheWholeQuery) {
  struct Case {
    const char* name;
    std::function<void(FakeLedgerNode&)> setup;
    bool with_context;
    const char* text;
    const char* kind_debug;
  } cases[] = {
      {"bad pubkey",
       [](FakeLedgerNode& n) {
         n.add_account({"not-a-key", 1, {1}, kProgram, false, 0});
       },
       false, "parse error: expected Pubkey", R"(RpcError(ParseError("Pubkey")))"},
      {"parsed data",
       [](FakeLedgerNode& n) {
         // Parsed data reads without error but has no bytes to decode, so the failure comes only
         // when the account is built from it.
         n.add_account({key(5),
                        1,
                        {1},
                        kProgram,
                        false,
                        0,
                        R"({"program":"minter","parsed":{"kind":1},"space":1})"});
       },
       false, "parse error: expected Account from rpc",
       R"(RpcError(ParseError("Account from rpc")))"},
      {"bad apiVersion", [](FakeLedgerNode& n) { n.set_api_version("v2.1.6"); }, true,
       "data did not match any variant of untagged enum OptionalContext",
       R"(JsonCodec(Error("data did not match any variant of untagged enum OptionalContext")))"},
      {"bad reply",
       [](FakeLedgerNode& n) { n.push_reply(HttpReply::json(R"({"result":{"value":[]}})")); },
       false, "data did not match any variant of untagged enum OptionalContext", nullptr},
      {"status 404", [](FakeLedgerNode& n) { n.push_reply(HttpReply{.status = 404}); }, false,
       nullptr, R"(Http(HttpError { kind: Status(404), url: "<url>" }))"},
      {"status 500", [](FakeLedgerNode& n) { n.push_reply(HttpReply{.status = 500}); }, false,
       nullptr, R"(Http(HttpError { kind: Status(500), url: "<url>" }))"},
      {"status 503", [](FakeLedgerNode& n) { n.push_reply(HttpReply{.status = 503}); }, false,
       nullptr, R"(Http(HttpError { kind: Status(503), url: "<url>" }))"},
      {"error reply",
       [](FakeLedgerNode& n) {
         // The code and `data` together become NodeUnhealthy with 42 slots behind, while the
         // error's text shows just the code and the message.
         n.push_reply(HttpReply::json(
             R"({"jsonrpc":"2.0","error":{"code":-32005,"message":"Node is unhealthy","data":{"numSlotsBehind":42}},"id":0})"));
       },
       false, "RPC response error -32005: Node is unhealthy; ",
       R"(RpcError(RpcResponseError { code: -32005, message: "Node is unhealthy", data: NodeUnhealthy { num_slots_behind: Some(42) } }))"},
      {"not json", [](FakeLedgerNode& n) { n.push_reply(HttpReply::text("<html>")); }, false,
       "error decoding response body", nullptr},
  };
  for (const auto& c : cases) {
    FakeLedgerNode node;
    add_records(node);
    c.setup(node);
    auto client = RpcClient::new_with_commitment(node.url(), Commitment::Confirmed);
    auto query = minter_query(1);
    if (c.with_context) query.with_context = true;
    auto r = client.get_program_accounts_with_config(MINTER_PROGRAM_ID, query);
    ASSERT_FALSE(r) << c.name;
    // Set in errors that come through the client; the sender's own errors leave it empty.
    EXPECT_EQ(r.error().request, RpcRequest::GetProgramAccounts) << c.name;
    if (c.text) {
      EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    }
    if (c.kind_debug) {
      std::string want = c.kind_debug;
      // The node's address differs from run to run and cannot stand in the table, so the
      // 5-character `<url>` is swapped for it here.
      if (auto at = want.find("<url>"); at != std::string::npos) want.replace(at, 5, node.url());
      EXPECT_EQ(r.error().kind.debug(), want) << c.name;
    }
    // None of these faults is retried.
    EXPECT_EQ(node.requests().size(), 1u) << c.name;

    // The client stays usable.
    node.set_api_version("2.1.6");
    // Kind 2 avoids the bad accounts, which start with 1 and stay in the node. A queued reply has
    // been used up by the first query.
    auto again = client.get_program_accounts_with_config(MINTER_PROGRAM_ID, minter_query(2));
    EXPECT_TRUE(again) << c.name << ": " << again.error().debug();
  }
}

TEST(RpcClient, SixRateLimitedRepliesFailTheQuery) {
  FakeLedgerNode node;
  add_records(node);
  // Six replies use up the first attempt and all five retries, so none is left over for the later
  // query.
  for (int i = 0; i < 6; ++i)
    node.push_reply(HttpReply{.status = 429, .headers = {{"retry-after", "1"}}});
  std::vector<std::chrono::milliseconds> pauses;
  // The client calls the factory with an executor for the sender to run on. The recording sleep
  // returns at once; `pauses` is declared before the client because that function refers to it.
  RpcClient client(
      [&](asio::any_io_executor ex) {
        return std::make_unique<HttpSender>(
            ex, node.url(), RpcClient::kTimeout,
            [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
              pauses.push_back(d);
              co_return;
            });
      },
      Commitment::Confirmed);
  auto r = client.get_program_accounts_with_config(MINTER_PROGRAM_ID, minter_query(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().request, RpcRequest::GetProgramAccounts);
  EXPECT_EQ(r.error().to_string(),
            "HTTP status client error (429 Too Many Requests) for url (" + node.url() + ")");
  // Five pauses for six replies, as nothing follows the last one; 5 x 1 s gives the rate-limited
  // time below.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(5, 1s));
  EXPECT_EQ(node.requests().size(), 6u);
  auto stats = client.get_inner_client().sender().get_transport_stats();
  EXPECT_EQ(stats.request_count, 1u);
  EXPECT_EQ(stats.rate_limited_time, 5s);
  // The node serves again: the next query of the same client carries id 1.
  ASSERT_TRUE(client.get_program_accounts_with_config(MINTER_PROGRAM_ID, minter_query(1)));
  EXPECT_NE(node.requests().back().body.find(R"("id":1)"), std::string::npos);
}

// The client blocks one of the two workers, and the node holds back its reply until the other
// worker has run the posted task. A call that stalled the whole runtime would keep that task from
// running in the meantime.
TEST(RpcClient, BlocksATaskOfTheMultiThreadedRuntimeWithoutStallingTheOthers) {
  FakeLedgerNode node;
  add_records(node);
  std::atomic<bool> other_task_ran{false};
  // The node answers only once another task of the runtime has run meanwhile.
  node.server().set_handler([&](const auto&) {
    // Waits at most 500 x 10 ms = 5 s, so that a stalled runtime cannot hang the test.
    for (int i = 0; i < 500 && !other_task_ran; ++i) std::this_thread::sleep_for(10ms);
    return HttpReply::json(R"({"result":[]})");
  });

  asio::io_context runtime(2);
  // Keeps the workers inside run() until the first task is spawned.
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { runtime.run(); });

  auto task = [&]() -> asio::awaitable<ClientResult<KeyedAccounts>> {
    auto client = RpcClient::new_with_commitment(node.url(), Commitment::Confirmed);
    // Posted before the blocking call, because this coroutine does not give up its worker until
    // that call returns.
    asio::post(runtime, [&] { other_task_ran = true; });
    co_return client.get_program_accounts_with_config(MINTER_PROGRAM_ID, minter_query(1));
  };
  auto result = asio::co_spawn(runtime, task(), asio::use_future).get();
  // The workers are joined before the first ASSERT, which may return early; a std::thread
  // destroyed while joinable ends the process.
  work.reset();
  runtime.stop();
  for (auto& w : workers) w.join();
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_TRUE(other_task_ran);
}

// The nested coroutine runs on the outer client's runtime, and blocking there is refused even
// though the call goes to a different client, `inner`.
TEST(RpcClient, RefusesABlockingCallFromInsideItsOwnRuntime) {
  FakeLedgerNode node;
  auto outer = RpcClient::new_with_commitment(node.url(), Commitment::Confirmed);
  auto inner = RpcClient::new_with_commitment(node.url(), Commitment::Confirmed);
  auto nested = [&]() -> asio::awaitable<bool> {
    (void)inner.get_program_accounts_with_config(MINTER_PROGRAM_ID, {});
    co_return true;
  };
  try {
    // The exception leaves the coroutine and comes out of invoke() on this thread.
    outer.invoke(nested());
    FAIL() << "nested blocking call was not refused";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "can call blocking only when running on the multi-threaded runtime");
  }
  // The refusal comes before anything is sent.
  EXPECT_TRUE(node.requests().empty());
  // Both stay usable from a plain thread.
  EXPECT_TRUE(outer.get_program_accounts_with_config(MINTER_PROGRAM_ID, {}));
  EXPECT_TRUE(inner.get_program_accounts_with_config(MINTER_PROGRAM_ID, {}));
}

}  // namespace
}  // namespace quorvia::rpc
