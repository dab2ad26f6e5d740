#pragma once

// A Base reader wired to test peers: its channels, an API cache, an SQLite file with a
// chain_tips table, an account cache on a given Redis URL, short timings, and captured log lines.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <filesystem>
#include <thread>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/async/spawn.hpp"
#include "infra/log.hpp"
#include "support/channel_sink.hpp"
#include "support/run.hpp"
#include "tidemark/chains/arb/arb_reader.hpp"
#include "tidemark/chains/base/base_reader.hpp"
#include "tidemark/quorvia/deposit_publisher.hpp"

namespace tidemark::chains::evm::testing {

using namespace std::chrono_literals;

inline EvmTimings short_timings() {
  EvmTimings t;
  t.fetch_retry_pause = 1ms;
  t.silence_timeout = 300ms;
  t.reconnect_pause = 20ms;
  t.backoff_first = 5ms;
  t.backoff_max = 40ms;
  t.owed_pause_max = 40ms;
  return t;
}

// The ERROR line of block `n` becoming owed, up to its cause.
inline std::string owed_line(std::uint64_t n, std::string_view why) {
  return "Block [" + std::to_string(n) + "] is owed: " + std::string(why) +
         "; it is read again in the background, and the chain tip stays below it until then";
}
inline constexpr std::string_view kNotFetched =
    "its block or its receipts could not be fetched, so none of its deposits were sent";
inline constexpr std::string_view kRunsFailed =
    "every run of it failed, so none of its deposits were sent";
inline constexpr std::string_view kOwnersNotLoaded =
    "the owners of its deposit address misses could not be loaded, so only the deposits of "
    "owners already known were sent";

struct LogLine {
  log::Level level;
  std::string target;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() {
    log::set_filter("info");
    log::set_observer([this](log::Level l, std::string_view target, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back({l, std::string(target), std::string(text)});
      // A fault where the code logs: whatever it was doing stops there.
      if (!throw_at_.empty() && text.find(throw_at_) != std::string_view::npos) {
        throw_at_.clear();
        throw std::runtime_error("injected fault");
      }
    });
  }
  // The next line that holds `text` throws from the code that logs it, once.
  void throw_once(std::string text) {
    std::lock_guard lock(mutex_);
    throw_at_ = std::move(text);
  }
  ~LogCapture() { log::set_observer(nullptr); }

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines at `level` whose text starts with `prefix`.
  std::size_t count(log::Level level, std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.level == level && std::string_view(l.text).starts_with(prefix)) ++n;
    return n;
  }
  std::vector<std::string> texts(log::Level level, std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.level == level && std::string_view(l.text).starts_with(prefix)) out.push_back(l.text);
    return out;
  }
  std::string dump() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_)
      out += std::string(log::level_name(l.level)) + " " + l.target + ": " + l.text + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::string throw_at_;
};

// A temporary SQLite file with the chain_tips table and, optionally, a row of `chain_id`; or,
// given `existing_file`, that file as it is (left in place at the end).
class TipDatabase {
 public:
  explicit TipDatabase(std::optional<std::int64_t> stored_height = std::nullopt,
                       std::uint32_t chain_id = 8453,
                       std::optional<std::string> existing_file = std::nullopt)
      : chain_id_(chain_id) {
    if (existing_file) {
      file_ = *existing_file;
    } else {
      dir_ = std::filesystem::temp_directory_path() /
             ("tidemark-evm-" + std::to_string(std::random_device{}()));
      std::filesystem::create_directories(dir_);
      file_ = (dir_ / "tips.db").string();
      create(stored_height);
    }
    auto db = db::open_database(file_);
    EXPECT_TRUE(db);
    db_.emplace(std::move(*db));
  }
  ~TipDatabase() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  TipDatabase(const TipDatabase&) = delete;
  TipDatabase& operator=(const TipDatabase&) = delete;

  const std::string& file() const { return file_; }
  const db::Database& db() const { return *db_; }
  std::optional<std::int64_t> height() const {
    sqlite3* raw = nullptr;
    sqlite3_open(file_.c_str(), &raw);
    std::optional<std::int64_t> out;
    sqlite3_stmt* st = nullptr;
    std::string sql = "SELECT height FROM chain_tips WHERE chain_id = " + std::to_string(chain_id_);
    sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return out;
  }

 private:
  void create(std::optional<std::int64_t> stored_height) {
    sqlite3* raw = nullptr;
    sqlite3_open(file_.c_str(), &raw);
    sqlite3_exec(raw,
                 "CREATE TABLE chain_tips (chain_id INTEGER, quorvia_network TEXT, height "
                 "INTEGER, sui_cursor TEXT, created_at TEXT, updated_at TEXT);",
                 nullptr, nullptr, nullptr);
    if (stored_height) {
      std::string sql = "INSERT INTO chain_tips VALUES (" + std::to_string(chain_id_) +
                        ", 'devnet', " + std::to_string(*stored_height) +
                        ", NULL, '2025-01-01 00:00:00', '2025-01-01 00:00:00');";
      sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(raw);
  }

  std::uint32_t chain_id_;
  std::filesystem::path dir_;
  std::string file_;
  std::optional<db::Database> db_;
};

struct ReaderSetup {
  std::string rpc_url;
  std::string ws_url = "ws://127.0.0.1:1/";
  std::string redis_url;
  bool catchup_enabled = false;
  bool checkpoint_writes_enabled = false;
  bool arbitrum = false;
  EvmTimings timings = short_timings();
  redis::Timeouts redis_timeouts;
  // The chain-tip file of an earlier harness, for a restart; a new one when empty.
  std::optional<std::string> tips_file;
  // Whether the deposit sink settles what it takes or holds it for the test.
  test::DepositSink::Tickets deposit_tickets = test::DepositSink::Tickets::Settle;
};

// The record of a run that reads the blocks above `done_through`, as listen begins it.
inline UnfinishedBlocksPtr run_record(std::uint64_t done_through) {
  auto record = std::make_shared<UnfinishedBlocks>();
  record->begin(done_through);
  return record;
}

// A reader of these node URLs with no Redis behind it.
inline ReaderSetup without_redis(std::string rpc_url, std::string ws_url = ReaderSetup{}.ws_url) {
  ReaderSetup s;
  s.rpc_url = std::move(rpc_url);
  s.ws_url = std::move(ws_url);
  s.redis_url = "redis://127.0.0.1:1";
  return s;
}

// Everything a test needs around one BaseReader. Build it on the io_context the test runs.
struct ReaderHarness {
  boost::asio::io_context io;
  // Every deposit and event is taken at once, as by a healthy relayer and broker.
  test::DepositSink deposit_sink;
  test::EventSink event_sink;
  api::ApiCache api{1000, 1000};
  TipDatabase tips;
  std::optional<quorvia::QuorviaAccountCache> cache;
  std::unique_ptr<EvmReader> reader;

  explicit ReaderHarness(const ReaderSetup& setup,
                         std::optional<std::int64_t> stored_height = std::nullopt)
      : deposit_sink(setup.deposit_tickets),
        tips(stored_height, setup.arbitrum ? 42161 : 8453, setup.tips_file) {
    config::VerifierConfig cfg;
    cfg.redis_url = setup.redis_url;
    cfg.quorvia_network_name = "devnet";
    cfg.catchup_enabled = setup.catchup_enabled;
    cfg.checkpoint_writes_enabled = setup.checkpoint_writes_enabled;
    auto c = quorvia::QuorviaAccountCache::create(io.get_executor(), "http://127.0.0.1:1", cfg,
                                                  setup.redis_timeouts);
    EXPECT_TRUE(c) << (c ? "" : c.error().describe());
    cache.emplace(std::move(*c));
    ChainConfig chain;
    chain.rpc_url = setup.rpc_url;
    chain.ws_url = setup.ws_url;
    chain.chain_id = setup.arbitrum ? 42161 : 8453;
    if (setup.arbitrum) {
      reader = std::make_unique<arb::ArbReader>(cfg, chain, *cache, deposit_sink.sender(),
                                                tips.db(), event_sink.sender(), api, setup.timings);
    } else {
      reader =
          std::make_unique<base::BaseReader>(cfg, chain, *cache, deposit_sink.sender(), tips.db(),
                                             event_sink.sender(), api, setup.timings);
    }
  }

  const EvmReaderStatePtr& state() const { return reader->state(); }

  std::vector<std::vector<models::CrossChainDeposit>> deposits() { return deposit_sink.drain(); }
  std::vector<std::vector<common::GenericOtelEventPayload>> events() { return event_sink.drain(); }

  // From now on the deposits go to the relayer at `url` through a publisher of their own, which
  // runs while `io` does.
  void relay_to(const std::string& url, quorvia::RelayerTimings timings) {
    boost::asio::co_spawn(
        io,
        quorvia::DepositPublisher::start_deposits_receiver_channel(
            quorvia::DepositPublisher::create(io.get_executor(), deposit_sink.take_receiver(),
                                              "http://ledger.invalid", url, timings)),
        boost::asio::detached);
  }

  // The live task of one head, run to its end.
  void run_live_block(std::uint64_t n, CheckpointsFlag checkpoints = nullptr) {
    if (!checkpoints) checkpoints = std::make_shared<std::atomic<bool>>(false);
    auto st = state();
    test::run(io, [&]() -> boost::asio::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto transport = eth::HttpTransport::create(ex, st->chain_config.rpc_url);
      eth::Header header;
      header.number = n;
      co_await evm_block_task(st, header, *transport, http::Client(ex), checkpoints,
                              UnfinishedBlock(reader->unfinished(), n, BlockForm::Live));
    }());
  }

  Result<void> run_process_block(std::uint64_t n) {
    return test::run(io, reader->process_block(n));
  }
  // The catch-up's form, told the head the catch-up saw at start-up.
  Result<CatchupBlock> run_process_block(std::uint64_t n, std::optional<std::uint64_t> start_head) {
    auto st = state();
    return test::run(io, [&]() -> boost::asio::awaitable<Result<CatchupBlock>> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto transport = eth::HttpTransport::create(ex, st->chain_config.rpc_url);
      if (!transport) co_return std::unexpected(transport.error());
      http::Client client(ex);
      co_return co_await reader->process_block(*transport, client, n, start_head);
    }());
  }

  // Runs `listen` on two threads until stop(); its result, should it return, in `listen_result`.
  void start_listen() {
    boost::asio::co_spawn(io, reader->listen(), [this](std::exception_ptr e, Result<void> r) {
      std::lock_guard lock(listen_mutex);
      listen_done = true;
      listen_result = e ? Result<void>(fail("listen threw")) : std::move(r);
    });
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void stop() {
    io.stop();
    for (auto& t : threads) t.join();
    threads.clear();
    // Statements still running on the blocking pool post their results back to `io`: it must
    // outlive them.
    for (int i = 0; i < 3000 && blocking_work_in_flight() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(blocking_work_in_flight(), 0u) << "blocking work still running after 30 s";
  }
  std::optional<Result<void>> listen_outcome() {
    std::lock_guard lock(listen_mutex);
    if (!listen_done) return std::nullopt;
    return listen_result;
  }
  ~ReaderHarness() {
    if (!threads.empty()) stop();
  }

  std::vector<std::thread> threads;
  std::mutex listen_mutex;
  bool listen_done = false;
  Result<void> listen_result;

  void add_owner(const std::string& eip55, std::uint8_t key_byte) {
    std::array<std::uint8_t, 32> k;
    k.fill(key_byte);
    cache->evm_deposit_owners->insert_or_assign(eip55, quorvia::Pubkey(k));
  }
  void whitelist(const std::string& origin, std::uint64_t minimum) {
    quorvia::WhitelistedDepositMint m;
    m.data[0] = quorvia::WhitelistedDepositMint::kAccountType;
    std::memcpy(m.data.data() + quorvia::WhitelistedDepositMint::kOriginOffset, origin.data(),
                origin.size());
    for (int i = 0; i < 8; ++i)
      m.data[quorvia::WhitelistedDepositMint::kMinimumOffset + i] =
          static_cast<std::uint8_t>(minimum >> (8 * i));
    cache->whitelisted_deposit_mints->insert_or_assign(origin, m);
  }
};

}  // namespace tidemark::chains::evm::testing
