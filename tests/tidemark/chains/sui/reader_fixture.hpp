#pragma once

// A Sui reader wired to test peers: its channels, an API cache, an SQLite file with the
// chain_tips table (and optionally a Sui row), an account cache on a given Redis URL and short
// timings. Each run of `listen` gets an io_context of its own, so a reader can be stopped and a
// new one started on the same database, as after a restart.

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/channel_sink.hpp"
#include "support/manual_clock.hpp"
#include "support/run.hpp"
#include "tidemark/chains/minter_fixtures.hpp"
#include "tidemark/chains/sui/sui_reader.hpp"

namespace tidemark::chains::sui::testing {

using namespace std::chrono_literals;

inline const std::string kCoin = "0x" + std::string(63, '0') + "2::sui::SUI";

using test::ManualClock;

inline SuiTimings short_timings() {
  SuiTimings t;
  t.retry_pause = 20ms;
  t.idle_pause = 50ms;
  t.request_timeout = 5000ms;
  return t;
}

struct TipRow {
  std::int64_t height = 0;
  std::optional<std::string> cursor;  // none: NULL
};

struct SuiSetup {
  std::string rpc_url;
  std::string ws_url;
  std::string redis_url;
  bool checkpoint_writes_enabled = false;
  std::optional<TipRow> row;  // the Sui row of chain_tips, when there is one
  SuiTimings timings = short_timings();
  // Whether the deposit sink settles what it takes or holds it for the test.
  test::DepositSink::Tickets deposit_tickets = test::DepositSink::Tickets::Settle;
};

class SuiHarness {
 public:
  explicit SuiHarness(SuiSetup setup)
      : setup_(std::move(setup)), deposit_sink_(setup_.deposit_tickets) {
    dir_ = std::filesystem::temp_directory_path() /
           ("tidemark-sui-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "tips.db").string();
    exec(
        "CREATE TABLE chain_tips (chain_id INTEGER, quorvia_network TEXT, height INTEGER, "
        "sui_cursor TEXT, created_at TEXT, updated_at TEXT);");
    if (setup_.row) {
      std::string cursor = setup_.row->cursor ? "'" + *setup_.row->cursor + "'" : "NULL";
      exec("INSERT INTO chain_tips VALUES (101, 'devnet', " + std::to_string(setup_.row->height) +
           ", " + cursor + ", '2025-01-01 00:00:00', '2025-01-01 00:00:00');");
    }
    auto db = db::open_database(file_);
    if (!db) throw std::runtime_error(db.error().describe());
    db_.emplace(std::move(*db));
    config_.redis_url = setup_.redis_url;
    config_.quorvia_network_name = "devnet";
    config_.checkpoint_writes_enabled = setup_.checkpoint_writes_enabled;
    new_run();
  }
  ~SuiHarness() {
    stop();
    std::filesystem::remove_all(dir_);
  }
  SuiHarness(const SuiHarness&) = delete;
  SuiHarness& operator=(const SuiHarness&) = delete;

  quorvia::QuorviaAccountCache& cache() { return *run_->cache; }
  const api::ApiCache& api() const { return api_; }

  // The account cache's maps of the current run: an owner, a whitelisted coin.
  void own(const std::string& address, const quorvia::Pubkey& owner) {
    cache().sui_deposit_owners->insert_or_assign(address, owner);
  }
  void whitelist(const std::string& coin, std::uint64_t minimum) {
    chains::testing::add_whitelisted(*cache().whitelisted_deposit_mints, coin, minimum);
  }

  // Runs `listen` on two threads until stop().
  void start_listen() {
    boost::asio::co_spawn(run_->io, run_->reader->listen(),
                          [run = run_.get()](std::exception_ptr e, Result<void> r) {
                            std::lock_guard lock(run->mutex);
                            run->result = e ? Result<void>(fail("listen threw")) : std::move(r);
                          });
    for (int i = 0; i < 2; ++i) run_->threads.emplace_back([run = run_.get()] { run->io.run(); });
  }
  std::optional<Result<void>> listen_outcome() {
    std::lock_guard lock(run_->mutex);
    return run_->result;
  }
  void stop() {
    if (!run_ || run_->threads.empty()) return;
    run_->io.stop();
    for (auto& t : run_->threads) t.join();
    run_->threads.clear();
    // Statements still running on the blocking pool post their results back to the context;
    // give them time to do so before it goes away.
    std::this_thread::sleep_for(300ms);
  }

  // One owner refresh from Redis, as the cache's refresh loop makes it, on the reader's threads.
  Result<void> refresh_owners() {
    return boost::asio::co_spawn(run_->io, cache().update_deposit_addresses(),
                                 boost::asio::use_future)
        .get();
  }

  // What the current reader logs at shutdown; call after stop().
  void report_at_shutdown() const { run_->reader->report_at_shutdown(); }

  // Stops the reader and builds a new one on the same database, channels and API cache, with an
  // empty account cache (as a restarted service has).
  void restart() {
    stop();
    new_run();
  }

  test::DepositSink& deposit_sink() { return deposit_sink_; }
  // Every list sent so far.
  std::vector<std::vector<models::CrossChainDeposit>> deposits() { return deposit_sink_.drain(); }
  std::vector<std::vector<common::GenericOtelEventPayload>> events() { return event_sink_.drain(); }

  std::optional<TipRow> row() const {
    sqlite3* raw = nullptr;
    sqlite3_open(file_.c_str(), &raw);
    std::optional<TipRow> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT height, sui_cursor FROM chain_tips WHERE chain_id = 101", -1,
                       &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) {
      out.emplace();
      out->height = sqlite3_column_int64(st, 0);
      if (auto* text = sqlite3_column_text(st, 1))
        out->cursor = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return out;
  }

 private:
  struct Run {
    boost::asio::io_context io;
    std::optional<quorvia::QuorviaAccountCache> cache;
    std::unique_ptr<SuiReader> reader;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::optional<Result<void>> result;
  };

  void exec(const std::string& sql) {
    sqlite3* raw = nullptr;
    sqlite3_open(file_.c_str(), &raw);
    sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }

  void new_run() {
    run_ = std::make_unique<Run>();
    auto c = quorvia::QuorviaAccountCache::create(run_->io.get_executor(), "http://127.0.0.1:1",
                                                  config_);
    if (!c) throw std::runtime_error(c.error().describe());
    run_->cache.emplace(std::move(*c));
    ChainConfig chain;
    chain.rpc_url = setup_.rpc_url;
    chain.ws_url = setup_.ws_url;
    chain.chain_id = 101;
    run_->reader = std::make_unique<SuiReader>(config_, chain, *run_->cache, deposit_sink_.sender(),
                                               *db_, event_sink_.sender(), api_, setup_.timings);
  }

  SuiSetup setup_;
  config::VerifierConfig config_;
  std::filesystem::path dir_;
  std::string file_;
  std::optional<db::Database> db_;
  api::ApiCache api_{1000, 1000};
  // Every event is taken at once, as by a healthy broker, and so is every deposit unless the
  // setup holds them.
  test::DepositSink deposit_sink_;
  test::EventSink event_sink_;
  std::unique_ptr<Run> run_;
};

}  // namespace tidemark::chains::sui::testing
