// The Solana feed against a fake Geyser server: what it asks for, how each way of a stream ending
// is handled, the settings that stop it, and what each block leads to.

#include "tidemark/chains/solana/solana_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <functional>

#include "support/eventually.hpp"
#include "support/fake_geyser.hpp"
#include "support/geyser_blocks.hpp"
#include "support/log_capture.hpp"
#include "support/minter_records.hpp"
#include "support/ports.hpp"
#include "support/redis_admin.hpp"
#include "support/redis_process.hpp"
#include "support/silent_peer.hpp"
#include "tidemark/chains/solana/extraction.hpp"
#include "tidemark/chains/solana/reader_fixture.hpp"

namespace tidemark::chains::solana {
namespace {

using namespace testing;
using test::FakeGeyser;
using Step = FakeGeyser::Step;
using L = log::Level;

const quorvia::Pubkey kDeposit = test::key_filled(0xd1);
const quorvia::Pubkey kOwner = test::key_filled(0x01);
const quorvia::Pubkey kPayer = test::key_filled(0x77);
const std::string kMint = test::kUsdcMint;

using test::eventually;

SolanaSetup setup_for(const FakeGeyser& server) {
  SolanaSetup s;
  s.endpoint = server.endpoint();
  s.redis_url = test::fresh_redis_db_url();
  return s;
}

geyser::SubscribeUpdate pong(int id) {
  geyser::SubscribeUpdate u;
  u.mutable_pong()->set_id(id);
  return u;
}

geyser::SubscribeUpdate server_ping() {
  geyser::SubscribeUpdate u;
  u.mutable_ping();
  return u;
}

// A block paying the deposit address; `sig` makes its transaction's signature.
geyser::SubscribeUpdate deposit_block(std::uint64_t slot, std::uint8_t sig) {
  return test::block_update(slot, {test::sol_transfer(sig, kPayer, kDeposit, 2'000'000)});
}

void own_deposit(SolanaHarness& h) {
  h.cache().svm_deposit_owners->insert_or_assign(kDeposit, kOwner);
  h.cache().whitelisted_deposit_mints->insert_or_assign(
      std::string(kWrappedSol), test::whitelisted_mint(std::string(kWrappedSol), 0));
}

std::vector<std::string> infos_at_block(const test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& m : logs.messages(kReaderTarget, L::Info))
    if (m.starts_with("SOLANA: At block: ")) out.push_back(m);
  return out;
}

TEST(SolanaFeed, SubscribesWithTheFixedRequestAndAnswersOnlyPongs) {
  FakeGeyser server;
  server.script({Step::update(server_ping()), Step::update(pong(7))});
  auto s = setup_for(server);
  s.timings.silence_timeout = 60s;  // the first stream stays the only one, however slow the run
  SolanaHarness h(s);
  h.start_listen();
  ASSERT_TRUE(server.wait_for_requests(2));
  std::this_thread::sleep_for(200ms);  // room for a wrong answer to the server's ping
  h.stop();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.stream, 0u) << "both requests on the first stream";
    EXPECT_EQ(r.token, "secret-token");
  }

  const auto& sub = requests[0].request;
  ASSERT_EQ(sub.blocks_size(), 1);
  ASSERT_TRUE(sub.blocks().contains("client"));
  const auto& filter = sub.blocks().at("client");
  EXPECT_EQ(filter.account_include_size(), 0);
  ASSERT_TRUE(filter.has_include_transactions());
  EXPECT_TRUE(filter.include_transactions());
  ASSERT_TRUE(filter.has_include_accounts()) << "false is sent explicitly";
  EXPECT_FALSE(filter.include_accounts());
  ASSERT_TRUE(filter.has_include_entries()) << "false is sent explicitly";
  EXPECT_FALSE(filter.include_entries());
  ASSERT_TRUE(sub.has_commitment());
  EXPECT_EQ(sub.commitment(), geyser::CONFIRMED);
  EXPECT_EQ(sub.accounts_size() + sub.slots_size() + sub.transactions_size() +
                sub.transactions_status_size() + sub.blocks_meta_size() + sub.entry_size() +
                sub.accounts_data_slice_size(),
            0);
  EXPECT_FALSE(sub.has_ping());
  EXPECT_FALSE(sub.has_from_slot());

  // The answer to the pong: only the ping with its id, nothing else on the wire.
  geyser::SubscribeRequest ping;
  ping.mutable_ping()->set_id(7);
  EXPECT_EQ(requests[1].bytes, ping.SerializeAsString());
  EXPECT_FALSE(requests[1].request.has_commitment());
}

TEST(SolanaFeed, SettingsNoRetryMendsStopTheReaderBeforeConnecting) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::string endpoint;  // empty: the fake server's
    std::optional<std::string> thrown;
    std::optional<std::string> error;
  } cases[] = {
      {"no token", std::nullopt, "", "Yellowstone token not found", std::nullopt},
      {"line feed in the token", "abc\ndef", "", std::nullopt, "failed to parse metadata value"},
      {"NUL in the token", std::string("abc\0def", 7), "", std::nullopt,
       "failed to parse metadata value"},
      {"DEL in the token", "abc\x7f", "", std::nullopt, "failed to parse metadata value"},
      // gRPC would abort the process on these two.
      {"tab in the token", "abc\tdef", "", std::nullopt, "failed to parse metadata value"},
      {"byte past ASCII in the token", "abc\xc3\xa9", "", std::nullopt,
       "failed to parse metadata value"},
      {"endpoint not a URL", "tok", "127.0.0.1 port 10000", std::nullopt,
       "invalid endpoint address: 127.0.0.1 port 10000"},
      {"endpoint without a host", "tok", "https://", std::nullopt,
       "invalid endpoint address: https://"},
      {"endpoint of another scheme", "tok", "ftp://127.0.0.1:1", std::nullopt,
       "invalid endpoint address: ftp://127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    FakeGeyser server;
    auto s = setup_for(server);
    s.token = c.token;
    if (!c.endpoint.empty()) s.endpoint = c.endpoint;
    SolanaHarness h(s);
    h.start_listen();
    ASSERT_TRUE(eventually([&] { return h.ended(); })) << c.name;
    std::this_thread::sleep_for(100ms);
    h.stop();
    if (c.thrown) {
      EXPECT_EQ(h.thrown(), c.thrown) << c.name;
    } else {
      ASSERT_TRUE(h.result()) << c.name;
      ASSERT_FALSE(*h.result()) << c.name;
      EXPECT_EQ(h.result()->error().describe(), *c.error) << c.name;
    }
    EXPECT_EQ(server.streams(), 0u) << c.name;
    EXPECT_TRUE(logs.lines(kReaderTarget).empty()) << c.name;
  }
}

TEST(SolanaFeed, AFailedConnectionIsRetriedAfterEveryPauseAndSaysWhy) {
  struct Case {
    const char* name;
    bool untrusted_server;  // false: nothing listens on the port
    std::string reason;     // in gRPC's own words
  } cases[] = {
      {"refused port", false, "Connection refused"},
      {"untrusted certificate", true, "certificate verify failed"},
  };
  std::vector<std::string> first_errors;
  for (const auto& c : cases) {
    test::LogCapture logs;
    std::optional<FakeGeyser> server;
    const test::HeldPort held;  // bound, never listening: every connection is refused
    SolanaSetup s;
    if (c.untrusted_server) {
      server.emplace(FakeGeyser::Options{.untrusted_certificate = true});
      s.endpoint = server->endpoint();
    } else {
      s.endpoint = "https://127.0.0.1:" + std::to_string(held.port());
    }
    s.redis_url = test::fresh_redis_db_url();
    SolanaHarness h(s);
    h.start_listen();
    ASSERT_TRUE(logs.wait_for(6, kReaderTarget)) << c.name;
    h.stop();
    const auto prefix =
        "Failed to get yellowstone connection, due to: transport error: connecting to 127.0.0.1:" +
        s.endpoint.substr(s.endpoint.rfind(':') + 1) +
        ": channel TRANSIENT_FAILURE: status: Unavailable, message: ";
    auto lines = logs.lines(kReaderTarget);
    lines.resize(6);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i % 2 == 0) {
        EXPECT_EQ(lines[i].level, L::Error) << c.name;
        EXPECT_TRUE(lines[i].message.starts_with(prefix)) << lines[i].message;
        EXPECT_NE(lines[i].message.find(c.reason), std::string::npos)
            << c.name << ": " << lines[i].message;
      } else {
        EXPECT_EQ(lines[i].level, L::Info) << c.name;
        EXPECT_EQ(lines[i].message, "Recovering from previous connection") << c.name;
      }
    }
    if (server) {
      EXPECT_EQ(server->streams(), 0u) << c.name;
    }
    first_errors.push_back(lines[0].message);
  }
  EXPECT_EQ(first_errors[0].find(cases[1].reason), std::string::npos) << first_errors[0];
  EXPECT_EQ(first_errors[1].find(cases[0].reason), std::string::npos) << first_errors[1];
}

// A connection that closes as soon as it is up may go back to IDLE before the reader ever sees it
// READY. Each attempt still ends, in one of the feed's own lines. The silence limit covers only
// the stream: a subscription that gRPC keeps retrying on the closing connections (it may, on a
// busy machine) ends there, silently, while a connection attempt must end by itself.
TEST(SolanaFeed, AServerThatSendsGoawayAtOnceGetsALineForEveryAttempt) {
  test::LogCapture logs;
  FakeGeyser server({.goaway_at_once = true});
  auto s = setup_for(server);
  s.timings.silence_timeout = 2s;
  SolanaHarness h(s);
  h.start_listen();
  ASSERT_TRUE(logs.wait_for(8, kReaderTarget, 60s));
  h.stop();
  for (const auto& m : logs.messages(kReaderTarget))
    EXPECT_TRUE(m.starts_with("Failed to get yellowstone connection, due to: ") ||
                m.starts_with("Failed to get yellowstone subscription, due to: ") ||
                m.starts_with("YellowStone message error, due to: ") ||
                m == "Recovering from previous connection")
        << m;
}

// Each way a stream stops, played on the first stream; the second one stays open and silent.
TEST(SolanaFeed, EachWayAStreamStopsLeadsToANewConnection) {
  using Lines = std::vector<std::pair<L, std::string>>;
  const std::string recovering = "Recovering from previous connection";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::chrono::milliseconds silence;
    std::chrono::milliseconds pause;
    Lines lines;  // of the reader, until the second stream opened
    bool headers_with_first_message = false;
  } cases[] = {
      {"silence", {}, 200ms, 20s, {}},
      {"silence before the response headers", {}, 200ms, 20s, {}, true},
      {"end of stream", {Step::close()}, 20s, 20s,
       {{L::Warn, "No message received from yellowstone stream, reconnecting to yellowstone"}}},
      {"error status", {Step::error(14, "going away")}, 20s, 20s, {}},
      {"bytes that do not parse", {Step::raw("\xff\xff\xff")}, 20s, 20s,
       {{L::Error, "YellowStone message error, due to: status: Internal, message: \"failed to "
                   "decode Protobuf message\""}}},
      {"rejected subscription", {Step::error(16, "bad token")}, 20s, 50ms,
       {{L::Error, "Failed to get yellowstone subscription, due to: status: Unauthenticated, "
                   "message: \"bad token\""},
        {L::Info, recovering}}},
  };
  // A status after the headers: one stream item.
  cases[3].steps.insert(cases[3].steps.begin(), Step::update(server_ping()));
  cases[3].lines = {{L::Error, "YellowStone message error, due to: status: Unavailable, message: "
                               "\"going away\""}};
  for (auto& c : cases) {
    test::LogCapture logs;
    FakeGeyser server(
        {.scripts = {c.steps}, .headers_with_first_message = c.headers_with_first_message});
    auto s = setup_for(server);
    s.timings.silence_timeout = c.silence;
    s.timings.error_pause = c.pause;
    SolanaHarness h(s);
    h.start_listen();
    ASSERT_TRUE(server.wait_for_streams(2)) << c.name;
    // Settled once a later stream has its subscription: on a slow run a stream whose silence
    // limit is short may end before the server has read its request.
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : server.requests())
        if (r.stream >= 1) return true;
      return false;
    })) << c.name;
    h.stop();
    Lines got;
    for (const auto& l : logs.lines(kReaderTarget)) got.emplace_back(l.level, l.message);
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

// gRPC takes 4 MiB by default; the feed takes blocks up to 64 MiB.
TEST(SolanaFeed, ABlockPastGrpcsDefaultLimitIsHandled) {
  test::LogCapture logs;
  auto payment = test::sol_transfer(1, kPayer, kDeposit, 2'000'000);
  payment.log_messages.assign(8, std::string(1u << 20, 'x'));
  const auto big = test::block_update(9, {payment});
  ASSERT_GT(big.ByteSizeLong(), 8u << 20);
  FakeGeyser server({.scripts = {{Step::update(big)}}});
  auto s = setup_for(server);
  s.timings.silence_timeout = 60s;
  SolanaHarness h(s);
  own_deposit(h);
  h.start_listen();
  std::vector<std::vector<models::CrossChainDeposit>> batches;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& b : h.deposits()) batches.push_back(std::move(b));
        return !batches.empty();
      },
      60s));
  h.stop();
  EXPECT_EQ(infos_at_block(logs), std::vector<std::string>{"SOLANA: At block: 9"});
  EXPECT_TRUE(h.api().blocks().contains(api::block_key(900, 9)));
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(server.streams(), 1u);
}

// The silence time-out counts from the latest item: blocks a twentieth of it apart, for longer
// than it, keep the one stream open. Only the fake's send times decide when that is long enough.
TEST(SolanaFeed, EveryItemStartsTheSilenceTimeOutAgain) {
  test::LogCapture logs;
  FakeGeyser server;
  auto s = setup_for(server);
  s.timings.silence_timeout = 4s;
  SolanaHarness h(s);
  h.start_listen();
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto span = [&] { return server.send_times().back() - server.send_times().front(); };
  std::size_t sent = 0;
  do {
    if (sent > 0) std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(server.play(Step::update(test::block_update(++sent, {}))));
    ASSERT_TRUE(eventually([&] { return infos_at_block(logs).size() == sent; })) << sent;
  } while (span() < s.timings.silence_timeout + 1s);
  h.stop();
  EXPECT_EQ(server.streams(), 1u);
  EXPECT_TRUE(logs.messages(kReaderTarget, L::Warn).empty());
  EXPECT_TRUE(logs.messages(kReaderTarget, L::Error).empty());
}

// grpc++'s synchronous servers, among others, send their response headers only with their first
// message, and a Geyser server has nothing to send before it has the request.
TEST(SolanaFeed, TheRequestGoesOutBeforeHeadersThatComeWithTheFirstUpdate) {
  test::LogCapture logs;
  FakeGeyser server({.headers_with_first_message = true});
  auto s = setup_for(server);
  s.timings.silence_timeout = 60s;
  SolanaHarness h(s);
  h.start_listen();
  ASSERT_TRUE(server.wait_for_requests(1)) << "the request reached a server that sent nothing";
  ASSERT_TRUE(server.play(Step::update(test::block_update(8, {}))));
  ASSERT_TRUE(eventually([&] { return !infos_at_block(logs).empty(); }));
  h.stop();
  EXPECT_EQ(server.streams(), 1u);
  EXPECT_EQ(logs.messages(kReaderTarget), std::vector<std::string>{"SOLANA: At block: 8"});
}

// A long silence time-out: the 70 MiB message has all the time it needs to arrive, and gRPC's
// refusal of it is what ends the stream.
TEST(SolanaFeed, AMessagePastTheLimitIsAStreamError) {
  test::LogCapture logs;
  FakeGeyser server;
  server.script({Step::raw(std::string(70u << 20, '\0'))});
  auto s = setup_for(server);
  s.timings.silence_timeout = 60s;
  s.timings.error_pause = 20s;
  SolanaHarness h(s);
  h.start_listen();
  ASSERT_TRUE(server.wait_for_streams(2, 60s));
  h.stop();
  EXPECT_EQ(logs.messages(kReaderTarget, L::Error),
            std::vector<std::string>{"YellowStone message error, due to: status: ResourceExhausted, "
                                     "message: \"Received message larger than max (73400320 vs. "
                                     "67108864)\""});
}

TEST(SolanaFeed, AnUpdateWithoutContentMarksOnlyTheNextAttemptAsRecovering) {
  test::LogCapture logs;
  FakeGeyser server;
  server.script({Step::update(geyser::SubscribeUpdate{}), Step::update(deposit_block(5, 1))});
  auto s = setup_for(server);
  s.timings.silence_timeout = 20s;
  SolanaHarness h(s);
  h.start_listen();
  ASSERT_TRUE(eventually([&] { return infos_at_block(logs).size() == 1; }));
  EXPECT_EQ(server.streams(), 1u) << "the stream stays open";
  EXPECT_TRUE(logs.messages(kReaderTarget, L::Info) ==
              std::vector<std::string>{"SOLANA: At block: 5"});
  ASSERT_TRUE(server.play(Step::close()));
  ASSERT_TRUE(server.wait_for_streams(2));
  // The recovering line comes before the new attempt connects.
  ASSERT_TRUE(eventually([&] { return logs.messages(kReaderTarget).size() >= 3; }));
  h.stop();
  auto lines = logs.messages(kReaderTarget);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "No message received from yellowstone stream, reconnecting to yellowstone");
  EXPECT_EQ(lines[2], "Recovering from previous connection");
}

TEST(SolanaFeed, BlocksAreHandledInArrivalOrderAndARepeatedSlotTwice) {
  test::LogCapture logs;
  FakeGeyser server;
  server.script({Step::update(deposit_block(100, 1)), Step::update(deposit_block(102, 2)),
                 Step::update(deposit_block(101, 3)), Step::update(deposit_block(101, 3))});
  auto s = setup_for(server);
  s.timings.silence_timeout = 20s;
  SolanaHarness h(s);
  own_deposit(h);
  h.start_listen();
  ASSERT_TRUE(eventually([&] { return infos_at_block(logs).size() == 4; }));
  std::vector<std::vector<models::CrossChainDeposit>> batches;
  ASSERT_TRUE(eventually([&] {
    for (auto& b : h.deposits()) batches.push_back(std::move(b));
    return batches.size() >= 4;
  }));
  h.stop();

  EXPECT_EQ(infos_at_block(logs),
            (std::vector<std::string>{"SOLANA: At block: 100", "SOLANA: At block: 102",
                                      "SOLANA: At block: 101", "SOLANA: At block: 101"}));
  EXPECT_EQ(batches.size(), 4u) << "one block task per block, the repeated one included";
  for (std::uint64_t slot : {100, 101, 102})
    EXPECT_TRUE(h.api().blocks().contains(api::block_key(900, slot))) << slot;
  EXPECT_EQ(h.api().blocks().set().size(), 3u);
}

TEST(SolanaFeed, ChainTipIsWrittenAtMostOncePerIntervalAndRetriedAfterAFailure) {
  // Blocks 10, 30 and, 60 s later, 20 and 40. The stored height only rises, so the final height
  // tells which writes happened: 20 when 30 was skipped, 40 when 30 was written, as 20 would then
  // store nothing new and takes no turn from 40.
  struct Case {
    const char* name;
    bool enabled;
    bool table_at_start;  // false: the write of block 10 fails
    std::int64_t final_tip;
  } cases[] = {
      {"writes off", false, true, 0},
      {"writes on: the first block at once, then once per interval", true, true, 20},
      {"a failed write is retried with the next block", true, false, 40},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    FakeGeyser server;
    auto s = setup_for(server);
    s.checkpoint_writes_enabled = c.enabled;
    s.tips_table = c.table_at_start;
    s.timings.silence_timeout = 20s;
    SolanaHarness h(s);
    own_deposit(h);
    h.start_listen();
    ASSERT_TRUE(server.wait_for_requests(1)) << c.name;
    std::size_t seen = 0;
    std::size_t sent = 0;
    for (std::uint64_t slot : {10, 30, 20}) {
      if (slot == 30 && !c.table_at_start) {
        // The INFO line comes before the write: the table appears only once that write failed.
        if (c.enabled) {
          ASSERT_TRUE(eventually([&] { return logs.lines("", L::Warn).size() == 1; }));
        }
        h.create_tips_table();
      }
      if (slot == 20) h.clock.advance(60s);
      ASSERT_TRUE(server.play(Step::update(deposit_block(slot, static_cast<std::uint8_t>(slot)))));
      // The next block is read only after this one's chain-tip write has finished, and the
      // stored slot stays below a block whose owners are still being loaded.
      ASSERT_TRUE(eventually([&] { return infos_at_block(logs).size() == seen + 1; }));
      ASSERT_TRUE(eventually([&] { return (sent += h.deposits().size()) == seen + 1; }));
      ++seen;
    }
    ASSERT_TRUE(server.play(Step::update(deposit_block(40, 1))));
    ASSERT_TRUE(eventually([&] { return infos_at_block(logs).size() == 4; }));
    h.stop();
    EXPECT_EQ(h.tip(), c.final_tip) << c.name;
    EXPECT_EQ(logs.lines("", L::Warn).size(), c.table_at_start ? 0u : 1u) << c.name;
  }
}

TEST(SolanaFeed, ABlockWhoseEntriesAllFailIsStillRecordedAndTheFeedGoesOn) {
  test::LogCapture logs;
  FakeGeyser server;
  auto broken = deposit_block(30, 1);
  broken.mutable_block()->mutable_transactions(0)->clear_meta();
  server.script({Step::update(broken), Step::update(deposit_block(31, 2))});
  auto s = setup_for(server);
  s.checkpoint_writes_enabled = true;
  s.timings.silence_timeout = 20s;
  SolanaHarness h(s);
  own_deposit(h);
  h.start_listen();
  std::vector<std::vector<models::CrossChainDeposit>> batches;
  ASSERT_TRUE(eventually([&] {
    for (auto& b : h.deposits()) batches.push_back(std::move(b));
    return !batches.empty();
  }));
  h.stop();
  EXPECT_EQ(infos_at_block(logs),
            (std::vector<std::string>{"SOLANA: At block: 30", "SOLANA: At block: 31"}));
  EXPECT_TRUE(h.api().blocks().contains(api::block_key(900, 30)));
  EXPECT_EQ(h.tip(), 30) << "the failed block wrote the tip; the next was inside the interval";
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 1u);
}

// Owed misses: the deposits of one block, by their amounts and deposit addresses, and every
// deposit sent so far.
struct Delivered {
  std::vector<std::vector<models::CrossChainDeposit>> batches;
  void take(SolanaHarness& h) {
    for (auto& b : h.deposits()) batches.push_back(std::move(b));
  }
  std::vector<std::string> sorted() const {
    std::vector<std::string> out;
    for (const auto& b : batches) {
      std::string line;
      for (const auto& d : b) line += d.amount.str() + "@" + d.deposit_address + " ";
      out.push_back(line);
    }
    std::ranges::sort(out);
    return out;
  }
};

std::string pays(std::initializer_list<std::pair<std::uint64_t, quorvia::Pubkey>> deposits) {
  std::string line;
  for (const auto& [amount, to] : deposits)
    line += std::to_string(amount) + "@" + to.to_string() + " ";
  return line;
}

const quorvia::Pubkey kFresh = test::key_filled(0xe1);
const quorvia::Pubkey kFresh2 = test::key_filled(0xe2);
const quorvia::Pubkey kFreshOwner = test::key_filled(0x0e);

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Redis goes quiet during one block's owner load. The blocks that follow do not ask it (the pool
// opens no other connection) and send their cached owner's deposit at once. Once that load fails,
// the owed task loads the owners of every owed miss in one MGET, and their deposits go once each,
// both of a (transaction, address) pair included, in the live form.
TEST(SolanaFeed, OneOwnerLoadAtATimeAndOneMgetForEveryOwedMiss) {
  test::LogCapture logs;
  test::RedisProcess redis;
  test::RedisAdmin admin(redis.url());
  for (const auto& k : {kFresh, kFresh2})
    admin.run({"SET", "deposit_address_owner:svm:" + k.to_string(), kFreshOwner.to_string()});
  test::FreezingProxy proxy(port_of(redis.url()));
  FakeGeyser server;
  auto s = setup_for(server);
  s.redis_url = "redis://127.0.0.1:" + std::to_string(proxy.port());
  s.timings.silence_timeout = 20s;
  s.timings.owed.first_pause = 20ms;  // the retry after the quiet load must come
  SolanaHarness h(s);
  own_deposit(h);
  h.cache().whitelisted_deposit_mints->insert_or_assign(kMint, test::whitelisted_mint(kMint, 0));
  h.start_listen();
  ASSERT_TRUE(server.wait_for_requests(1));
  Delivered got;
  auto delivered = [&](std::size_t n) {
    return eventually([&] {
      got.take(h);
      return got.batches.size() >= n;
    });
  };

  // A load that Redis answers leaves its connection idle in the pool; then it goes quiet.
  ASSERT_TRUE(server.play(Step::update(deposit_block(10, 10))));
  ASSERT_TRUE(delivered(1));
  ASSERT_EQ(proxy.links(), 1u);
  proxy.freeze_open_links();

  auto block = [](std::uint64_t slot, std::uint8_t sig, std::vector<test::SolanaTxPlan> misses) {
    std::vector<test::SolanaTxPlan> txs = {test::sol_transfer(sig, kPayer, kDeposit, 2'000'000)};
    for (auto& m : misses) txs.push_back(std::move(m));
    return Step::update(test::block_update(slot, txs));
  };
  ASSERT_TRUE(server.play(block(11, 11, test::two_deposits_per_pair(21, kFresh, kFresh2, kMint))));
  ASSERT_TRUE(server.play(block(12, 12, {test::sol_transfer(23, kPayer, kFresh, 4'000'000)})));
  ASSERT_TRUE(server.play(block(13, 13, {test::token_transfer(24, kMint, kFresh2, 0, 700)})));
  // One of them holds the load; the two others do not wait for it.
  ASSERT_TRUE(delivered(3));
  EXPECT_EQ(proxy.links(), 1u) << "a block asked Redis while a load was under way";

  proxy.drop_frozen_links();
  const std::string cached = pays({{2'000'000, kDeposit}});
  auto want = std::vector<std::string>{cached,
                                       cached,
                                       cached,
                                       cached,
                                       pays({{2000, kFresh}, {5000, kFresh}}),
                                       pays({{300, kFresh2}, {400, kFresh2}}),
                                       pays({{4'000'000, kFresh}}),
                                       pays({{700, kFresh2}})};
  std::ranges::sort(want);
  ASSERT_TRUE(delivered(want.size()));
  h.stop();
  got.take(h);
  EXPECT_EQ(got.sorted(), want);
  for (const auto& b : got.batches) {
    if (b[0].deposit_address != kDeposit.to_string()) {
      EXPECT_EQ(b[0].quorvia_account, kFreshOwner.to_string());
    }
  }
  EXPECT_EQ(redis.calls("mget"), 2) << "block 10's, and one for every owed miss";
  EXPECT_EQ(proxy.links(), 2u);
  std::size_t detections = 0;
  for (const auto& m : logs.messages(kReaderTarget, L::Info))
    detections += m.starts_with("Detected quorvia deposit at this tx_hash: https://solscan.io/tx/");
  EXPECT_EQ(detections, want.size());
  for (std::uint8_t sig : {21, 22, 23, 24})
    EXPECT_TRUE(h.api().txns().contains(api::TxKey{
        900, *api::parse_solana_sig(::tidemark::solana::base58_text(test::signature_of(sig)))}))
        << int(sig);
  EXPECT_TRUE(logs.messages(kReaderTarget, L::Error).empty());
}

// Redis is down while blocks owe misses: the stored slot does not pass the first slot that owes,
// and the first owner refresh that Redis answers sends the misses' deposits at once, however long
// the pause before the next load.
TEST(SolanaFeed, TheTipStaysAtTheFirstOwingSlotAndAnOwnerRefreshSettlesAtOnce) {
  test::LogCapture logs;
  test::RedisProcess redis(test::RedisProcess::Data::KeptAcrossRestarts);
  test::RedisAdmin(redis.url()).add_owner("svm", kDeposit.to_string(), kOwner.to_string());
  test::RedisAdmin(redis.url()).add_owner("svm", kFresh.to_string(), kFreshOwner.to_string());
  FakeGeyser server;
  auto s = setup_for(server);
  s.redis_url = redis.url();
  s.checkpoint_writes_enabled = true;
  s.timings.tip_interval = 0s;
  s.timings.silence_timeout = 20s;
  s.timings.owed.first_pause = s.timings.owed.max_pause = std::chrono::hours(1);
  SolanaHarness h(s);
  own_deposit(h);
  h.start_listen();
  ASSERT_TRUE(server.wait_for_requests(1));
  redis.stop();
  Delivered got;
  auto delivered = [&](std::size_t n) {
    return eventually([&] {
      got.take(h);
      return got.batches.size() >= n;
    });
  };
  auto block = [](std::uint64_t slot, std::vector<test::SolanaTxPlan> txs) {
    return Step::update(test::block_update(slot, txs));
  };
  const auto cached = [](std::uint8_t sig) {
    return test::sol_transfer(sig, kPayer, kDeposit, 2'000'000);
  };
  ASSERT_TRUE(
      server.play(block(20, {cached(1), test::sol_transfer(2, kPayer, kFresh, 3'000'000)})));
  ASSERT_TRUE(delivered(1));
  ASSERT_TRUE(server.play(block(21, {cached(3)})));
  ASSERT_TRUE(
      server.play(block(22, {cached(4), test::sol_transfer(5, kPayer, kFresh, 5'000'000)})));
  ASSERT_TRUE(delivered(3));
  EXPECT_EQ(h.tip(), 20) << "written as slot 20 came, before it owed";

  redis.start();
  ASSERT_TRUE(h.refresh_owners());
  ASSERT_TRUE(delivered(5));
  EXPECT_EQ(got.batches[3].size() + got.batches[4].size(), 2u);
  for (std::size_t i : {3, 4})
    EXPECT_EQ(got.batches[i][0].quorvia_account, kFreshOwner.to_string());
  ASSERT_TRUE(server.play(block(23, {cached(6)})));
  ASSERT_TRUE(delivered(6));
  h.stop();
  EXPECT_EQ(h.tip(), 23);
  got.take(h);
  EXPECT_EQ(got.batches.size(), 6u);
}

// At shutdown an ERROR names the slots whose misses are still owed.
TEST(SolanaFeed, AStopNamesTheSlotsStillOwed) {
  test::LogCapture logs;
  test::RedisProcess redis;
  redis.stop();
  FakeGeyser server;
  auto s = setup_for(server);
  s.redis_url = redis.url();
  s.timings.silence_timeout = 20s;
  SolanaHarness h(s);
  own_deposit(h);
  h.start_listen();
  ASSERT_TRUE(server.wait_for_requests(1));
  // Each block owes what it owes before it sends; slot 30 owes first.
  std::size_t batches = 0;
  for (std::uint64_t slot : {30, 31, 32}) {
    std::vector<test::SolanaTxPlan> txs = {
        test::sol_transfer(static_cast<std::uint8_t>(slot), kPayer, kDeposit, 2'000'000)};
    if (slot != 31)
      txs.push_back(
          test::sol_transfer(static_cast<std::uint8_t>(slot + 10), kPayer, kFresh, 3'000'000));
    ASSERT_TRUE(server.play(Step::update(test::block_update(slot, txs))));
    ASSERT_TRUE(eventually([&] { return (batches += h.deposits().size()) == slot - 29; }));
  }
  h.stop();
  h.reader().report_at_shutdown();
  EXPECT_EQ(logs.messages(kReaderTarget, L::Error),
            (std::vector<std::string>{
                "At shutdown the deposit address misses of slots 30, 32 were still owed: deposits "
                "to addresses whose owners could not be loaded were not sent"}));
}

TEST(SolanaReader, ProcessBlockEndsItsTask) {
  SolanaSetup s;
  s.endpoint = "https://127.0.0.1:1";
  s.redis_url = test::fresh_redis_db_url();
  SolanaHarness h(s);
  boost::asio::io_context io;
  std::string thrown;
  boost::asio::co_spawn(io, h.reader().process_block(5),
                        [&](std::exception_ptr e, Result<void>) {
                          try {
                            if (e) std::rethrow_exception(e);
                          } catch (const std::exception& ex) {
                            thrown = ex.what();
                          }
                        });
  io.run();
  EXPECT_EQ(thrown, "not implemented");
}

}  // namespace
}  // namespace tidemark::chains::solana
