/*
 * Drives the task that takes deposit messages from a channel and posts each deposit to the
 * relayer, against a fake HTTP server that records requests and scripts replies. The usual path is
 * start, queue, wait for requests or log lines, then close, which drops the sender and waits for
 * the task to end. Results come from the recorded bodies, matched by transaction hash because
 * requests overlap, and from the publisher's log lines. The tests also settle which failures are
 * retried, when a deposit is given up and when a message's delivery ticket is settled.
 */
#include "tidemark/quorvia/deposit_publisher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "infra/codec/debug_text.hpp"
#include "infra/net/http_status.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"

namespace tidemark::quorvia {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using models::CrossChainDeposit;
using models::DepositBatch;
using test::FakeHttpServer;
using test::HttpReply;
using test::HttpRequestRecord;

constexpr std::string_view kFailedLine =
    "Failed submit mint_request transaction to executor-api server: ";

// The number goes into the transaction hash alone, which makes the hash a deposit's identity in
// these tests. Two deposits with the same number cannot be told apart by it.
CrossChainDeposit deposit(int i, U256 amount = 1, std::uint32_t chain = 8453) {
  CrossChainDeposit d;
  d.amount = amount;
  d.tx_hash = "0xtx" + std::to_string(i);
  d.quorvia_account = "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU";
  d.origin_mint = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
  d.deposit_address = "0x00000000000000000000000000000000000000aa";
  d.quorvia_mint = "So11111111111111111111111111111111111111112";
  d.chain_id = chain;
  return d;
}

// Cuts from "0xtx" to the next quote, so a body with "transactionHash":"0xtx12" gives 0xtx12.
// Without such a hash the result is empty.
std::string tx_of(const std::string& body) {
  auto at = body.find("0xtx");
  return at == std::string::npos ? std::string() : body.substr(at, body.find('"', at) - at);
}

bool wait_for_errors(const test::LogCapture& logs, std::size_t n) {
  return logs.wait_for(n, kDepositPublisherTarget, 10s, log::Level::Error);
}

// Port 0 lets the system pick a free port, and the acceptor closes on return. A connect to that
// port is then refused, unless something else takes it meanwhile.
std::uint16_t closed_port() {
  asio::io_context tmp;
  asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Retries within a third of a second, so that giving up shows quickly.
constexpr RelayerTimings kFast{.request_timeout = 2s,
                               .retry_first = 20ms,
                               .retry_max = 80ms,
                               .retry_window = 300ms};

// A publisher task on a multi-threaded runtime; `close()` drops the sender and waits for the
// task to end (it must, once the channel is drained).
class DepositPublisherTest : public ::testing::Test {
 protected:
  // Builds the publisher; its task starts now or, with `later`, at launch().
  void start(std::string base_url, bool later = false, RelayerTimings timings = kFast) {
    auto [tx, rx] = make_channel<DepositBatch>();
    sender = std::move(tx);
    publisher.emplace(DepositPublisher::create(rt.executor(), std::move(rx),
                                               "http://ledger.invalid", std::move(base_url),
                                               timings));
    if (!later) launch();
  }
  // Moves the publisher into the coroutine, so this works once for each start. When launch is held
  // back, messages pile up in the channel first, which decides what the first batch holds.
  void launch() {
    done = asio::co_spawn(rt.io,
                          DepositPublisher::start_deposits_receiver_channel(std::move(*publisher)),
                          asio::use_future);
  }
  // Sends the whole list as one message with an empty ticket. The batch limit counts such
  // messages, not the deposits inside them.
  void queue(const std::vector<CrossChainDeposit>& list) { ASSERT_TRUE(sender.send({list, {}})); }
  // Call this before the test body ends: the server and the log capture are locals of the body and
  // would be gone by TearDown. get rethrows an exception from the task and leaves the future
  // invalid, so TearDown does not close twice.
  void close() {
    sender.reset();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the loop must end";
    done.get();
  }
  void TearDown() override {
    if (done.valid()) close();
  }

  // Declared first, so it is destroyed last, after the publisher that was built on its executor.
  test::Runtime rt{4};
  std::optional<DepositPublisher> publisher;
  Sender<DepositBatch> sender;
  std::future<void> done;
};

TEST_F(DepositPublisherTest, PostsTheFiveKeyBodyToTheDepositPath) {
  test::LogCapture logs;
  FakeHttpServer server([](const HttpRequestRecord&) { return HttpReply::json("{}"); });
  start(server.url(""));
  // The largest 256-bit value, 2^256 - 1, has 78 digits and must arrive whole as a decimal string.
  U256 max = ~U256(0);
  queue({deposit(0, 1), deposit(1, 0), deposit(2, max, 101)});
  ASSERT_TRUE(server.wait_for_requests(3));
  close();

  // The three posts overlap, so their arrival order is not fixed; filing them by hash pairs each
  // body with its deposit.
  std::map<std::string, HttpRequestRecord> by_tx;
  for (auto& r : server.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/quorvia-deposit-check");
    EXPECT_EQ(r.header("content-type"), "application/json");
    by_tx[tx_of(r.body)] = r;
  }
  // The whole body is compared, so key order, chainId as a number and amount as a string are all
  // pinned.
  EXPECT_EQ(by_tx["0xtx0"].body,
            R"({"chainId":8453,"transactionHash":"0xtx0","quorviaAccountAddress":)"
            R"("7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU","originMint":)"
            R"("0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913","amount":"1"})");
  EXPECT_NE(by_tx["0xtx1"].body.find(R"("amount":"0"})"), std::string::npos);
  const std::string digits78 =
      "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  ASSERT_EQ(digits78.size(), 78u);
  EXPECT_NE(by_tx["0xtx2"].body.find(R"("amount":")" + digits78 + R"("})"), std::string::npos);
  EXPECT_TRUE(by_tx["0xtx2"].body.starts_with(R"({"chainId":101,)"));
  EXPECT_TRUE(logs.messages(kDepositPublisherTarget, log::Level::Error).empty());
}

TEST_F(DepositPublisherTest, TakesAtMostOneHundredMessagesAndSendsThemAllAtOnce) {
  FakeHttpServer server;
  // While replies are held no post can finish, so the requests counted are those sent without
  // waiting for an answer.
  server.hold_replies();
  start(server.url(""), /*later=*/true);
  // Queued before launch, so that the first read finds 101 messages, one over the limit.
  for (int i = 0; i < 101; ++i) queue({deposit(i)});
  launch();
  // All hundred of the first batch are in flight together; the last waits for them.
  ASSERT_TRUE(server.wait_for_requests(100)) << server.request_count() << " in "
                                             << server.connection_count() << " connections";
  // Gives a 101st request time to show up before the count is taken.
  std::this_thread::sleep_for(200ms);
  auto first = server.requests();
  EXPECT_EQ(first.size(), 100u);
  std::set<std::string> txs;
  for (auto& r : first) txs.insert(tx_of(r.body));
  EXPECT_EQ(txs.size(), 100u);
  EXPECT_FALSE(txs.contains("0xtx100"));
  server.release_replies();
  ASSERT_TRUE(server.wait_for_requests(101));
  EXPECT_NE(server.requests().back().body.find("0xtx100"), std::string::npos);
  close();
}

TEST_F(DepositPublisherTest, ABatchBeyondTheConnectionLimitIsDeliveredWhole) {
  test::LogCapture logs;
  FakeHttpServer server([](const HttpRequestRecord&) {
    return HttpReply{.body = "{}", .delay = 2ms};
  });
  start(server.url(""), /*later=*/true);
  // Three messages of 200 make one batch of 600 deposits, numbered 0 to 599, far more than the 256
  // connections allowed below.
  for (int m = 0; m < 3; ++m) {
    std::vector<CrossChainDeposit> list;
    for (int i = 0; i < 200; ++i) list.push_back(deposit(m * 200 + i));
    queue(list);
  }
  launch();
  ASSERT_TRUE(server.wait_for_requests(600)) << server.request_count();
  close();
  std::set<std::string> txs;
  for (auto& r : server.requests()) txs.insert(tx_of(r.body));
  // 600 distinct hashes and 600 requests together mean that each deposit was posted exactly once.
  EXPECT_EQ(txs.size(), 600u);
  EXPECT_EQ(server.request_count(), 600u);
  EXPECT_LE(server.connection_count(), 256u) << "kept-alive connections carry the rest";
  EXPECT_TRUE(logs.lines(kDepositPublisherTarget, log::Level::Error).empty());
}

TEST_F(DepositPublisherTest, EmptyListsSendNothingAndTheLoopWaits) {
  test::LogCapture logs;
  FakeHttpServer server;
  start(server.url(""));
  // A message with no deposits must neither end the task nor block it, so the deposit queued
  // afterwards still has to go out.
  queue({});
  queue({});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "still waiting for messages";
  queue({deposit(1)});
  ASSERT_TRUE(server.wait_for_requests(1));
  close();
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(logs.lines(kDepositPublisherTarget, log::Level::Error).empty());
}

TEST_F(DepositPublisherTest, AnUnreachableRelayerGivesOneErrorLinePerDepositAfterItsRetries) {
  test::LogCapture logs;
  // Nothing listens on this port, so each try fails to connect. After the 300 ms window each of
  // the three deposits gets its own line, whichever message it came in.
  auto base = "http://127.0.0.1:" + std::to_string(closed_port());
  start(base);
  queue({deposit(0), deposit(1)});
  queue({deposit(2)});
  ASSERT_TRUE(wait_for_errors(logs, 3));
  close();
  auto errors = logs.messages(kDepositPublisherTarget, log::Level::Error);
  ASSERT_EQ(errors.size(), 3u);
  const std::string head = std::string(kFailedLine).append(
      "Failed to publish deposit transaction to relayer due to: ");
  for (auto& e : errors) {
    EXPECT_TRUE(e.starts_with(head)) << e;
    EXPECT_NE(e.find(base + "/quorvia-deposit-check"), std::string::npos) << e;
  }
}

TEST_F(DepositPublisherTest, RefusalsAreErrorsLoggedAtOnceInBatchOrder) {
  test::LogCapture logs;
  // Indexed by deposit number. The 200 gives no error line, so four replies lead to three errors.
  const std::vector<int> statuses = {400, 404, 200, 409};
  // The first deposit's reply comes last; the lines still follow the batch.
  FakeHttpServer server([&](const HttpRequestRecord& r) {
    int i = std::stoi(tx_of(r.body).substr(4));
    auto reply = HttpReply::text("refused " + std::to_string(i), statuses[i]);
    // The delays are 200, 160, 120 and 80 ms for deposits 0 to 3, so the replies come in reverse
    // order.
    reply.delay = std::chrono::milliseconds((5 - i) * 40);
    return reply;
  });
  // With a 60 s window, error lines within 5 s show that a refusal does not enter the retry path.
  start(server.url(""), false, {.retry_window = 60s});
  queue({deposit(0), deposit(1), deposit(2), deposit(3)});
  ASSERT_TRUE(logs.wait_for(3, kDepositPublisherTarget, 5s)) << "not held for a retry window";
  close();
  auto expected = [&](int i) {
    return std::string(kFailedLine) +
           "Failed to publish deposit transaction to relayer due to: relayer replied with status " +
           http::status_text(statuses[i]) + ": \"refused " + std::to_string(i) + "\"";
  };
  EXPECT_EQ(logs.messages(kDepositPublisherTarget, log::Level::Error),
            (std::vector<std::string>{expected(0), expected(1), expected(3)}));
  EXPECT_EQ(server.request_count(), 4u) << "a refusal is not tried again";
}

TEST_F(DepositPublisherTest, TransientFailuresAreTriedAgainUntilDelivered) {
  struct Case {
    const char* name;
    HttpReply first;
    const char* warned;  // in the WARN line of the failed try
  };
  const std::vector<Case> cases = {
      {"server error", HttpReply::text("busy", 500), "status 500 Internal Server Error: \"busy\""},
      {"too many requests", HttpReply::text("slow down", 429), "status 429"},
      {"unavailable", HttpReply::text("", 503), "status 503"},
      {"dropped without an answer", HttpReply{.close = true}, "HTTP POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    std::atomic<int> seen{0};
    FakeHttpServer server([&](const HttpRequestRecord&) {
      return seen++ == 0 ? c.first : HttpReply::json("{}");
    });
    // Each round has its own channel and task. The fixture's future stays unset, so TearDown has
    // nothing to close.
    auto [tx, rx] = make_channel<DepositBatch>();
    auto done = asio::co_spawn(
        rt.io,
        DepositPublisher::start_deposits_receiver_channel(DepositPublisher::create(
            rt.executor(), std::move(rx), "http://ledger.invalid", server.url(""), kFast)),
        asio::use_future);
    tx.send({{deposit(7)}, {}});
    ASSERT_TRUE(server.wait_for_requests(2));
    // The pause outlasts the 300 ms window, so a repeat after the successful try would still be
    // counted.
    std::this_thread::sleep_for(400ms);  // past the window: no further try
    tx.reset();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(server.request_count(), 2u);
    for (auto& r : server.requests()) EXPECT_EQ(tx_of(r.body), "0xtx7");
    EXPECT_TRUE(logs.lines(kDepositPublisherTarget, log::Level::Error).empty());
    auto warns = logs.messages(kDepositPublisherTarget, log::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find("0xtx7"), std::string::npos) << warns[0];
    EXPECT_NE(warns[0].find(c.warned), std::string::npos) << warns[0];
  }
}

// A message's ticket is settled once each of its deposits was taken or given up: refused, or
// retried past the window.
TEST_F(DepositPublisherTest, AMessageIsOutOnceEachOfItsDepositsIsTakenOrGivenUp) {
  test::LogCapture logs;
  // One message meets three outcomes: 200 is taken, 400 is refused at once, and 503 is retried
  // until the window ends.
  FakeHttpServer server([](const HttpRequestRecord& r) {
    const auto tx = tx_of(r.body);
    return HttpReply::json("{}", tx == "0xtx1" ? 400 : tx == "0xtx2" ? 503 : 200);
  });
  start(server.url(""));
  // Stands outside the block because the callback writes to it after the block ends. A promise
  // takes one value, so a second call would throw.
  std::promise<bool> told;
  {
    // The watch goes out of scope with the block, which leaves the ticket sent with the message to
    // decide the outcome.
    models::DeliveryWatch watch;
    watch.then([&](bool out) { told.set_value(out); });
    ASSERT_TRUE(sender.send({{deposit(0), deposit(1), deposit(2)}, watch.ticket()}));
  }
  auto out = told.get_future();
  ASSERT_EQ(out.wait_for(10s), std::future_status::ready);
  // True means dealt with, not accepted: two of the three deposits were given up.
  EXPECT_TRUE(out.get());
  EXPECT_EQ(logs.messages(kDepositPublisherTarget, log::Level::Error).size(), 2u)
      << "both given up before";
  close();
}

// A deposit still being tried when the runtime ends did not go out: its ticket is dropped.
TEST(DepositPublisherEnd, ADepositStillTriedWhenTheRuntimeEndsIsNotOut) {
  FakeHttpServer server([](const HttpRequestRecord&) { return HttpReply::json("{}", 503); });
  std::promise<bool> told;
  auto out = told.get_future();
  bool retried = false;
  bool told_early = true;
  {
    // The runtime lives in this block so that its end can be observed: destroying it drops the
    // unfinished task with the message's ticket, and the callback then reports false. The promise
    // is declared before the block because it must outlive that call.
    test::Runtime rt{2};
    auto [tx, rx] = make_channel<DepositBatch>();
    asio::co_spawn(rt.io,
                   DepositPublisher::start_deposits_receiver_channel(DepositPublisher::create(
                       rt.executor(), std::move(rx), "http://ledger.invalid", server.url(""),
                       {.retry_first = 10ms, .retry_max = 10ms, .retry_window = 1h})),
                   asio::detached);
    {
      models::DeliveryWatch watch;
      watch.then([&](bool all) { told.set_value(all); });
      (void)tx.send({{deposit(0)}, watch.ticket()});
    }
    // A third request proves two retries, and with a window of 1 h the deposit cannot have been
    // given up by then.
    retried = server.wait_for_requests(3);
    told_early = out.wait_for(0s) == std::future_status::ready;
    rt.io.stop();
  }
  EXPECT_TRUE(retried);
  EXPECT_FALSE(told_early) << "not out while it is still tried";
  // No waiting time is allowed here: the answer must have come by the time the runtime is gone.
  ASSERT_EQ(out.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(out.get());
}

TEST_F(DepositPublisherTest, ARelayerBackOnItsPortWithinTheWindowGetsTheDeposit) {
  test::LogCapture logs;
  auto port = closed_port();
  start("http://127.0.0.1:" + std::to_string(port), false,
        {.request_timeout = 2s, .retry_first = 50ms, .retry_max = 100ms, .retry_window = 10s});
  queue({deposit(1)});
  // The first log line means that a try has failed. Opening the server only after it makes sure
  // that the deposit arrives through a retry.
  ASSERT_TRUE(logs.wait_for(1, kDepositPublisherTarget));  // refused, retrying
  FakeHttpServer server({}, port);
  ASSERT_TRUE(server.wait_for_requests(1));
  close();
  // Leaves time for a duplicate post to arrive before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(tx_of(server.requests()[0].body), "0xtx1");
  EXPECT_TRUE(logs.lines(kDepositPublisherTarget, log::Level::Error).empty());
}

TEST_F(DepositPublisherTest, AfterTheWindowTheLastFailureIsTheErrorLine) {
  test::LogCapture logs;
  FakeHttpServer server(
      [](const HttpRequestRecord&) { return HttpReply::text("still down", 502); });
  start(server.url(""));
  queue({deposit(0)});
  ASSERT_TRUE(wait_for_errors(logs, 1));
  close();
  auto errors = logs.messages(kDepositPublisherTarget, log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], std::string(kFailedLine) +
                           "Failed to publish deposit transaction to relayer due to: relayer "
                           "replied with status 502 Bad Gateway: \"still down\"");
  // 20, 40, 80, 80 ms pauses fit in 300 ms: a handful of tries, not one per millisecond.
  EXPECT_GE(server.request_count(), 3u);
  // Tries fall near 0, 20, 60, 140, 220 and perhaps 300 ms, which makes six the most to expect;
  // the lower bound of 3 leaves room for a slow machine.
  EXPECT_LE(server.request_count(), 6u);
  // Each failed try but the last gives a warning; the last gives the error line in its place.
  EXPECT_EQ(logs.messages(kDepositPublisherTarget, log::Level::Warn).size(),
            server.request_count() - 1);
}

TEST_F(DepositPublisherTest, AHungRequestHoldsLaterDepositsOnlyUntilItsTimeOut) {
  test::LogCapture logs;
  std::atomic<int> hung{0};
  FakeHttpServer server([&](const HttpRequestRecord& r) {
    // Only the first try of deposit 0 hangs; its retry gets a normal answer.
    if (tx_of(r.body) == "0xtx0" && hung++ == 0) return HttpReply{.delay = 60s};
    return HttpReply::json("{}");
  });
  start(server.url(""), false,
        {.request_timeout = 300ms, .retry_first = 20ms, .retry_max = 20ms, .retry_window = 5s});
  queue({deposit(0)});
  ASSERT_TRUE(server.wait_for_requests(1));
  // Deposit 0 is already in flight, so this one falls into a later batch and has to wait for the
  // first to finish.
  queue({deposit(1)});
  auto queued = std::chrono::steady_clock::now();
  // The three requests are the hung one, its retry and deposit 1.
  ASSERT_TRUE(server.wait_for_requests(3, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - queued, 10s) << "well before the hung reply's 60 s";
  close();
  std::multiset<std::string> txs;
  for (auto& r : server.requests()) txs.insert(tx_of(r.body));
  EXPECT_EQ(txs.count("0xtx0"), 2u) << "timed out, then tried again";
  EXPECT_EQ(txs.count("0xtx1"), 1u);
  EXPECT_TRUE(logs.lines(kDepositPublisherTarget, log::Level::Error).empty());
  auto warns = logs.messages(kDepositPublisherTarget, log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  // The first letter is left out so that either case matches.
  EXPECT_NE(warns[0].find("imed out"), std::string::npos) << warns[0];
}

TEST_F(DepositPublisherTest, TheBaseUrlIsUsedAsGiven) {
  FakeHttpServer server;
  // The path brings its own slash, so a base that ends in one gives two.
  start(server.url("/"));
  queue({deposit(0)});
  ASSERT_TRUE(server.wait_for_requests(1));
  close();
  EXPECT_EQ(server.requests()[0].target, "//quorvia-deposit-check");
}

TEST_F(DepositPublisherTest, AtInfoTheReplyBodyIsLoggedInDebugForm) {
  test::LogCapture logs("info");
  FakeHttpServer server([](const HttpRequestRecord& r) {
    // The head promises 100 bytes and 7 arrive, so reading the body fails. That shows as Err in an
    // INFO line, and the total of two lines rules out a warning or a retry.
    if (r.body.find("0xtx1") != std::string::npos) {
      // The head arrives, the body is cut short: the request still succeeded.
      return HttpReply{.headers = {{"content-length", "100"}, {"connection", "close"}},
                       .body = "partial"};
    }
    // Holds a quote, a backslash, a line break and a control byte, each of which the debug form
    // has to escape.
    return HttpReply::text("ok \"quoted\" \\ line\nnext\x01");
  });
  start(server.url(""));
  queue({deposit(0)});
  // Waiting for the first line before queueing again fixes the order of the two lines.
  ASSERT_TRUE(logs.wait_for(1, kDepositPublisherTarget));
  queue({deposit(1)});
  ASSERT_TRUE(logs.wait_for(2, kDepositPublisherTarget));
  close();
  auto lines = logs.lines(kDepositPublisherTarget);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].message,
            "Deposit published to relayer responded with: "
            "Ok(\"ok \\\"quoted\\\" \\\\ line\\nnext\\u{1}\")");
  EXPECT_EQ(lines[1].level, log::Level::Info);
  EXPECT_TRUE(lines[1].message.starts_with("Deposit published to relayer responded with: Err("))
      << lines[1].message;
}

// A long reply body shows in the log lines as its first few KB, cut before a character rather
// than inside it, with the count of bytes left out; a body past the publisher's limit is not
// read at all.
TEST_F(DepositPublisherTest, LongReplyBodiesAreCutInLogLines) {
  test::LogCapture logs("info");
  // One byte short of the excerpt limit, so the two-byte é has its first byte inside the limit and
  // its second outside. The cut moves back before it, which leaves out 2 + 10000 = 10002 bytes.
  const std::string head(debug::kExcerptBytes - 1, 'a');
  const std::string body = head + "\xC3\xA9" + std::string(10000, 'b');  // an é across the cut
  FakeHttpServer server([&](const HttpRequestRecord& r) {
    if (tx_of(r.body) == "0xtx0") return HttpReply::text(body, 502);  // tried again, then given up
    if (tx_of(r.body) == "0xtx1") return HttpReply::text(body);
    // One byte over the reading limit, the smallest body that must not be read.
    return HttpReply::text(std::string(kRelayerMaxReplyBytes + 1, 'c'));
  });
  start(server.url(""));
  // Each deposit takes its own path: failure with a long body, success with a long body, and
  // success with a body too large to read.
  queue({deposit(0), deposit(1), deposit(2)});
  ASSERT_TRUE(wait_for_errors(logs, 1));
  close();
  const std::string shown = "\"" + head + "\"\u2026 (10002 bytes more)";
  const std::string refused =
      "Failed to publish deposit transaction to relayer due to: relayer replied with status 502 "
      "Bad Gateway: " +
      shown;
  EXPECT_EQ(logs.messages(kDepositPublisherTarget, log::Level::Error),
            std::vector<std::string>{std::string(kFailedLine) + refused});
  auto warns = logs.messages(kDepositPublisherTarget, log::Level::Warn);
  EXPECT_FALSE(warns.empty());
  for (const auto& w : warns)
    EXPECT_NE(w.find(refused + "; trying again in "), std::string::npos) << w;
  // A multiset leaves the order of the lines open but still counts duplicates.
  std::multiset<std::string> infos;
  for (auto& m : logs.messages(kDepositPublisherTarget, log::Level::Info)) infos.insert(m);
  EXPECT_EQ(infos, (std::multiset<std::string>{
                       "Deposit published to relayer responded with: Ok(" + shown + ")",
                       "Deposit published to relayer responded with: Err(reply body larger than " +
                           std::to_string(kRelayerMaxReplyBytes) + " bytes)"}));
}

TEST_F(DepositPublisherTest, AtWarnTheReplyBodyIsNotRead) {
  // Reply bodies of successful posts are logged at INFO, which this filter shuts out, so there is
  // no use for the body here.
  test::LogCapture logs("warn");
  // A body that would take 20 s to come: waiting for it would hold the next batch.
  FakeHttpServer server([](const HttpRequestRecord&) {
    return HttpReply{.body = "never read", .body_delay = 20s};
  });
  start(server.url(""));
  queue({deposit(0)});
  ASSERT_TRUE(server.wait_for_requests(1));
  queue({deposit(1)});
  // The next batch starts once the first is done, so a second request within 5 s means that the
  // slow body was not waited for.
  ASSERT_TRUE(server.wait_for_requests(2, 5s)) << "the first reply was awaited past its head";
  close();
  EXPECT_TRUE(logs.lines(kDepositPublisherTarget).empty());
}

}  // namespace
}  // namespace tidemark::quorvia
