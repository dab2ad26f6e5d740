/*
 * Runs a real HttpServer on loopback, questions it through the probe client and compares statuses,
 * headers, log lines and cache contents. The fixture shares its cache with the server, so a test
 * can record a block directly and see it over HTTP, or remove it over HTTP and look in the cache.
 * The later tests cover the server's lifetime: stopping, cancelling, failing to bind, and serving
 * while many threads record.
 */
#include "tidemark/api/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "infra/codec/codec.hpp"
#include "infra/log.hpp"
#include "tidemark/api/http_probe.hpp"

namespace tidemark::api {
namespace {

namespace asio = boost::asio;
using probe::Connection;
using probe::Reply;

struct Line {
  log::Level level;
  std::string target;
  std::string message;
};

// The observer holds `this`, so it is unhooked in the destructor before the members go. The mutex
// is needed because the server logs from its own thread while the test calls take().
class LogCapture {
 public:
  LogCapture() {
    log::set_observer([this](log::Level l, std::string_view t, std::string_view m) {
      std::lock_guard lock(mutex_);
      lines_.push_back({l, std::string(t), std::string(m)});
    });
  }
  ~LogCapture() { log::set_observer(nullptr); }
  // Leaves the list empty, so a call whose result is dropped forgets the lines logged so far.
  std::vector<Line> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

const std::string kEvmHex = "5c504ed432cb51138bcf09aa5e8a410dd4a1e204ef84bfed1be16dfba1b22060";
// Differs from kEvmHex in the first byte only.
const std::string kOtherHex = "aa504ed432cb51138bcf09aa5e8a410dd4a1e204ef84bfed1be16dfba1b22060";
const std::string kSuiHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::array<std::uint8_t, 32> bytes32(const std::string& hex) {
  std::array<std::uint8_t, 32> out;
  EXPECT_TRUE(codec::hex_decode_into(hex, out));
  return out;
}

// A fixed pattern without repeats: 3, 10, 17 and so on, wrapping at byte 37, where 262 becomes 6.
std::array<std::uint8_t, 64> sig_bytes() {
  std::array<std::uint8_t, 64> s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Runs `task` on a private io_context until it completes or `limit` passes; true when it did.
bool complete_within(asio::awaitable<void> task, std::chrono::milliseconds limit) {
  asio::io_context ioc;
  bool done = false;
  // The handler also runs when the task throws, and the exception is dropped: true means ended,
  // not succeeded.
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr) { done = true; });
  ioc.run_for(limit);
  return done;
}

// Members are destroyed in reverse order, so the server goes before the log observer and the
// cache. `logs` exists before SetUp(), so it also holds the line logged at start-up.
class ApiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests running side by side do not clash.
    auto s = HttpServer::start({"127.0.0.1", 0}, cache);
    ASSERT_TRUE(s) << s.error().describe();
    server.emplace(std::move(*s));
    port = server->port();
    ASSERT_NE(port, 0);
  }
  // Undoes the "warn" filter one test sets, even if that test ends early; the tests that read Info
  // lines depend on it.
  void TearDown() override { log::set_filter("info"); }

  ApiCache cache{1000, 1000};
  LogCapture logs;
  std::optional<HttpServer> server;
  std::uint16_t port = 0;
};

TEST_F(ApiServer, RouteAndStatusTable) {
  cache.blocks().insert(block_key(8453, 42));
  cache.blocks().insert(block_key(42161, 7));
  cache.blocks().insert(block_key(900, 5));
  cache.blocks().insert(block_key(101, 9));
  cache.blocks().insert(block_key(8453, ~0ull));
  // Transaction rows: Sui takes base58 or hex, with or without "0x"; the EVM chains take hex with
  // at most one "0x". The route is stricter than parse_eth_tx_hash, which accepts "0x0x". The same
  // hash asked for under arbitrum is 404, since it is recorded for base alone.
  cache.txns().insert(TxKey{8453, TxHash::evm(bytes32(kEvmHex))});
  cache.txns().insert(TxKey{101, TxHash::sui(bytes32(kSuiHex))});
  cache.txns().insert(TxKey{900, TxHash::solana(sig_bytes())});
  const std::string sui_b58 = codec::base58_encode(bytes32(kSuiHex));
  const std::string sig_b58 = codec::base58_encode(sig_bytes());

  // The path is matched before the method: POST /nowhere is 404, while a known path with the wrong
  // method is 405. A trailing or doubled slash matches no route.
  struct Case {
    std::string method;
    std::string target;
    int status;
  };
  // Block rows: chain names match in any case and after percent-decoding, so %62ase is base, but
  // chain numbers are refused. A height is decimal, with leading zeros and one plus sign allowed,
  // and must fit 64 bits: 18446744073709551615 is found and one more is 400.
  const Case cases[] = {
      {"GET", "/health", 200},
      {"GET", "/health?verbose=1", 200},
      {"GET", "/blocks/BASE/+42", 200},
      {"GET", "/blocks/base/0042", 200},
      {"GET", "/blocks/base/43", 404},
      {"GET", "/blocks/arbitrum/42", 404},
      {"GET", "/blocks/ArBiTrUm/7", 200},
      {"GET", "/blocks/solana/5", 200},
      {"GET", "/blocks/sui/9", 200},
      {"GET", "/blocks/base/18446744073709551615", 200},
      {"GET", "/blocks/%62ase/42", 200},
      {"GET", "/blocks/8453/42", 400},
      {"GET", "/blocks/ethereum/42", 400},
      {"GET", "/blocks/base%20/42", 400},
      {"GET", "/blocks/base/-1", 400},
      {"GET", "/blocks/base/18446744073709551616", 400},
      {"GET", "/blocks/base/0x10", 400},
      {"GET", "/blocks/base/+", 400},
      {"GET", "/blocks/base/++1", 400},
      {"GET", "/blocks/base/%2042", 400},
      {"GET", "/txns/sui/" + sui_b58, 200},
      {"GET", "/txns/sui/" + kSuiHex, 200},
      {"GET", "/txns/sui/0x" + kSuiHex, 200},
      {"GET", "/txns/SUI/0x" + upper(kSuiHex), 200},
      {"GET", "/txns/sui/0x" + kSuiHex.substr(2), 400},
      {"GET", "/txns/base/0x" + kEvmHex, 200},
      {"GET", "/txns/base/" + kEvmHex, 200},
      {"GET", "/txns/base/0x0x" + kEvmHex, 400},
      {"GET", "/txns/base/0X" + kEvmHex, 400},
      {"GET", "/txns/base/0x" + kOtherHex, 404},
      {"GET", "/txns/arbitrum/0x" + kEvmHex, 404},
      {"GET", "/txns/base/" + sui_b58, 400},
      {"GET", "/txns/solana/" + sig_b58, 200},
      {"GET", "/txns/solana/" + kEvmHex, 400},
      {"GET", "/txns/solana/" + sui_b58, 400},
      {"GET", "/txns/8453/0x" + kEvmHex, 400},
      {"GET", "/health/", 404},
      {"GET", "/blocks/base/42/", 404},
      {"GET", "/txns/base/0x" + kEvmHex + "/", 404},
      {"GET", "/blocks/base", 404},
      {"GET", "/blocks//42", 404},
      {"GET", "//health", 404},
      {"GET", "/", 404},
      {"GET", "/nowhere", 404},
      {"POST", "/nowhere", 404},
      {"PUT", "/blocks/base/42", 405},
      {"DELETE", "/blocks/base/42", 405},
      {"POST", "/health", 405},
      {"HEAD", "/health", 405},
      {"POST", "/txns/base/0x" + kEvmHex, 405},
  };
  // One connection serves the whole table, so each row also shows that the reply before it, errors
  // included, left the connection usable.
  Connection c(port);
  ASSERT_TRUE(c.connected());
  for (const auto& k : cases) {
    Reply r = c.request(k.method, k.target);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(r.body, "") << k.target;
    EXPECT_EQ(r.headers.count("content-type"), 0u) << k.target;
    // A missing header reads as an empty string here and so fails too.
    EXPECT_EQ(r.headers["content-length"], "0") << k.target;
  }
  EXPECT_EQ(c.request("PUT", "/blocks/base/42").headers["allow"], "GET, POST");
  // "1" is no valid hash, yet the answer names the allowed method: the method is judged before the
  // hash text.
  EXPECT_EQ(c.request("POST", "/txns/base/1").headers["allow"], "GET");
  // None of these removed anything.
  EXPECT_TRUE(cache.blocks().contains(block_key(8453, 42)));
}

TEST_F(ApiServer, GetBlockLogsTheTextsAsSent) {
  cache.blocks().insert(block_key(8453, 42));
  // Drops the line logged at start-up, so that the count below covers the questions alone.
  logs.take();
  EXPECT_EQ(probe::request(port, "GET", "/blocks/BASE/+42").status, 200);
  EXPECT_EQ(probe::request(port, "GET", "/blocks/8453/-1").status, 400);
  EXPECT_EQ(probe::request(port, "GET", "/blocks/base%0aERROR%20forged/1").status, 400);
  // The other routes log nothing.
  probe::request(port, "GET", "/health");
  probe::request(port, "POST", "/blocks/base/42");
  probe::request(port, "GET", "/txns/base/0x" + kEvmHex);
  auto lines = logs.take();
  // One line for each GET of a block, including the two answered with 400, so logging does not
  // depend on the texts being valid.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, log::Level::Info);
    EXPECT_EQ(l.target, "tidemark::api::server");
  }
  EXPECT_EQ(lines[0].message, "BASE +42");
  EXPECT_EQ(lines[1].message, "8453 -1");
  // %0a decodes to a line feed, which is logged as the characters \x0a, so one request stays on
  // one line.
  EXPECT_EQ(lines[2].message, "base\\x0aERROR forged 1");
}

TEST_F(ApiServer, InvalidateBlock) {
  // 202 says the removal was accepted, not that the block was there.
  EXPECT_EQ(probe::request(port, "POST", "/blocks/base/77").status, 202);
  EXPECT_EQ(probe::request(port, "GET", "/blocks/base/77").status, 404);

  cache.blocks().insert(block_key(8453, 78));
  EXPECT_EQ(probe::request(port, "POST", "/blocks/ethereum/78").status, 400);
  EXPECT_EQ(probe::request(port, "POST", "/blocks/8453/78").status, 400);
  // 0x4e would be 78, but heights are read as decimal only.
  EXPECT_EQ(probe::request(port, "POST", "/blocks/base/0x4e").status, 400);
  // The three refused removals left the block in place.
  EXPECT_EQ(probe::request(port, "GET", "/blocks/base/78").status, 200);
  // Another spelling of chain and height reaches the same key, 78 on base.
  EXPECT_EQ(probe::request(port, "POST", "/blocks/Base/+078").status, 202);
  EXPECT_EQ(probe::request(port, "GET", "/blocks/base/78").status, 404);
  EXPECT_FALSE(cache.blocks().contains(block_key(8453, 78)));
}

TEST_F(ApiServer, KeepAliveBodiesAndBadRequests) {
  cache.blocks().insert(block_key(101, 3));
  {
    Connection c(port);
    // Bodies are read past and ignored, also chunked ones, and the connection stays usable.
    EXPECT_EQ(c.request("POST", "/blocks/sui/4", "Content-Length: 5\r\n", "hello").status, 202);
    // The chunks are written by hand: three bytes, then the zero-length chunk that ends the body.
    EXPECT_EQ(c.request("GET", "/blocks/sui/3", "Transfer-Encoding: chunked\r\n",
                        "3\r\nabc\r\n0\r\n\r\n").status, 200);
    // Bytes of an unread body would be taken for the start of this request.
    EXPECT_EQ(c.request("GET", "/health").status, 200);
    // Two requests in one write are answered in order.
    c.send_raw("GET /blocks/sui/3 HTTP/1.1\r\nHost: x\r\n\r\nGET /blocks/sui/4 HTTP/1.1\r\nHost: x\r\n\r\n");
    // Block 3 is recorded and block 4 is not, so 200 before 404 proves the order.
    EXPECT_EQ(c.read_reply().status, 200);
    EXPECT_EQ(c.read_reply().status, 404);
  }
  {
    Connection c(port);
    // HTTP/1.0 without keep-alive: the server closes once it has replied.
    c.send_raw("GET /health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 200);
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    Connection c(port);
    c.send_raw("NOT A REQUEST\r\n\r\n");
    Reply r = c.read_reply();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(c.closed_by_peer());
  }
  EXPECT_EQ(probe::request(port, "GET", "/health").status, 200);
}

TEST_F(ApiServer, BindFailureIsLoggedAndReturned) {
  logs.take();
  // The fixture's server still holds this port.
  auto second = HttpServer::start({"127.0.0.1", port}, cache);
  ASSERT_FALSE(second);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto lines = logs.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  // The "listening" line comes before the bind error, so on its own it does not prove that a
  // server is up.
  EXPECT_EQ(lines[0].message, "HTTP server listening on http://" + addr);
  EXPECT_EQ(lines[1].level, log::Level::Error);
  EXPECT_EQ(lines[1].target, "tidemark::api::server");
  // 98 is the Linux number for EADDRINUSE, so this text is tied to the platform.
  EXPECT_EQ(lines[1].message,
            "Failed to bind HTTP server on " + addr +
                ": Address already in use (os error 98, EADDRINUSE)");
  // The first server is unaffected.
  EXPECT_EQ(probe::request(port, "GET", "/health").status, 200);
}

TEST_F(ApiServer, StopEndsWaitAndRefusesConnections) {
  server->stop();
  // A wait begun after the stop still completes.
  EXPECT_TRUE(complete_within(server->wait(), std::chrono::seconds(5)));
  EXPECT_FALSE(Connection(port).connected());
  server->stop();  // again: nothing happens
}

TEST_F(ApiServer, CancellingTheWaitStopsTheServer) {
  asio::io_context ioc;
  asio::cancellation_signal cancel;
  bool done = false;
  asio::co_spawn(ioc, server->wait(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { done = true; }));
  // Long enough to start the wait and to catch one that ends too soon.
  ioc.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  // Nothing runs `ioc` at this point, so the reply shows that the server does not depend on the
  // waiter's context.
  EXPECT_EQ(probe::request(port, "GET", "/health").status, 200);
  asio::post(ioc, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ioc.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(done);
  // The cancelled wait does not use up the result: a second one completes as well.
  EXPECT_TRUE(complete_within(server->wait(), std::chrono::seconds(5)));
  EXPECT_FALSE(Connection(port).connected());
}

TEST(ApiServerRun, AbortedTaskStopsTheServer) {
  ApiCache cache(10, 10);
  std::uint16_t port;
  {
    // Started only to learn a free port; it is gone at the end of the block, so that run() can
    // bind the same one.
    auto probe = HttpServer::start({"127.0.0.1", 0}, cache);
    ASSERT_TRUE(probe);
    port = probe->port();
  }
  asio::io_context ioc;
  asio::cancellation_signal cancel;
  // Stays empty if the task ends by an exception, which the first check after the join catches.
  std::optional<Result<void>> result;
  std::atomic<bool> finished{false};  // the runner writes `result`; the test reads it after join
  // The result by reference: moved into a by-value parameter, g++ 12 at -O1 takes the error's
  // text of a result that holds none for maybe uninitialized.
  asio::co_spawn(ioc, run({"127.0.0.1", port}, cache),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result<void>&& r) {
                   if (!e) result = std::move(r);
                   // Set last, so that seeing it means `result` is written.
                   finished = true;
                 }));
  std::thread runner([&] { ioc.run_for(std::chrono::seconds(10)); });
  bool up = false;
  // run() binds on the runner thread at a time unknown here, so connecting is retried, up to 500
  // times with 2 ms between.
  for (int i = 0; i < 500 && !up; ++i) {
    up = Connection(port).connected();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(up);
  // Posted so that the signal is emitted on the runner thread, where the task runs; cancellation
  // signals are not thread-safe.
  asio::post(ioc, [&] { cancel.emit(asio::cancellation_type::terminal); });
  for (int i = 0; i < 2500 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Ends run_for() even if the task never finished, so the join need not wait out the ten seconds.
  ioc.stop();
  runner.join();
  ASSERT_TRUE(result);
  // A cancelled run counts as success and carries no error.
  EXPECT_TRUE(*result);
  EXPECT_FALSE(Connection(port).connected());
}

TEST(ApiServerDeathTest, BindFailureEndsTheProcessWithStatusOne) {
  // This style starts the test binary anew for the child, as a bare fork would carry over only the
  // calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only status 1 passes: 3 means the first server did not start, and 0 that run_or_exit returned.
  // The empty pattern accepts whatever is written to stderr.
  EXPECT_EXIT(
      {
        ApiCache cache(10, 10);
        auto first = HttpServer::start({"127.0.0.1", 0}, cache);
        if (!first) std::_Exit(3);
        asio::io_context ioc;
        asio::co_spawn(ioc, run_or_exit({"127.0.0.1", first->port()}, cache),
                       [](std::exception_ptr) {});
        ioc.run();
        std::_Exit(0);  // not reached when the bind fails as it must
      },
      ::testing::ExitedWithCode(1), "");
}

// Readers record blocks and transactions on many threads while clients question the server on
// many connections; every key recorded before a question is found.
TEST_F(ApiServer, ConcurrentRecordingWhileServing) {
  log::set_filter("warn");  // one INFO line per block question would flood the output
  constexpr int kWriters = 4;
  constexpr int kClients = 4;
  constexpr std::uint64_t kPerWriter = 3000;
  // Room to spare in every shard, so nothing recorded here is dropped.
  ApiCache big(4 * kWriters * kPerWriter, 4 * kWriters * kPerWriter);
  server.reset();
  auto s = HttpServer::start({"127.0.0.1", 0}, big);
  ASSERT_TRUE(s);
  server.emplace(std::move(*s));
  port = server->port();

  // Puts n into the first eight bytes, giving each n its own hash; writers and clients both use
  // it, so their keys agree.
  auto evm = [](std::uint64_t n) {
    auto b = bytes32(kEvmHex);
    std::memcpy(b.data(), &n, sizeof n);
    return b;
  };
  std::atomic<std::uint64_t> recorded[kWriters] = {};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (std::uint64_t i = 0; i < kPerWriter; ++i) {
        // Each writer has its own range: writer 1 records 3000 to 5999.
        std::uint64_t n = w * kPerWriter + i;
        big.blocks().insert(block_key(8453, n));
        big.txns().insert(TxKey{42161, TxHash::evm(evm(n))});
        if (!big.blocks().contains(block_key(8453, n))) ++failures;
        // Stored after both inserts and paired with the clients' acquire load: whoever reads a
        // count of k can rely on the writer's first k keys being present.
        recorded[w].store(i + 1, std::memory_order_release);
      }
    });
  }
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      Connection conn(port);
      if (!conn.connected()) {
        ++failures;
        return;
      }
      for (int i = 0; i < 300; ++i) {
        int w = (c + i) % kWriters;
        std::uint64_t upto = recorded[w].load(std::memory_order_acquire);
        if (upto > 0) {
          // Spreads the questions from the writer's first key to its newest. With w = 1, upto =
          // 3000 and i % 7 = 3 it asks for 3000 + 2999 * 3 / 6 = 4499. The check above keeps upto
          // - 1 from wrapping at zero.
          std::uint64_t n = w * kPerWriter + (upto - 1) * (i % 7) / 6;
          if (conn.request("GET", "/blocks/base/" + std::to_string(n)).status != 200) ++failures;
          if (conn.request("GET", "/txns/arbitrum/0x" + codec::hex_encode(evm(n))).status != 200)
            ++failures;
        }
        // Removal and question of blocks no writer records.
        std::string mine = "/blocks/solana/" + std::to_string(1000000 * (c + 1) + i);
        // Client 0 uses 1000000 to 1000299, client 1 starts at 2000000, so no client removes
        // another's block.
        big.blocks().insert(block_key(900, 1000000 * (c + 1) + i));
        if (conn.request("GET", mine).status != 200) ++failures;
        if (conn.request("POST", mine).status != 202) ++failures;
        if (conn.request("GET", mine).status != 404) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(big.blocks().set().size(), big.blocks().set().capacity());
}

}  // namespace
}  // namespace tidemark::api
