#pragma once

// A Solana reader wired to test peers: its channels, an API cache, an SQLite file with the
// chain_tips table and a Solana row, an account cache on a given Redis URL, a manual clock for
// the chain-tip throttle and short timings. `listen` runs on two threads until stop().

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "infra/async/spawn.hpp"
#include "support/channel_sink.hpp"
#include "support/fake_geyser.hpp"
#include "support/manual_clock.hpp"
#include "support/run.hpp"
#include "tidemark/chains/solana/solana_reader.hpp"

namespace tidemark::chains::solana::testing {

using namespace std::chrono_literals;

using test::ManualClock;

inline SolanaTimings short_timings() {
  SolanaTimings t;
  t.error_pause = 50ms;
  t.silence_timeout = 300ms;
  return t;
}

struct SolanaSetup {
  std::string endpoint;
  std::optional<std::string> token = "secret-token";  // none: no "yellowstone_token" setting
  std::string redis_url;
  bool checkpoint_writes_enabled = false;
  bool tips_table = true;  // false: the chain-tip write fails until create_tips_table()
  SolanaTimings timings = short_timings();
};

class SolanaHarness {
 public:
  explicit SolanaHarness(SolanaSetup setup) : setup_(std::move(setup)) {
    test::use_geyser_test_roots();
    dir_ = std::filesystem::temp_directory_path() /
           ("tidemark-solana-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "tips.db").string();
    if (setup_.tips_table) create_tips_table();
    auto db = db::open_database(file_);
    if (!db) throw std::runtime_error(db.error().describe());
    config_.redis_url = setup_.redis_url;
    config_.quorvia_network_name = "devnet";
    config_.checkpoint_writes_enabled = setup_.checkpoint_writes_enabled;
    auto c = quorvia::QuorviaAccountCache::create(io_.get_executor(), "http://127.0.0.1:1", config_);
    if (!c) throw std::runtime_error(c.error().describe());
    cache_.emplace(std::move(*c));
    ChainConfig chain;
    chain.rpc_url = setup_.endpoint;
    chain.chain_id = 900;
    if (setup_.token) chain.extra_settings["yellowstone_token"] = *setup_.token;
    setup_.timings.tip_clock = clock.clock();
    reader_ =
        std::make_unique<SolanaReader>(config_, chain, *cache_, deposit_sink_.sender(),
                                       std::move(*db), event_sink_.sender(), api_, setup_.timings);
  }
  ~SolanaHarness() {
    stop();
    std::filesystem::remove_all(dir_);
  }
  SolanaHarness(const SolanaHarness&) = delete;
  SolanaHarness& operator=(const SolanaHarness&) = delete;

  ManualClock clock;

  quorvia::QuorviaAccountCache& cache() { return *cache_; }
  const api::ApiCache& api() const { return api_; }
  SolanaReader& reader() { return *reader_; }

  void start_listen() {
    boost::asio::co_spawn(io_, reader_->listen(), [this](std::exception_ptr e, Result<void> r) {
      std::lock_guard lock(mutex_);
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          thrown_ = ex.what();
        }
      } else {
        result_ = std::move(r);
      }
    });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // How listen ended: its result, or the text of what it threw.
  std::optional<Result<void>> result() {
    std::lock_guard lock(mutex_);
    return result_;
  }
  std::optional<std::string> thrown() {
    std::lock_guard lock(mutex_);
    return thrown_;
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return result_ || thrown_;
  }

  void stop() {
    if (threads_.empty()) return;
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Work on the blocking and data-parallel pools posts its result back to the context.
    test::settle_blocking_work();
  }

  // One owner refresh from Redis, as the cache's refresh loop makes it, on the reader's threads.
  Result<void> refresh_owners() {
    return boost::asio::co_spawn(io_, cache_->update_deposit_addresses(), boost::asio::use_future)
        .get();
  }

  // The deposits' receiving end, for a publisher of the caller's; deposits() is empty after.
  Receiver<models::DepositBatch> take_deposits() { return deposit_sink_.take_receiver(); }

  std::vector<std::vector<models::CrossChainDeposit>> deposits() { return deposit_sink_.drain(); }

  void create_tips_table() {
    exec(
        "CREATE TABLE IF NOT EXISTS chain_tips (chain_id INTEGER, quorvia_network TEXT, height "
        "INTEGER, sui_cursor TEXT, created_at TEXT, updated_at TEXT);"
        "INSERT INTO chain_tips VALUES (900, 'devnet', 0, NULL, '2025-01-01 00:00:00', "
        "'2025-01-01 00:00:00');");
  }
  std::optional<std::int64_t> tip() const {
    sqlite3* raw = nullptr;
    sqlite3_open(file_.c_str(), &raw);
    std::optional<std::int64_t> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT height FROM chain_tips WHERE chain_id = 900", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      out = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return out;
  }

 private:
  void exec(const std::string& sql) {
    sqlite3* raw = nullptr;
    sqlite3_open(file_.c_str(), &raw);
    sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }

  SolanaSetup setup_;
  config::VerifierConfig config_;
  std::filesystem::path dir_;
  std::string file_;
  boost::asio::io_context io_;
  std::optional<quorvia::QuorviaAccountCache> cache_;
  api::ApiCache api_{1000, 1000};
  // Every deposit and event is taken at once, as by a healthy relayer and broker.
  test::DepositSink deposit_sink_;
  test::EventSink event_sink_;
  std::unique_ptr<SolanaReader> reader_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::optional<Result<void>> result_;
  std::optional<std::string> thrown_;
};

}  // namespace tidemark::chains::solana::testing
