// The owed task of the Solana reader run on batches built by hand: what a round settles from, how
// it outlives a fault, when an owner refresh ends its pause, and how its lines read with many
// slots.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/channel_sink.hpp"
#include "support/eventually.hpp"
#include "support/geyser_blocks.hpp"
#include "support/log_capture.hpp"
#include "support/redis_admin.hpp"
#include "support/redis_process.hpp"
#include "support/run.hpp"
#include "tidemark/chains/solana/extraction.hpp"
#include "tidemark/config/verifier_config.hpp"

namespace tidemark::chains::solana {
namespace {

using namespace std::chrono_literals;
using quorvia::Pubkey;
using test::key_filled;
using L = log::Level;

std::string sig_text(std::uint8_t b) {
  return ::tidemark::solana::base58_text(test::signature_of(b));
}

// A slot whose transactions (signed `sig`, `sig + 1`, ...) gain 5000 lamports at each of their
// addresses.
OwedSlot slot_of(std::uint64_t slot, const std::vector<std::vector<Pubkey>>& txs,
                 std::uint8_t sig = 1) {
  OwedSlot out(slot);
  for (const auto& addresses : txs) {
    std::vector<OwedSlot::NewGain> gains;
    for (const auto& a : addresses) gains.push_back({a, std::string(kWrappedSol), 5000});
    out.add(test::signature_of(sig++), gains);
  }
  out.shrink();
  return out;
}

void owe(OwedSlots& owed, OwedSlot slot) {
  auto pass = owed.enter(slot.mark());
  pass.finish(std::move(slot));
}

// What each round settles from: the owners its loads gave.
auto settle_from_round() {
  return [](const OwedSlot& slot, const SvmPassOwners& owners, std::int64_t detected) {
    return settle(slot, owners, detected);
  };
}

LiveOutlet outlet(Result<api::TxHash> (*parse_hash)(std::string_view) = &api::parse_solana_sig) {
  return {kReaderTarget, 900, "https://solscan.io/tx/", parse_hash};
}

// One owed task on a thread of its own, with its channels; stopped when it goes. Made before the
// owed misses it runs: they hold a timer of its context.
class OwedRun {
 public:
  // With Tickets::Hold the deposits wait for the test to settle or drop them.
  explicit OwedRun(test::DepositSink::Tickets tickets = test::DepositSink::Tickets::Settle)
      : deposits_(tickets) {}
  ~OwedRun() { stop(); }

  boost::asio::io_context io;
  std::shared_ptr<quorvia::OwnerRefreshWatchers> refreshes =
      std::make_shared<quorvia::OwnerRefreshWatchers>();
  api::ApiCache api{100, 100};

  template <class Load, class Settle>
  void start(OwedSlots& owed, Load load, Settle settle, LiveOutlet out = outlet()) {
    boost::asio::co_spawn(io,
                          owed.run(std::move(load), std::move(settle), out, deposits_.sender(),
                                   events_.sender(), api, refreshes),
                          boost::asio::detached);
    thread_ = std::thread([this] { io.run(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    io.stop();
    thread_.join();
    test::settle_blocking_work();
  }

  // (transaction, deposit address, amount) of each deposit sent so far, sorted.
  std::vector<std::string> deposits() {
    std::vector<std::string> out;
    for (const auto& batch : deposits_.drain())
      for (const auto& d : batch)
        out.push_back(fmt::format("{} {} {}", d.tx_hash, d.deposit_address, d.amount.str()));
    std::ranges::sort(out);
    return out;
  }
  test::DepositSink& deposit_sink() { return deposits_; }
  std::size_t events() {
    std::size_t n = 0;
    for (const auto& batch : events_.drain()) n += batch.size();
    return n;
  }

 private:
  // Taken at once, as by a healthy relayer and broker, unless held.
  test::DepositSink deposits_;
  test::EventSink events_;
  std::thread thread_;
};

std::string deposit_line(std::uint8_t sig, const Pubkey& address) {
  return fmt::format("{} {} 5000", sig_text(sig), address.to_string());
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::ranges::sort(lines);
  return lines;
}

// A round of more than one MGET, with a refresh after the first that erases the owner it found
// (known under its own key only, as the refresh keeps only the owners of the Redis set): the
// round still settles with it, as it found it.
TEST(OwedSlotsRun, AnOwnerARoundFoundStaysFoundThoughARefreshErasesItBeforeTheNextMget) {
  test::RedisProcess redis;
  OwedRun run;
  auto owed = std::make_shared<OwedSlots>(kReaderTarget, OwedLimits{});
  config::VerifierConfig cfg;
  cfg.redis_url = redis.url();
  auto created =
      quorvia::QuorviaAccountCache::create(run.io.get_executor(), "http://127.0.0.1:1", cfg);
  ASSERT_TRUE(created) << created.error().describe();
  const auto cache = std::move(*created);

  // An owned address at each end of 10,001: whichever end the round asks for first, its owner
  // is erased from the shared map before the other MGET.
  const Pubkey first = key_filled(0xe1);
  const Pubkey last = key_filled(0xe2);
  const Pubkey owner = key_filled(0x0e);
  test::RedisAdmin admin(redis.url());
  for (const auto& a : {first, last})
    admin.run({"SET", "deposit_address_owner:svm:" + a.to_string(), owner.to_string()});
  std::mt19937_64 rng(11);
  std::vector<Pubkey> a = {first}, b;
  for (int i = 0; i < 5000; ++i) a.push_back(test::random_key(rng));
  for (int i = 0; i < 4999; ++i) b.push_back(test::random_key(rng));
  b.push_back(last);
  owe(*owed, slot_of(40, {a, b}));

  std::vector<std::size_t> sizes;
  std::optional<bool> erased;
  auto load =
      [&](const std::vector<Pubkey>& addresses) -> boost::asio::awaitable<Result<SvmPassOwners>> {
    sizes.push_back(addresses.size());
    auto lookup = co_await cache.look_up_svm_owners(addresses);
    if (sizes.size() == 1) {
      const auto asked_first =
          std::ranges::find(addresses, first) != addresses.end() ? first : last;
      const auto refreshed = co_await cache.update_deposit_addresses();
      erased = refreshed && !cache.svm_deposit_owners->contains(asked_first);
    }
    if (!lookup.loaded) co_return std::unexpected(std::move(lookup.loaded.error()));
    co_return std::move(lookup.owners);
  };
  run.start(*owed, load, settle_from_round());
  const bool settled = test::eventually([&] { return owed->counted_bytes() == 0; });
  run.stop();  // before the load's captures go
  ASSERT_TRUE(settled);

  EXPECT_EQ(sizes, (std::vector<std::size_t>{kOwedLoadChunk, 1}));
  EXPECT_EQ(erased, true) << "the refresh took the first MGET's owner out of the shared map";
  EXPECT_EQ(redis.calls("mget"), 2) << "one a chunk; the refresh's set is empty";
  EXPECT_EQ(run.deposits(), sorted({deposit_line(1, first), deposit_line(2, last)}));
  EXPECT_EQ(run.events(), 2u);
}

// Which call of the outlet's parse_hash throws (0: none), for the test below.
std::atomic<int> g_parse_calls{0};
std::atomic<int> g_parse_throws_at{0};
Result<api::TxHash> parse_or_throw(std::string_view text) {
  if (++g_parse_calls == g_parse_throws_at) throw std::runtime_error("the txns record failed");
  return api::parse_solana_sig(text);
}

// A fault in a round, in its loads or among its sends, leaves its work owed: the ERROR line, and
// each deposit on the channel once, those sent before the fault included.
TEST(OwedSlotsRun, AFaultInARoundLeavesTheRestOwedAndEachDepositGoesOnce) {
  const Pubkey x = key_filled(0xe1), y = key_filled(0xe2), z = key_filled(0xe3);
  const Pubkey owner = key_filled(0x0e);
  SvmPassOwners known;
  for (const auto& k : {x, y, z}) known.add(k, owner);
  struct Case {
    const char* name;
    bool load_throws;
    int parse_throws_at;  // the transactions in send order: slot 50's two, then slot 51's
    const char* what;
  } cases[] = {
      {"the load throws", true, 0, "the owner load threw"},
      {"after the first transaction", false, 1, "the txns record failed"},
      {"after the second transaction of a slot of two", false, 2, "the txns record failed"},
      {"after the last slot's transaction", false, 3, "the txns record failed"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    g_parse_calls = 0;
    g_parse_throws_at = c.parse_throws_at;
    OwedRun run;
    auto owed = std::make_shared<OwedSlots>(kReaderTarget,
                                            OwedLimits{.first_pause = 10ms, .max_pause = 10ms});
    owe(*owed, slot_of(50, {{x}, {y}}));
    owe(*owed, slot_of(51, {{z}}, 3));
    int loads = 0;
    auto load =
        [&](const std::vector<Pubkey>& addresses) -> boost::asio::awaitable<Result<SvmPassOwners>> {
      if (c.load_throws && ++loads == 1) throw std::runtime_error(c.what);
      SvmPassOwners found;
      for (const auto& a : addresses)
        if (auto o = known.get(a)) found.add(a, *o);
      co_return found;
    };
    run.start(*owed, load, settle_from_round(), outlet(&parse_or_throw));
    const bool settled = test::eventually([&] { return owed->counted_bytes() == 0; });
    run.stop();  // before the load's captures go
    ASSERT_TRUE(settled) << c.name;

    EXPECT_EQ(run.deposits(), sorted({deposit_line(1, x), deposit_line(2, y), deposit_line(3, z)}))
        << c.name;
    EXPECT_EQ(run.events(), 3u) << c.name;
    EXPECT_EQ(logs.messages(kReaderTarget, L::Error),
              (std::vector<std::string>{fmt::format(
                  "Settling the owed deposit address misses failed: {}; they stay owed and are "
                  "tried again in 10 ms",
                  c.what)}))
        << c.name;
    EXPECT_FALSE(owed->lowest_mark()) << c.name;
  }
}

// A refresh ends the pause after a load that failed, once, and never after one that a refresh
// started: refreshes come every 500 ms while Redis answers them, and a load that fails meanwhile
// keeps the schedule. The task runs on this thread only when polled and its pauses are an hour,
// so what a refresh starts is done by the next poll.
TEST(OwedSlotsRun, ARefreshEndsThePauseOfAFailedLoadOnceAndNotOfOneARefreshStarted) {
  struct Case {
    const char* name;
    bool pass_failed;  // a block's own load failed, before its misses were owed
    int loads_before;  // before any refresh
  } cases[] = {
      {"the owed task's first load failed", false, 1},
      {"the block's load failed", true, 0},
  };
  for (const auto& c : cases) {
    OwedRun run;  // never started: polled here
    auto owed =
        std::make_shared<OwedSlots>(kReaderTarget, OwedLimits{.first_pause = 1h, .max_pause = 1h});
    int loads = 0;
    auto load = [&](const std::vector<Pubkey>&) -> boost::asio::awaitable<Result<SvmPassOwners>> {
      ++loads;
      co_return fail("Failed to read Redis keys");
    };
    auto poll = [&] {
      run.io.restart();
      run.io.poll();
    };
    boost::asio::co_spawn(
        run.io,
        owed->run(load, settle_from_round(), outlet(), make_channel<models::DepositBatch>().first,
                  make_channel<models::EventBatch>().first, run.api, run.refreshes),
        boost::asio::detached);
    poll();
    {
      auto pass = owed->enter(60);
      if (c.pass_failed) {
        ASSERT_TRUE(pass.take_load()) << c.name;
        pass.loaded(false);
      }
      pass.finish(slot_of(60, {{key_filled(0xe1)}}));
    }
    poll();
    EXPECT_EQ(loads, c.loads_before) << c.name;

    run.refreshes->notify();
    run.refreshes->notify();  // before the task looks: one attempt still
    poll();
    EXPECT_EQ(loads, c.loads_before + 1) << c.name << ": the refresh ended the pause";
    for (int i = 0; i < 3; ++i) {
      run.refreshes->notify();
      poll();
    }
    EXPECT_EQ(loads, c.loads_before + 1) << c.name << ": the load a refresh started failed";
    EXPECT_EQ(owed->lowest_mark(), 60u) << c.name;
  }
}

// The cap is passed while a round sends: the batch it has in hand is not dropped, as that round
// sends it; the next oldest goes, and the cap's line names only that one as not sent.
TEST(OwedSlotsRun, ABatchARoundIsSendingIsNotDroppedAtTheCap) {
  test::LogCapture logs;
  const Pubkey x = key_filled(0xe1), y = key_filled(0xe2);
  const Pubkey owner = key_filled(0x0e);
  const auto first = slot_of(50, {{x}});
  const auto second = slot_of(60, {{y}}, 2);
  auto probe = std::make_shared<OwedSlots>(kReaderTarget, OwedLimits{});
  owe(*probe, first);
  const std::size_t entry = probe->counted_bytes() - first.counted_bytes();
  // Room for one of them, not for both.
  const std::size_t cap = first.counted_bytes() + entry + second.counted_bytes();
  OwedRun run;
  auto owed = std::make_shared<OwedSlots>(
      kReaderTarget, OwedLimits{.first_pause = 10ms, .max_pause = 10ms, .cap_bytes = cap});
  owe(*owed, first);
  auto load =
      [&](const std::vector<Pubkey>& addresses) -> boost::asio::awaitable<Result<SvmPassOwners>> {
    SvmPassOwners found;
    for (const auto& a : addresses) found.add(a, owner);
    co_return found;
  };
  // A block whose misses are owed comes while the round settles slot 50.
  std::atomic<int> settled{0};
  auto settle_and_owe_more = [&](const OwedSlot& slot, const SvmPassOwners& owners,
                                 std::int64_t detected) {
    if (settled++ == 0) owe(*owed, second);
    return settle(slot, owners, detected);
  };
  run.start(*owed, load, settle_and_owe_more);
  const bool sent = test::eventually([&] { return settled.load() >= 1 && !owed->lowest_mark(); });
  run.stop();
  ASSERT_TRUE(sent);
  EXPECT_EQ(run.deposits(), std::vector<std::string>{deposit_line(1, x)});
  EXPECT_EQ(logs.messages(kReaderTarget, L::Error),
            (std::vector<std::string>{fmt::format(
                "Dropped the owed deposit address misses of slot 60: the owed misses passed their "
                "cap of {} bytes, so deposits to addresses whose owners could not be loaded were "
                "not sent",
                cap)}));
  EXPECT_EQ(owed->counted_bytes(), 0u);
}

// Owed misses stay owed until their deposits are out: a round that sent them does not send them
// again while they are on their way, and one whose deposits were dropped sends them again.
TEST(OwedSlotsRun, MissesStayOwedUntilTheirDepositsAreOutAndDroppedOnesAreSentAgain) {
  const Pubkey x = key_filled(0xe1);
  const Pubkey owner = key_filled(0x0e);
  OwedRun run(test::DepositSink::Tickets::Hold);
  auto& sink = run.deposit_sink();
  auto owed =
      std::make_shared<OwedSlots>(kReaderTarget, OwedLimits{.first_pause = 5ms, .max_pause = 5ms});
  owe(*owed, slot_of(50, {{x}}));
  auto load =
      [&](const std::vector<Pubkey>& addresses) -> boost::asio::awaitable<Result<SvmPassOwners>> {
    SvmPassOwners found;
    for (const auto& a : addresses) found.add(a, owner);
    co_return found;
  };
  run.start(*owed, load, settle_from_round());
  ASSERT_TRUE(test::eventually([&] { return sink.held() == 1; }));
  EXPECT_EQ(owed->lowest_mark(), 50u) << "owed while on its way";
  sink.drop_held();
  ASSERT_TRUE(test::eventually([&] { return sink.held() == 1; })) << "sent again";
  EXPECT_EQ(owed->lowest_mark(), 50u);
  sink.settle_held();
  const bool out = test::eventually([&] { return !owed->lowest_mark(); });
  run.stop();
  ASSERT_TRUE(out);
  EXPECT_EQ(run.deposits(), (std::vector<std::string>{deposit_line(1, x), deposit_line(1, x)}));
}

// Every line names at most 20 slots, then how many more and the lowest and the highest.
TEST(OwedSlotsLines, AStopNamesAtMostTwentySlots) {
  struct Case {
    std::uint64_t slots;
    std::string names;
  } cases[] = {
      {1, "slot 1000"},
      {20,
       "slots 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, "
       "1013, 1014, 1015, 1016, 1017, 1018, 1019"},
      {21,
       "slots 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, "
       "1013, 1014, 1015, 1016, 1017, 1018, 1019 and 1 more (999 to 1019)"},
      {5000,
       "slots 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, "
       "1013, 1014, 1015, 1016, 1017, 1018, 1019 and 4980 more (999 to 5998)"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    auto owed = std::make_shared<OwedSlots>(kReaderTarget, OwedLimits{});
    // From 1000 on, and the lowest slot owes last (a block that came late).
    for (std::uint64_t i = 0; i < c.slots; ++i) {
      const std::uint64_t slot = i + 1 == c.slots && c.slots > 20 ? 999 : 1000 + i;
      owe(*owed, slot_of(slot, {{key_filled(0xe1)}}));
    }
    owed->report_at_shutdown();
    const auto errors = logs.messages(kReaderTarget, L::Error);
    ASSERT_EQ(errors.size(), 1u) << c.slots;
    EXPECT_EQ(errors[0], "At shutdown the deposit address misses of " + c.names +
                             " were still owed: deposits to addresses whose owners could not be "
                             "loaded were not sent");
    EXPECT_LT(errors[0].size(), 2048u);
  }
}

// Past the cap: one line for a drop of thousands, none for the drops that follow within the
// minute, and the stop counts those.
TEST(OwedSlotsLines, TheCapLogsOnceAMinuteAndAStopCountsWhatItDroppedSince) {
  test::LogCapture logs;
  const auto small = slot_of(0, {{key_filled(0xe1)}});
  std::mt19937_64 rng(3);
  std::vector<Pubkey> many;
  for (int i = 0; i < 20000; ++i) many.push_back(test::random_key(rng));
  const auto large = slot_of(0, {many});
  // The list's own share of a batch: the same for each.
  auto probe = std::make_shared<OwedSlots>(kReaderTarget, OwedLimits{});
  owe(*probe, small);
  const std::size_t entry = probe->counted_bytes() - small.counted_bytes();
  const std::size_t large_bytes = large.counted_bytes() + entry;
  constexpr std::uint64_t kSmall = 1000;
  ASSERT_GE(large_bytes, kSmall * (small.counted_bytes() + entry));

  // Room for the small ones or for one large one.
  auto owed = std::make_shared<OwedSlots>(kReaderTarget, OwedLimits{.cap_bytes = large_bytes});
  auto at = [](OwedSlot slot, std::uint64_t n) {
    slot.slot = n;
    return slot;
  };
  for (std::uint64_t n = 0; n < kSmall; ++n) owe(*owed, at(small, 2000 + n));
  EXPECT_TRUE(logs.messages(kReaderTarget, L::Error).empty());
  owe(*owed, at(large, 5000));  // drops every small one
  constexpr std::uint64_t kLarge = 200;
  for (std::uint64_t n = 1; n <= kLarge; ++n) owe(*owed, at(large, 5000 + n));  // one each
  EXPECT_EQ(owed->lowest_mark(), 5000 + kLarge);

  const std::string not_sent =
      "deposits to addresses whose owners could not be loaded were not sent";
  EXPECT_EQ(logs.messages(kReaderTarget, L::Error),
            (std::vector<std::string>{fmt::format(
                "Dropped the owed deposit address misses of slots 2000, 2001, 2002, 2003, 2004, "
                "2005, 2006, 2007, 2008, 2009, 2010, 2011, 2012, 2013, 2014, 2015, 2016, 2017, "
                "2018, 2019 and 980 more (2000 to 2999): the owed misses passed their cap of {} "
                "bytes, so {}",
                large_bytes, not_sent)}));

  owed->report_at_shutdown();
  const auto errors = logs.messages(kReaderTarget, L::Error);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[1], fmt::format("At shutdown the deposit address misses of slot {} were still "
                                   "owed: {}",
                                   5000 + kLarge, not_sent));
  EXPECT_EQ(errors[2], fmt::format("The owed deposit address misses of {} more blocks or pages "
                                   "were dropped at their cap since the last such line: {}",
                                   kLarge, not_sent));
  for (const auto& e : errors) EXPECT_LT(e.size(), 2048u);
}

}  // namespace
}  // namespace tidemark::chains::solana
