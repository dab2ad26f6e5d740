/*
 * Limits how often a chain's progress height is written to the database. A write coroutine takes a
 * slot from the shared LastTipWrite, awaits the database, then either records the height as stored
 * or gives the slot back. Because the slot is taken before the wait, other tasks sharing the
 * record see the write as already made while it is under way. A database error ends in a warning,
 * not in an error to the caller.
 */
#include "tidemark/chains/util.hpp"

#include <utility>

#include "infra/codec/codec.hpp"
#include "infra/log.hpp"

namespace tidemark::chains {

namespace {
constexpr std::string_view kTarget = "tidemark::chains::util";
}

// With an interval of 60 s and a last write at 100 s, a call at 130 s gets nothing, while one at
// 160 s gets the slot {160, 100} and leaves 160 as the last write.
std::optional<LastTipWrite::Slot> LastTipWrite::take(TimePoint now,
                                                     std::chrono::steady_clock::duration interval,
                                                     std::int64_t height) {
  std::lock_guard lock(mutex_);
  if (stored_ && height <= *stored_) return std::nullopt;
  if (last_) {
    // A stored instant later than now counts as no time passed.
    auto elapsed = now > *last_ ? now - *last_ : std::chrono::steady_clock::duration::zero();
    if (elapsed < interval) return std::nullopt;
  }
  return Slot{now, std::exchange(last_, now)};
}

void LastTipWrite::give_back(const Slot& slot) {
  std::lock_guard lock(mutex_);
  // The instant identifies the slot: if 160 failed but a later take has already recorded 220,
  // putting 100 back would let another write start too early.
  if (last_ == slot.taken) last_ = slot.before;
}

void LastTipWrite::stored(std::int64_t height) {
  std::lock_guard lock(mutex_);
  // The height only rises: after 50, a late 40 changes nothing, so take still refuses 50 and
  // below.
  if (!stored_ || height > *stored_) stored_ = height;
}

std::optional<LastTipWrite::TimePoint> LastTipWrite::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

boost::asio::awaitable<void> maybe_update_chain_tip(std::chrono::steady_clock::duration interval,
                                                    bool enabled, SharedLastTipWrite last_tip_write,
                                                    db::Database db, std::string network,
                                                    std::int32_t chain_id, std::int64_t height) {
  if (!enabled) co_return;
  auto slot = last_tip_write->take(last_tip_write->now(), interval, height);
  if (!slot) co_return;
  // Said once the write holds the database, when an exit no longer drops it.
  auto begun = [chain_id, network, height] {
    log::debug(kTarget, "Writing chain tip (chain={}, network={}, height={})", chain_id, network,
               height);
  };
  auto r = co_await db::update_chain_tip(std::move(db), static_cast<std::int64_t>(chain_id),
                                         network, height, begun);
  if (!r) {
    log::warn(kTarget, "Failed to update chain tip (chain={}, network={}, height={}): {}", chain_id,
              network, height, r.error().describe());
    // The height is not recorded as stored either, so the same height can be tried again at once.
    last_tip_write->give_back(*slot);
    co_return;
  }
  last_tip_write->stored(height);
}

boost::asio::awaitable<void> maybe_update_sui_chain_tip(
    std::chrono::steady_clock::duration interval, bool enabled, SharedLastTipWrite last_tip_write,
    db::Database db, std::string network, std::int32_t chain_id, std::int64_t height,
    std::array<std::uint8_t, 32> digest) {
  if (!enabled) co_return;
  auto slot = last_tip_write->take(last_tip_write->now(), interval, height);
  if (!slot) co_return;
  // Encoded only once the slot is won, so throttled calls skip the work.
  std::string cursor = codec::base58_encode(digest);
  auto begun = [chain_id, network, height, cursor] {
    log::debug(kTarget, "Writing chain tip (chain={}, network={}, height={}, digest={})",
               chain_id, network, height, cursor);
  };
  auto r = co_await db::update_sui_chain_tip(std::move(db), static_cast<std::int64_t>(chain_id),
                                             network, height, cursor, begun);
  if (!r) {
    log::warn(kTarget,
              "Failed to update chain tip (chain={}, network={}, height={}, digest={}): {}",
              chain_id, network, height, cursor, r.error().describe());
    last_tip_write->give_back(*slot);
    co_return;
  }
  last_tip_write->stored(height);
}

}  // namespace tidemark::chains
