/*
 * Checks the throttle that limits how often a chain tip reaches the database, first alone and then
 * through real SQLite files. The `TipThrottle` tests drive `LastTipWrite` with fixed instants: a
 * caller takes a slot for a height, then reports the height as stored or gives the slot back. The
 * `ThrottledWrite` tests run the full write path, where one shared record spans all calls of a
 * test and time stands still until the test moves it. They judge a write by the height in the
 * table, the recorded instant and the captured log lines.
 */
#include "tidemark/chains/util.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <mutex>
#include <random>

#include "infra/log.hpp"
#include "support/run.hpp"

namespace tidemark::chains {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::run;

TEST(TipThrottle, DueRule) {
  const Clock::time_point t0{std::chrono::hours(1000)};
  struct Case {
    const char* name;
    std::optional<Clock::time_point> last;
    Clock::time_point now;
    Clock::duration interval;
    bool due;
  };
  const std::vector<Case> cases = {
      {"nothing written yet", std::nullopt, t0, 60s, true},
      {"just under the interval", t0, t0 + 60s - 1ns, 60s, false},
      {"exactly the interval", t0, t0 + 60s, 60s, true},
      {"interval 0, same instant", t0, t0, 0s, true},
      {"stored instant later than now counts as no time passed", t0 + 5s, t0, 1s, false},
      {"stored instant later than now, interval 0", t0 + 5s, t0, 0s, true},
  };
  for (const auto& c : cases) {
    // A fresh record for each case. Seeding uses interval 0 and height 1, so the take under test,
    // at height 2, can be refused for its time alone.
    LastTipWrite w;
    if (c.last) {
      ASSERT_TRUE(w.take(*c.last, 0s, 1)) << c.name;
    }
    EXPECT_EQ(w.take(c.now, c.interval, 2).has_value(), c.due) << c.name;
    // A refused take must leave the earlier instant in place: in the second case the record stays
    // t0 and does not become t0 + 60s - 1ns.
    EXPECT_EQ(w.last(), c.due ? c.now : c.last) << c.name << ": a slot taken is recorded";
  }
}

// A failed write gives its slot back, unless a later write has taken one since.
TEST(TipThrottle, GivingBackRestoresTheRecordBeforeTheSlot) {
  const Clock::time_point t0{std::chrono::hours(1000)};
  LastTipWrite w;
  auto first = w.take(t0, 60s, 1);
  ASSERT_TRUE(first);
  // Nothing was recorded before this slot, so giving it back clears the record, and the next take
  // at the very same t0 succeeds.
  w.give_back(*first);
  EXPECT_EQ(w.last(), std::nullopt);

  auto written = w.take(t0, 60s, 1);
  // Due exactly 60 s after `written`. This slot has to remember t0, the record it replaced, so
  // that giving it back can restore it.
  auto failing = w.take(t0 + 60s, 60s, 2);
  ASSERT_TRUE(written && failing);
  w.give_back(*failing);
  EXPECT_EQ(w.last(), t0);
  auto later = w.take(t0 + 120s, 60s, 3);
  ASSERT_TRUE(later);
  // The same slot comes back again, now that t0 + 120s is on record. Restoring t0 here would make
  // a write at t0 + 121s look due, one second after the last one.
  w.give_back(*failing);
  EXPECT_EQ(w.last(), t0 + 120s) << "a slot given back late leaves the newer record";
}

// A height not above the highest stored (written, or read at the start) would store nothing
// new: it takes no turn, so the next write that would is not held back for an interval.
TEST(TipThrottle, AHeightThatStoresNothingNewTakesNoTurn) {
  const Clock::time_point t0{std::chrono::hours(1000)};
  LastTipWrite w;
  // Reporting a stored height records no instant. The two refusals that follow therefore come from
  // the height alone, as no earlier write holds them back.
  w.stored(10);
  EXPECT_FALSE(w.take(t0, 60s, 10));
  EXPECT_FALSE(w.take(t0, 60s, 9));
  EXPECT_EQ(w.last(), std::nullopt);
  ASSERT_TRUE(w.take(t0, 60s, 11));
  w.stored(11);
  w.stored(5);  // the highest stays
  // The interval has passed, so only the height can refuse 11. Had `stored(5)` lowered the mark,
  // 11 would have been let through.
  EXPECT_FALSE(w.take(t0 + 60s, 60s, 11));
  EXPECT_TRUE(w.take(t0 + 60s, 60s, 12));
}

// Gives each test its own directory, a clock set by hand, a fresh throttle record and a capture of
// the log lines.
class ThrottledWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tidemark-tip-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    // The observer holds `this`, so it must be removed before the fixture is destroyed; `TearDown`
    // does that.
    log::set_observer([this](log::Level l, std::string_view target, std::string_view msg) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::level_name(l)) + " " + std::string(target) + ": " +
                       std::string(msg));
    });
    // The lambda reads `now_` on every call, so a test moves the throttle's time just by assigning
    // to `now_`.
    last_ = make_last_tip_write([this] { return now_; });
  }
  void TearDown() override {
    log::set_observer(nullptr);
    fs::remove_all(dir_);
  }

  // A database whose table exists when `with_table`, holding Base and Sui rows at height 0.
  db::Database database(bool with_table) {
    // Two file names let one test hold a working database and one without the table side by side,
    // as the Sui test does.
    auto file = dir_ / (with_table ? "tips.db" : "empty.db");
    if (with_table) {
      sqlite3* raw = nullptr;
      sqlite3_open(file.c_str(), &raw);
      sqlite3_exec(raw,
                   "CREATE TABLE chain_tips (chain_id INTEGER, quorvia_network TEXT, height "
                   "INTEGER, sui_cursor TEXT, created_at TEXT, updated_at TEXT);"
                   "INSERT INTO chain_tips VALUES (8453, 'devnet', 0, NULL, '2025-01-01 00:00:00', "
                   "'2025-01-01 00:00:00');"
                   "INSERT INTO chain_tips VALUES (101, 'devnet', 0, NULL, '2025-01-01 00:00:00', "
                   "'2025-01-01 00:00:00');",
                   nullptr, nullptr, nullptr);
      sqlite3_close(raw);
    }
    auto db = db::open_database(file.string());
    EXPECT_TRUE(db.has_value());
    return *db;
  }
  // Every call passes the same `last_`, so successive writes in a test are throttled against one
  // another even if they use different databases.
  void write(db::Database db, bool enabled, Clock::duration interval, std::int64_t height) {
    run(maybe_update_chain_tip(interval, enabled, last_, db, "devnet", 8453, height));
  }
  std::int64_t height(db::Database db, std::int64_t chain = 8453) {
    // The closure is a named local because the coroutine reaches `db` and `chain` through it; it
    // has to outlive the run.
    auto tip = [&]() -> asio::awaitable<Result<db::ChainTip>> {
      co_return co_await db::fetch_chain_tip(db, chain, "devnet");
    };
    auto r = test::run(tip());
    // -1 stands for a failed read and cannot be confused with the seeded height 0.
    return r ? r->height : -1;
  }
  std::vector<std::string> take_lines() {
    std::lock_guard lock(mutex_);
    // Empties the list as it returns it, so a later call sees just the lines logged since.
    return std::exchange(lines_, {});
  }

  fs::path dir_;
  Clock::time_point now_{std::chrono::hours(1000)};
  SharedLastTipWrite last_;
  // Guards `lines_`, since a write does its database work on a blocking pool and may log from
  // another thread.
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(ThrottledWrite, DisabledDoesNothing) {
  auto db = database(false);  // any statement would fail and log
  write(db, false, 0s, 5);
  EXPECT_TRUE(take_lines().empty());
  // A disabled call takes no slot either, so enabling writes later would not begin with a wait.
  EXPECT_EQ(last_->last(), std::nullopt);
}

TEST_F(ThrottledWrite, FirstWritesThenAtMostOncePerInterval) {
  auto db = database(true);
  write(db, true, 60s, 10);  // first call: due whatever the interval
  EXPECT_EQ(height(db), 10);
  EXPECT_EQ(last_->last(), now_);
  auto first = now_;

  now_ += 59s;
  write(db, true, 60s, 20);
  EXPECT_EQ(height(db), 10);
  // If a refused call moved the record, calls arriving more often than the interval would postpone
  // the next write for ever.
  EXPECT_EQ(last_->last(), first);

  now_ = first + 60s;  // exactly the interval
  write(db, true, 60s, 30);
  EXPECT_EQ(height(db), 30);
  EXPECT_EQ(last_->last(), now_);

  write(db, true, 0s, 40);  // interval 0: always due
  write(db, true, 0s, 35);  // below what was stored: nothing to write
  EXPECT_EQ(height(db), 40);
  // One line each for heights 10, 30 and 40; the calls with 20 and 35 wrote nothing and logged
  // nothing.
  EXPECT_EQ(take_lines().size(), 3u);
}

// The second write starts while the first is still on the blocking pool, inside one interval on
// the test's clock: only one is made.
TEST_F(ThrottledWrite, TwoWritesStartedInOneIntervalMakeOne) {
  using namespace asio::experimental::awaitable_operators;
  auto db = database(true);
  run([&]() -> asio::awaitable<void> {
    co_await (maybe_update_chain_tip(60s, true, last_, db, "devnet", 8453, 101) &&
              maybe_update_chain_tip(60s, true, last_, db, "devnet", 8453, 102));
  }());
  const auto lines = take_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The expected text stops before the height, so the test does not depend on which of 101 and 102
  // is written.
  EXPECT_TRUE(lines[0].starts_with("INFO tidemark::db::sqlite: Checkpoint saved for network: "
                                   "devnet chain id: 8453 height: "))
      << lines[0];
}

TEST_F(ThrottledWrite, FailureIsLoggedAndLeavesTheWriteDue) {
  auto db = database(false);
  write(db, true, 60s, 5);
  // One second is far less than the 60 s interval, so the second attempt gets through only because
  // the first failure gave its slot back.
  now_ += 1s;
  write(db, true, 60s, 6);
  const std::string warn =
      "WARN tidemark::chains::util: Failed to update chain tip (chain=8453, network=devnet, "
      "height=";
  EXPECT_EQ(take_lines(), (std::vector<std::string>{warn + "5): no such table: chain_tips",
                                                    warn + "6): no such table: chain_tips"}));
  EXPECT_EQ(last_->last(), std::nullopt);
}

TEST_F(ThrottledWrite, SuiVariantStoresTheBase58CursorAndCountsNoChangeAsSuccess) {
  auto db = database(true);
  std::array<std::uint8_t, 32> digest{};
  // In base58 a leading zero byte is written as '1' and the value 1 as '2', hence 31 ones followed
  // by a 2.
  digest[31] = 1;  // base58 "11111111111111111111111111111112"
  run(maybe_update_sui_chain_tip(60s, true, last_, db, "devnet", 101, 0, digest));
  // Height 0 is not above the stored 0: no change, yet the throttle records the success.
  EXPECT_EQ(last_->last(), now_);
  EXPECT_TRUE(take_lines().empty());

  // The unchanged write kept its slot, so a full interval must pass before the next one is due.
  now_ += 60s;
  run(maybe_update_sui_chain_tip(60s, true, last_, db, "devnet", 101, 3, digest));
  EXPECT_EQ(height(db, 101), 3);
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{
                "INFO tidemark::db::sqlite: SUI: Checkpoint saved for network: devnet "
                "chain id: 101 height: 3 digest: 11111111111111111111111111111112"}));

  // The throttle record carries over to this second database, so the clock must advance again and
  // height 4 must exceed the stored 3.
  auto empty = database(false);
  now_ += 60s;
  run(maybe_update_sui_chain_tip(60s, true, last_, empty, "devnet", 101, 4, digest));
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{
                "WARN tidemark::chains::util: Failed to update chain tip (chain=101, "
                "network=devnet, height=4, digest=11111111111111111111111111111112): no such "
                "table: chain_tips"}));
}

}  // namespace
}  // namespace tidemark::chains
