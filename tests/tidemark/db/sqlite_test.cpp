/*
 * Checks how chain tips are read from and written to a real SQLite file, made anew for each
 * fixture test in its own temporary directory. A test prepares tables and rows through a separate
 * raw connection, passes a fetch or update on the opened database to run, then looks at the
 * returned value or error text, the row as stored and the log lines. Those lines come in through a
 * log observer that the fixture installs and removes around each test. The table has to be created
 * before a statement needs it, because opening the database alone does not make it. The last test
 * checks the date parser alone, without a file.
 */
#include "tidemark/db/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "infra/log.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace tidemark::db {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using tidemark::test::run;

std::string shipped_schema() {
  // An empty schema is only recorded as a failure here; the test goes on, so a later "no such
  // table" can follow from it.
  auto schema = tidemark::test::chain_tips_schema();
  EXPECT_FALSE(schema.empty()) << "db/chain_tips.sql";
  return schema;
}

// A second, independent connection for setting up and inspecting the file.
class Side {
 public:
  // sqlite3_open creates a file that does not exist yet, so a temporary Side with one exec is
  // enough to lay down a new database.
  explicit Side(const fs::path& file) { EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK); }
  ~Side() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << "\n"
        << sql;
    // The error text is allocated by SQLite and must go back through sqlite3_free, which does
    // nothing for the null left by a successful call.
    sqlite3_free(err);
  }
  // Returns height and cursor joined by a space, such as "150 NULL", or "none" when no row
  // matches. The coalesce turns a NULL cursor into text, so the column pointer is not null when it
  // is appended to the string.
  std::string row(std::int64_t chain, const std::string& net) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_,
                       "SELECT height, coalesce(sui_cursor, 'NULL') FROM chain_tips "
                       "WHERE chain_id = ?1 AND quorvia_network = ?2",
                       -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, chain);
    sqlite3_bind_text(st, 2, net.c_str(), -1, SQLITE_TRANSIENT);
    std::string out = "none";
    if (sqlite3_step(st) == SQLITE_ROW) {
      out = std::to_string(sqlite3_column_int64(st, 0)) + " " +
            reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    }
    // The statement has to be finalized before the destructor runs, since sqlite3_close refuses to
    // close a connection that still has open statements.
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class ChainTipStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run side by side out of each other's files.
    dir_ = fs::temp_directory_path() / ("tidemark-db-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    file_ = dir_ / "tips.db";
    // The observer captures this, so it must not outlive the fixture; TearDown takes it out first.
    // Each line is kept as "LEVEL target: message", the form the tests compare with.
    log::set_observer([this](log::Level l, std::string_view target, std::string_view msg) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::level_name(l)) + " " + std::string(target) + ": " +
                       std::string(msg));
    });
  }
  void TearDown() override {
    log::set_observer(nullptr);
    fs::remove_all(dir_);
  }
  // The temporary Side closes at the end of its statement, so the schema is in the file and that
  // connection is gone before the database under test is opened.
  Database open_with_table() {
    Side(file_).exec(shipped_schema());
    return open();
  }
  Database open() {
    auto db = open_database("sqlite://" + file_.string());
    EXPECT_TRUE(db.has_value()) << db.error().describe();
    return *db;
  }
  std::vector<std::string> take_lines() {
    std::lock_guard lock(mutex_);
    // The exchange leaves the list empty, so a second call in the same test returns just the lines
    // logged since the first.
    return std::exchange(lines_, {});
  }

  fs::path dir_, file_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(ChainTipStore, FetchReadsTheRowWithOrWithoutCursor) {
  auto db = open_with_table();
  // These inserts name no columns, so the values must follow the table's column order: chain,
  // network, height, cursor, created, updated.
  Side(file_).exec(
      "INSERT INTO chain_tips VALUES (8453, 'devnet', 120, NULL, '2025-01-31 23:59:07', "
      "'2024-02-29 00:00:00');"
      "INSERT INTO chain_tips VALUES (101, 'devnet', 7, 'Cursor58', '2025-01-01 00:00:00', "
      "'2025-01-01 00:00:01');");
  auto base = run(fetch_chain_tip(db, 8453, "devnet"));
  ASSERT_TRUE(base.has_value()) << base.error().describe();
  EXPECT_EQ(base->chain_id, 8453);
  EXPECT_EQ(base->quorvia_network, "devnet");
  EXPECT_EQ(base->height, 120);
  EXPECT_EQ(base->sui_cursor, std::nullopt);
  using namespace std::chrono;
  // The expected value is a local_days time, which carries no time zone: the stored text is read
  // as it stands, without any shift.
  EXPECT_EQ(base->created_at, local_days(2025y / 1 / 31) + 23h + 59min + 7s);
  EXPECT_EQ(base->updated_at, local_days(2024y / 2 / 29));

  auto sui = run(fetch_chain_tip(db, 101, "devnet"));
  ASSERT_TRUE(sui.has_value());
  EXPECT_EQ(sui->sui_cursor, "Cursor58");

  // The chain exists but under another network, so this shows that both values take part in the
  // lookup.
  auto missing = run(fetch_chain_tip(db, 8453, "mainnet"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().describe(), "Query returned no rows");
  EXPECT_TRUE(take_lines().empty());
}

TEST_F(ChainTipStore, FetchRejectsMalformedDatesAndWrongTypes) {
  // Without NOT NULL constraints, so that NULLs can be stored where the service needs values.
  Side(file_).exec(
      "CREATE TABLE chain_tips (chain_id INTEGER, quorvia_network TEXT, height INTEGER, "
      "sui_cursor TEXT, created_at TEXT, updated_at TEXT)");
  auto db = open();
  struct Row {
    const char* values;  // chain_id 1 .. n, network 'n'
    const char* error_start;
  };
  // Each entry spoils a single column and keeps the others valid, so the expected error can come
  // from that column only. The indexes in the messages count from zero: height, the third column,
  // is index 2.
  const std::vector<Row> rows = {
      {"'n', 1, NULL, '2025-01-31T23:59:07', '2025-01-31 23:59:07'", "Conversion error"},
      {"'n', 1, NULL, '2025-01-31 23:59:07.5', '2025-01-31 23:59:07'", "Conversion error"},
      {"'n', 1, NULL, '2025-01-31 23:59:07Z', '2025-01-31 23:59:07'", "Conversion error"},
      {"'n', 1, NULL, '2025-01-31 23:59:07+00:00', '2025-01-31 23:59:07'", "Conversion error"},
      {"'n', 1, NULL, '2025-02-30 00:00:00', '2025-01-31 23:59:07'", "Conversion error"},
      {"'n', 1, NULL, '2025-01-31 24:00:00', '2025-01-31 23:59:07'", "Conversion error"},
      {"'n', 1, NULL, '2025-1-31 23:59:07', '2025-01-31 23:59:07'", "Conversion error"},
      {"'n', 1, NULL, '2025-01-31 23:59:07', '2025-01-31'", "Conversion error"},
      // TEXT affinity stores the number as text, which then does not parse.
      {"'n', 1, NULL, 1700000000, '2025-01-31 23:59:07'", "Conversion error"},
      {"'n', NULL, NULL, '2025-01-31 23:59:07', '2025-01-31 23:59:07'",
       "Invalid column type Null at index: 2, name: height"},
      {"'n', 1, NULL, NULL, '2025-01-31 23:59:07'",
       "Invalid column type Null at index: 4, name: created_at"},
      {"'n', 'tall', NULL, '2025-01-31 23:59:07', '2025-01-31 23:59:07'",
       "Invalid column type Text at index: 2, name: height"},
      {"'n', 1.5, NULL, '2025-01-31 23:59:07', '2025-01-31 23:59:07'", "Invalid column type Real"},
      {"'n', 1, x'00', '2025-01-31 23:59:07', '2025-01-31 23:59:07'",
       "Invalid column type Blob at index: 3, name: sui_cursor"},
  };
  Side side(file_);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The loop index plus one becomes the chain id, which lets the second loop fetch precisely the
    // row that belongs to each expected error. INTEGER affinity leaves 'tall' as text and 1.5 as a
    // real, so both reach the reader with the wrong type.
    side.exec("INSERT INTO chain_tips VALUES (" + std::to_string(i + 1) + ", " + rows[i].values +
              ")");
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].values);
    auto r = run(fetch_chain_tip(db, static_cast<std::int64_t>(i + 1), "n"));
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, as the entries for conversion errors leave out the detail that
    // follows.
    EXPECT_TRUE(r.error().describe().starts_with(rows[i].error_start)) << r.error().describe();
  }
}

TEST_F(ChainTipStore, UpdateNeverLowersTheHeightAndLogsEvenWithoutARow) {
  auto db = open_with_table();
  Side side(file_);
  side.exec(
      "INSERT INTO chain_tips (chain_id, quorvia_network, height) VALUES (8453, 'devnet', 100)");
  ASSERT_TRUE(run(update_chain_tip(db, 8453, "devnet", 150)).has_value());
  EXPECT_EQ(side.row(8453, "devnet"), "150 NULL");
  // 90 is below the stored 150, so the row stays as it is, yet the call succeeds and logs the 90
  // it was given, not the height in the table.
  ASSERT_TRUE(run(update_chain_tip(db, 8453, "devnet", 90)).has_value());
  EXPECT_EQ(side.row(8453, "devnet"), "150 NULL");
  // No Solana row: nothing changes, the line is still written.
  ASSERT_TRUE(run(update_chain_tip(db, 900, "devnet", 5)).has_value());
  EXPECT_EQ(side.row(900, "devnet"), "none");
  EXPECT_EQ(
      take_lines(),
      (std::vector<std::string>{
          "INFO tidemark::db::sqlite: Checkpoint saved for network: devnet chain id: 8453 height: "
          "150",
          "INFO tidemark::db::sqlite: Checkpoint saved for network: devnet chain id: 8453 height: "
          "90",
          "INFO tidemark::db::sqlite: Checkpoint saved for network: devnet chain id: 900 height: 5",
      }));
}

TEST_F(ChainTipStore, SuiUpdateChangesHeightAndCursorOnlyWhenHigher) {
  auto db = open_with_table();
  Side side(file_);
  side.exec(
      "INSERT INTO chain_tips (chain_id, quorvia_network, height, sui_cursor) "
      "VALUES (101, 'devnet', 10, 'old')");
  // Same height, new cursor: nothing changes, no line, still a success.
  ASSERT_TRUE(run(update_sui_chain_tip(db, 101, "devnet", 10, "new")).has_value());
  ASSERT_TRUE(run(update_sui_chain_tip(db, 101, "devnet", 9, "lower")).has_value());
  EXPECT_EQ(side.row(101, "devnet"), "10 old");
  EXPECT_TRUE(take_lines().empty());

  // 11 is above the stored 10, so height and cursor move together. In the calls before, 10 and 9
  // were not higher, and the cursor stayed "old" as well.
  ASSERT_TRUE(run(update_sui_chain_tip(db, 101, "devnet", 11, "next")).has_value());
  EXPECT_EQ(side.row(101, "devnet"), "11 next");
  // No row: success without a line.
  ASSERT_TRUE(run(update_sui_chain_tip(db, 101, "mainnet", 50, "c")).has_value());
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{"INFO tidemark::db::sqlite: SUI: Checkpoint saved for "
                                      "network: devnet chain id: 101 height: 11 digest: next"}));
}

TEST_F(ChainTipStore, BoundParametersAreNeverSql) {
  auto db = open_with_table();
  Side side(file_);
  side.exec("INSERT INTO chain_tips (chain_id, quorvia_network, height) VALUES (1, 'a''b', 1)");
  ASSERT_TRUE(run(update_chain_tip(db, 1, "a'b", 2)).has_value());
  // Pasted into the SQL text, this network would make the condition true for the row and raise its
  // height to 99. As a bound value it matches no network, so the call succeeds and the height
  // stays 2.
  ASSERT_TRUE(run(update_chain_tip(db, 1, "x' OR '1'='1", 99)).has_value());
  EXPECT_EQ(side.row(1, "a'b"), "2 NULL");
}

TEST_F(ChainTipStore, MissingTableFailsEveryStatementWithTheDatabaseError) {
  // Opening succeeds without the table; the error appears only when a statement is run.
  auto db = open();  // a new, empty file
  auto f = run(fetch_chain_tip(db, 8453, "devnet"));
  auto u = run(update_chain_tip(db, 8453, "devnet", 1));
  auto s = run(update_sui_chain_tip(db, 101, "devnet", 1, "c"));
  ASSERT_FALSE(f.has_value());
  ASSERT_FALSE(u.has_value());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(f.error().describe(), "no such table: chain_tips");
  EXPECT_EQ(u.error().describe(), "no such table: chain_tips");
  EXPECT_EQ(s.error().describe(), "no such table: chain_tips");
  EXPECT_TRUE(take_lines().empty());
}

// SQLite would write on to the old inode of a removed or replaced file and report success; the
// next start would then read a tip that never moved. Both writes fail instead, and no file is
// made in its place.
TEST_F(ChainTipStore, WritesToARemovedOrReplacedFileFail) {
  // The first round leaves no file at the path, the second puts a fresh database with an empty
  // table there. The connection from before the removal is used in both.
  for (const bool replaced : {false, true}) {
    auto db = open_with_table();
    Side(file_).exec(
        "INSERT INTO chain_tips (chain_id, quorvia_network, height) VALUES (8453, 'devnet', 1), "
        "(101, 'devnet', 1)");
    fs::remove(file_);
    if (replaced) Side(file_).exec(shipped_schema());
    auto u = run(update_chain_tip(db, 8453, "devnet", 2));
    auto s = run(update_sui_chain_tip(db, 101, "devnet", 2, "c"));
    ASSERT_FALSE(u.has_value()) << replaced;
    ASSERT_FALSE(s.has_value()) << replaced;
    EXPECT_EQ(u.error().describe(), "database file was removed or renamed since it was opened");
    EXPECT_EQ(s.error().describe(), "database file was removed or renamed since it was opened");
    // In the first round this proves that the failed writes did not create the file again; in the
    // second, that the replacement is still there.
    EXPECT_EQ(fs::exists(file_), replaced);
    if (replaced) {
      EXPECT_EQ(Side(file_).row(8453, "devnet"), "none");
    }
    // Clears the replacement so that the next round or the teardown starts from no file. In the
    // first round there is nothing left to remove, which fs::remove reports by returning false
    // rather than throwing.
    fs::remove(file_);
  }
}

TEST_F(ChainTipStore, LockedFileIsWaitedFor) {
  auto db = open_with_table();
  Side(file_).exec(
      "INSERT INTO chain_tips (chain_id, quorvia_network, height) VALUES (8453, 'devnet', 1)");
  std::promise<void> locked;
  std::thread holder([&] {
    Side other(file_);
    other.exec("BEGIN EXCLUSIVE");
    // Signalled only after the exclusive lock is held, so the update below cannot slip in before
    // it. The lock is then kept for 200 ms.
    locked.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.exec("COMMIT");
  });
  locked.get_future().wait();
  // Without the busy timeout this fails at once with "database is locked".
  auto r = run(update_chain_tip(db, 8453, "devnet", 2));
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  holder.join();
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(Side(file_).row(8453, "devnet"), "2 NULL");
}

TEST_F(ChainTipStore, DatabaseUrlForms) {
  // The working directory belongs to the whole process, so it is saved here and put back once the
  // relative names are done. The checks in between are EXPECTs, which do not return early and skip
  // that step.
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  // "sqlite://" + a relative path: relative to the working directory.
  EXPECT_TRUE(open_database("sqlite://rel.db").has_value());
  EXPECT_TRUE(fs::exists(dir_ / "rel.db"));
  // One slash after the colon is no prefix: the whole text is the file name.
  fs::create_directory(dir_ / "sqlite:");
  EXPECT_TRUE(open_database("sqlite:/one.db").has_value());
  EXPECT_TRUE(fs::exists(dir_ / "sqlite:" / "one.db"));
  // A plain path and an absolute path after the prefix.
  EXPECT_TRUE(open_database("plain.db").has_value());
  EXPECT_TRUE(fs::exists(dir_ / "plain.db"));
  EXPECT_TRUE(open_database("sqlite://" + (dir_ / "abs.db").string()).has_value());
  EXPECT_TRUE(fs::exists(dir_ / "abs.db"));
  fs::current_path(cwd);

  // The NUL is added as a single char, since a literal converted from a C string would end at it
  // and the rest of the name would be lost.
  auto nul = open_database(std::string("sqlite://a") + '\0' + "b.db");
  ASSERT_FALSE(nul.has_value());
  EXPECT_NE(nul.error().describe().find("NUL"), std::string::npos);
  auto nodir = open_database("sqlite://" + (dir_ / "no" / "such" / "dir.db").string());
  ASSERT_FALSE(nodir.has_value());
  EXPECT_EQ(nodir.error().describe(), "unable to open database file");
}

TEST(SqlDateTime, StrictForm) {
  using namespace std::chrono;
  EXPECT_EQ(parse_sql_datetime("2025-01-31 23:59:07"),
            local_days(2025y / 1 / 31) + 23h + 59min + 7s);
  EXPECT_EQ(parse_sql_datetime("2000-02-29 00:00:00"), local_days(2000y / 2 / 29));
  // 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2000 has one. The
  // text starting with "+025" has the right length of 19 characters, so a length check alone would
  // let it through.
  for (const char* bad :
       {"1900-02-29 00:00:00", "2025-13-01 00:00:00", "2025-01-31 23:60:00", "2025-01-31 23:59:60",
        " 2025-01-31 23:59:07", "2025-01-31 23:59:07 ", "+025-01-31 23:59:07", ""}) {
    EXPECT_FALSE(parse_sql_datetime(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tidemark::db
