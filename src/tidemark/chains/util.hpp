#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tidemark/db/sqlite.hpp"

namespace tidemark::chains {

using TipClock = std::function<std::chrono::steady_clock::time_point()>;

// A reader's record of its last chain-tip write, successful or still under way (the instant taken
// just before that write began), and of the highest height it has stored. A plain mutex guards
// it: it is held only to take or give back the slot, never across a suspension. The clock is
// injectable for tests.
class LastTipWrite {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit LastTipWrite(TipClock clock = &std::chrono::steady_clock::now)
      : clock_(std::move(clock)) {}

  TimePoint now() const { return clock_(); }

  // The interval's one write, taken before it starts so that no other write of the interval
  // begins meanwhile.
  struct Slot {
    TimePoint taken;
    std::optional<TimePoint> before;
  };
  // Due when `height` is above the highest stored and nothing was written yet or at least
  // `interval` has passed since the last write: then records `now` as the last write and gives
  // the slot; otherwise nothing. A height that would store nothing new takes no turn from one
  // that would.
  std::optional<Slot> take(TimePoint now, std::chrono::steady_clock::duration interval,
                           std::int64_t height);
  // For a write that failed: the record is as before, so a write stays due. A slot taken since is
  // left alone.
  void give_back(const Slot& slot);
  // A height the table holds: written by this reader, or read at its start.
  void stored(std::int64_t height);
  std::optional<TimePoint> last() const;

 private:
  TipClock clock_;
  mutable std::mutex mutex_;
  std::optional<TimePoint> last_;
  std::optional<std::int64_t> stored_;
};

// Shared by a reader and the tasks it spawns.
using SharedLastTipWrite = std::shared_ptr<LastTipWrite>;

inline SharedLastTipWrite make_last_tip_write(TipClock clock = &std::chrono::steady_clock::now) {
  return std::make_shared<LastTipWrite>(std::move(clock));
}

// Throttled chain-tip write: nothing while disabled, for a height not above the highest stored,
// or before `interval` has passed since the last success; a failure is logged at WARN and leaves
// the write due. Never fails.
boost::asio::awaitable<void> maybe_update_chain_tip(std::chrono::steady_clock::duration interval,
                                                    bool enabled, SharedLastTipWrite last_tip_write,
                                                    db::Database db, std::string network,
                                                    std::int32_t chain_id, std::int64_t height);

// As maybe_update_chain_tip, also storing the base58 text of the Sui cursor digest.
boost::asio::awaitable<void> maybe_update_sui_chain_tip(
    std::chrono::steady_clock::duration interval, bool enabled, SharedLastTipWrite last_tip_write,
    db::Database db, std::string network, std::int32_t chain_id, std::int64_t height,
    std::array<std::uint8_t, 32> digest);

}  // namespace tidemark::chains
