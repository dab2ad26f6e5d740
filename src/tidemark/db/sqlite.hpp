#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "infra/error.hpp"

struct sqlite3;

namespace tidemark::db {

// The one SQLite connection of the process behind one blocking lock. Copies share both; every
// statement takes the lock on a thread of the blocking pool and holds it for that statement only.
class Database {
 public:
  // Runs `f(sqlite3*)` with the lock held. Blocking: call it on the blocking pool.
  template <class F>
  auto with_connection(F&& f) const {
    std::lock_guard lock(shared_->mutex);
    return f(shared_->connection);
  }

 private:
  friend Result<Database> open_database(std::string_view database_url);
  struct Shared {
    std::mutex mutex;
    sqlite3* connection = nullptr;
    ~Shared();
  };
  explicit Database(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// One row of chain_tips.
struct ChainTip {
  std::int64_t chain_id = 0;
  std::string quorvia_network;
  std::int64_t height = 0;
  std::optional<std::string> sui_cursor;
  std::chrono::local_seconds created_at{};
  std::chrono::local_seconds updated_at{};
};

// Opens (creating the file if needed) the database named by `database_url`: a "sqlite://" prefix
// is dropped, the rest is the file name (or a "file:" URI). Read-write, extended result codes,
// busy timeout 5000 ms.
Result<Database> open_database(std::string_view database_url);

// The row of (chain_id, network); "Query returned no rows" without one.
boost::asio::awaitable<Result<ChainTip>> fetch_chain_tip(Database db, std::int64_t chain_id,
                                                         std::string network);

// Called on the blocking pool once a write holds the database, just before its statement: from
// then on it is under way, and an exit lets it finish.
using WriteBegun = std::function<void()>;

// Raises the stored height to `height` (never lowers it). Succeeds also when no row matched.
boost::asio::awaitable<Result<void>> update_chain_tip(Database db, std::int64_t chain_id,
                                                      std::string network, std::int64_t height,
                                                      WriteBegun begun = {});

// Sets height and cursor together, only when `height` is above the stored height.
boost::asio::awaitable<Result<void>> update_sui_chain_tip(Database db, std::int64_t chain_id,
                                                          std::string network, std::int64_t height,
                                                          std::string cursor,
                                                          WriteBegun begun = {});

// Parses "%Y-%m-%d %H:%M:%S" strictly (no zone, no fraction, no "T").
std::optional<std::chrono::local_seconds> parse_sql_datetime(std::string_view text);

}  // namespace tidemark::db
