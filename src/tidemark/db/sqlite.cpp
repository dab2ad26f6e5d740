/*
 * Reads and advances rows of chain_tips in SQLite through one shared connection. open_database
 * makes that connection; each query function packs its statement into a closure, on_pool carries
 * it to a blocking thread, and with_connection runs it there under the connection's lock. A write
 * first checks that the database file is still in place, and its SQL then decides whether the
 * stored row moves. SQLite errors and exceptions of the blocking task both come back as a failed
 * Result.
 */
#include "tidemark/db/sqlite.hpp"

#include <sqlite3.h>

#include <exception>
#include <utility>

#include "infra/async/spawn.hpp"
#include "infra/log.hpp"

namespace tidemark::db {

namespace {

constexpr std::string_view kTarget = "tidemark::db::sqlite";
constexpr std::string_view kPrefix = "sqlite://";
// SQLite retries for this long when another connection holds the file's lock, then the call
// returns busy. The wait happens with the Database mutex held, so other callers of this process
// queue behind it.
constexpr int kBusyTimeoutMs = 5000;

// read_row addresses these columns by position, 0 to 5, so this list and the indexes there must
// change together.
constexpr const char* kFetchSql =
    "SELECT chain_id, quorvia_network, height, sui_cursor, created_at, updated_at FROM chain_tips "
    "WHERE chain_id = ?1 AND quorvia_network = ?2";
// The two-argument MAX compares within the row: a stored 120 stays 120 when 100 is offered and
// becomes 130 when 130 is offered. Late or repeated writes therefore do no harm.
constexpr const char* kUpdateSql =
    "UPDATE chain_tips SET height = MAX(height, ?3) WHERE chain_id = ?1 AND quorvia_network = ?2";
// The last condition compares with the height before the update, so height and cursor move
// together or not at all. With 50 stored, an offered 50 matches no row and the old cursor stays.
constexpr const char* kUpdateSuiSql =
    "UPDATE chain_tips SET height = MAX(height, ?3), sui_cursor = ?4 WHERE chain_id = ?1 AND "
    "quorvia_network = ?2 AND ?3 > height";

// Finalizes its statement when the scope ends. Finalizing a null pointer does nothing, so a return
// after a failed prepare needs no special case. It must live inside the closure given to
// with_connection, where it is destroyed before the lock is let go.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt** out() { return &stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// The text describes the connection's most recent failed call, so take it before anything else
// uses the connection.
Error db_error(sqlite3* conn) { return Error(sqlite3_errmsg(conn)); }

// A write to a file removed or renamed since it was opened lands on the old inode and is lost
// without an error: report it as a failed write instead.
Result<void> check_file_in_place(sqlite3* conn) {
  int moved = 0;
  // Only a definite yes stops the write: a file layer that doesn't know this request returns an
  // error code, which counts as in place.
  if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
    return fail("database file was removed or renamed since it was opened");
  return {};
}

Result<void> prepare(sqlite3* conn, const char* sql, Statement& stmt) {
  if (sqlite3_prepare_v2(conn, sql, -1, stmt.out(), nullptr) != SQLITE_OK) {
    return std::unexpected(db_error(conn));
  }
  return {};
}

// Binds the two parameters that all three statements number alike: ?1 the chain, ?2 the network.
// SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the call.
Result<void> bind_key(sqlite3* conn, sqlite3_stmt* stmt, std::int64_t chain_id,
                      const std::string& network) {
  if (sqlite3_bind_int64(stmt, 1, chain_id) != SQLITE_OK ||
      sqlite3_bind_text(stmt, 2, network.data(), static_cast<int>(network.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    return std::unexpected(db_error(conn));
  }
  return {};
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

Error invalid_type(sqlite3_stmt* stmt, int index) {
  return Error("Invalid column type " + std::string(type_name(sqlite3_column_type(stmt, index))) +
               " at index: " + std::to_string(index) +
               ", name: " + sqlite3_column_name(stmt, index));
}

// The type is checked first because sqlite3_column_text would silently turn a number into text.
// The length comes from sqlite3_column_bytes, asked after the text call so that it counts the
// UTF-8 form, and a NUL inside the value is kept.
Result<std::string> text_column(sqlite3_stmt* stmt, int index) {
  if (sqlite3_column_type(stmt, index) != SQLITE_TEXT)
    return std::unexpected(invalid_type(stmt, index));
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
}

// Strict like text_column: a stored 5.0 is an error here, where SQLite itself would convert it to
// 5.
Result<std::int64_t> int_column(sqlite3_stmt* stmt, int index) {
  if (sqlite3_column_type(stmt, index) != SQLITE_INTEGER) {
    return std::unexpected(invalid_type(stmt, index));
  }
  return sqlite3_column_int64(stmt, index);
}

Result<std::chrono::local_seconds> datetime_column(sqlite3_stmt* stmt, int index) {
  auto text = text_column(stmt, index);
  if (!text) return std::unexpected(text.error());
  auto parsed = parse_sql_datetime(*text);
  if (!parsed) {
    return fail("Conversion error from type Text at index: " + std::to_string(index) +
                ", expected a date and time as %Y-%m-%d %H:%M:%S, got \"" + *text + "\"");
  }
  return *parsed;
}

// Needs a statement standing on a row. Checks the columns one by one and returns the first
// failure, so with several bad columns the order here, dates first, decides which one is reported.
Result<ChainTip> read_row(sqlite3_stmt* stmt) {
  ChainTip tip;
  auto created = datetime_column(stmt, 4);
  if (!created) return std::unexpected(created.error());
  auto updated = datetime_column(stmt, 5);
  if (!updated) return std::unexpected(updated.error());
  auto chain_id = int_column(stmt, 0);
  if (!chain_id) return std::unexpected(chain_id.error());
  auto height = int_column(stmt, 2);
  if (!height) return std::unexpected(height.error());
  auto network = text_column(stmt, 1);
  if (!network) return std::unexpected(network.error());
  // The cursor is the one column that may be NULL, which leaves the optional empty. A value that
  // is neither NULL nor text is still an error.
  if (sqlite3_column_type(stmt, 3) != SQLITE_NULL) {
    auto cursor = text_column(stmt, 3);
    if (!cursor) return std::unexpected(cursor.error());
    tip.sui_cursor = std::move(*cursor);
  }
  tip.chain_id = *chain_id;
  tip.quorvia_network = std::move(*network);
  tip.height = *height;
  tip.created_at = *created;
  tip.updated_at = *updated;
  return tip;
}

// Runs one statement on the blocking pool; a failure of the blocking task becomes an error.
// Callers keep the task in a named variable: g++ 12 mishandles temporaries with non-trivial
// destructors inside co_await expressions.
template <class T, class F>
boost::asio::awaitable<Result<T>> on_pool(F& f) {
  try {
    // The closure is moved out of the caller's variable, so a task can be run once. Whatever it
    // captured by reference stays in the caller's frame, which is suspended until this coroutine
    // ends.
    auto work = run_blocking(std::move(f));
    co_return co_await std::move(work);
  } catch (const std::exception& e) {
    co_return fail("Failed to run database task: " + std::string(e.what()));
  } catch (...) {
    co_return fail("Failed to run database task");
  }
}

// Reads two decimal digits, "07" giving 7, or returns -1 when either is not a digit. The caller
// must make sure that at + 1 is inside the text.
int two_digits(std::string_view s, std::size_t at) {
  char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

}  // namespace

// Runs when the last Database copy is gone. A null connection is allowed and does nothing.
Database::Shared::~Shared() { sqlite3_close_v2(connection); }

std::optional<std::chrono::local_seconds> parse_sql_datetime(std::string_view s) {
  using namespace std::chrono;
  // YYYY-MM-DD HH:MM:SS
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  // The year is read as two pairs: "2024" gives hi 20 and lo 24, then 20 * 100 + 24. A sign or a
  // space in any pair shows up as -1 and is refused below.
  int hi = two_digits(s, 0), lo = two_digits(s, 2);
  int mo = two_digits(s, 5), d = two_digits(s, 8);
  int h = two_digits(s, 11), mi = two_digits(s, 14), sec = two_digits(s, 17);
  if (hi < 0 || lo < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  year_month_day date{year(hi * 100 + lo), month(static_cast<unsigned>(mo)),
                      day(static_cast<unsigned>(d))};
  // Refuses dates that have digits in range of the pattern but do not exist, such as month 13, day
  // 0 or 2023-02-29.
  if (!date.ok()) return std::nullopt;
  return local_days(date) + hours(h) + minutes(mi) + seconds(sec);
}

Result<Database> open_database(std::string_view database_url) {
  std::string_view name = database_url;
  if (name.size() >= kPrefix.size() && name.starts_with(kPrefix))
    name.remove_prefix(kPrefix.size());
  // c_str() would end the name at the NUL, and SQLite would open or create a file with the
  // shortened name.
  if (name.find('\0') != std::string_view::npos) {
    return fail("Invalid database file name: it contains a NUL byte");
  }
  std::string file(name);
  sqlite3* conn = nullptr;
  // NOMUTEX turns off SQLite's own lock on the connection, which leaves the Database mutex as the
  // thing that keeps threads apart. Code that uses the connection outside with_connection breaks
  // that.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &conn, flags, nullptr);
  auto shared = std::make_shared<Database::Shared>();
  shared->connection = conn;  // closed by Shared also on failure
  if (rc != SQLITE_OK) {
    // Without a handle there is no connection to ask for a message, so the text is made from the
    // result code alone.
    if (conn == nullptr) return fail(sqlite3_errstr(rc));
    return std::unexpected(db_error(conn));
  }
  if (sqlite3_extended_result_codes(conn, 1) != SQLITE_OK ||
      sqlite3_busy_timeout(conn, kBusyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(db_error(conn));
  }
  return Database(std::move(shared));
}

boost::asio::awaitable<Result<ChainTip>> fetch_chain_tip(Database db, std::int64_t chain_id,
                                                         std::string network) {
  // The closure owns copies of all it needs, including a Database copy that keeps the connection
  // open while it runs.
  auto task = [db, chain_id, network = std::move(network)] {
    return db.with_connection([&](sqlite3* conn) -> Result<ChainTip> {
      Statement stmt;
      if (auto r = prepare(conn, kFetchSql, stmt); !r) return std::unexpected(r.error());
      if (auto r = bind_key(conn, stmt.get(), chain_id, network); !r) {
        return std::unexpected(r.error());
      }
      int rc = sqlite3_step(stmt.get());
      // No row is reported as an error with its own text, apart from SQLite's failures. One step
      // is enough as long as the key pair names a single row.
      if (rc == SQLITE_DONE) return fail("Query returned no rows");
      if (rc != SQLITE_ROW) return std::unexpected(db_error(conn));
      return read_row(stmt.get());
    });
  };
  co_return co_await on_pool<ChainTip>(task);
}

boost::asio::awaitable<Result<void>> update_chain_tip(Database db, std::int64_t chain_id,
                                                      std::string network, std::int64_t height,
                                                      WriteBegun begun) {
  // network and begun are captured by reference because they live in this coroutine's frame, which
  // waits for the task before it ends; network is also needed again for the log line.
  auto task = [db, chain_id, &network, height, &begun] {
    return db.with_connection([&](sqlite3* conn) -> Result<void> {
      // Runs with the lock already held, so a write still waiting its turn has not begun. It comes
      // before the file check, so a caller may be told of a write that then fails.
      if (begun) begun();
      if (auto in_place = check_file_in_place(conn); !in_place) return in_place;
      Statement stmt;
      if (auto p = prepare(conn, kUpdateSql, stmt); !p) return p;
      if (auto b = bind_key(conn, stmt.get(), chain_id, network); !b) return b;
      if (sqlite3_bind_int64(stmt.get(), 3, height) != SQLITE_OK) {
        return std::unexpected(db_error(conn));
      }
      // An UPDATE yields no rows, so SQLITE_DONE means success, also when it matched nothing.
      if (sqlite3_step(stmt.get()) != SQLITE_DONE) return std::unexpected(db_error(conn));
      return {};
    });
  };
  auto r = co_await on_pool<void>(task);
  if (r) {
    // The height logged is the one offered; the stored one may already be higher.
    log::info(kTarget, "Checkpoint saved for network: {} chain id: {} height: {}", network,
              chain_id, height);
  }
  co_return r;
}

boost::asio::awaitable<Result<void>> update_sui_chain_tip(Database db, std::int64_t chain_id,
                                                          std::string network, std::int64_t height,
                                                          std::string cursor, WriteBegun begun) {
  auto task = [db, chain_id, &network, height, &cursor, &begun] {
    // Carries the number of changed rows out of the lock, which the caller's log line depends on.
    return db.with_connection([&](sqlite3* conn) -> Result<int> {
      if (begun) begun();
      if (auto in_place = check_file_in_place(conn); !in_place) {
        return std::unexpected(in_place.error());
      }
      Statement stmt;
      if (auto p = prepare(conn, kUpdateSuiSql, stmt); !p) return std::unexpected(p.error());
      if (auto b = bind_key(conn, stmt.get(), chain_id, network); !b) {
        return std::unexpected(b.error());
      }
      if (sqlite3_bind_int64(stmt.get(), 3, height) != SQLITE_OK ||
          sqlite3_bind_text(stmt.get(), 4, cursor.data(), static_cast<int>(cursor.size()),
                            SQLITE_TRANSIENT) != SQLITE_OK) {
        return std::unexpected(db_error(conn));
      }
      if (sqlite3_step(stmt.get()) != SQLITE_DONE) return std::unexpected(db_error(conn));
      // Has to be read before the lock is released: the count belongs to the connection, and the
      // next write would replace it.
      return sqlite3_changes(conn);
    });
  };
  auto changed = co_await on_pool<int>(task);
  if (!changed) co_return std::unexpected(changed.error());
  // Zero rows means that the height was not above the stored one or that the row does not exist.
  // Both count as success, only without a log line.
  if (*changed > 0) {
    log::info(kTarget, "SUI: Checkpoint saved for network: {} chain id: {} height: {} digest: {}",
              network, chain_id, height, cursor);
  }
  co_return Result<void>{};
}

}  // namespace tidemark::db
