#include "tidemark/chains/util.hpp"

#include "infra/codec/codec.hpp"
#include "infra/log.hpp"

namespace tidemark::chains {

namespace {
constexpr std::string_view kTarget = "tidemark::chains::util";
}

bool LastTipWrite::is_due(std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::duration interval) const {
  std::lock_guard lock(mutex_);
  if (!last_) return true;
  // A stored instant later than now counts as no time passed.
  auto elapsed = now > *last_ ? now - *last_ : std::chrono::steady_clock::duration::zero();
  return elapsed >= interval;
}

void LastTipWrite::record(std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(mutex_);
  last_ = at;
}

std::optional<std::chrono::steady_clock::time_point> LastTipWrite::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

boost::asio::awaitable<void> maybe_update_chain_tip(std::chrono::steady_clock::duration interval,
                                                    bool enabled, SharedLastTipWrite last_tip_write,
                                                    db::Database db, std::string network,
                                                    std::int32_t chain_id, std::int64_t height) {
  if (!enabled) co_return;
  auto now = last_tip_write->now();
  if (!last_tip_write->is_due(now, interval)) co_return;
  auto r = co_await db::update_chain_tip(std::move(db), static_cast<std::int64_t>(chain_id),
                                         network, height);
  if (!r) {
    log::warn(kTarget, "Failed to update chain tip (chain={}, network={}, height={}): {}", chain_id,
              network, height, r.error().describe());
    co_return;
  }
  last_tip_write->record(now);
}

boost::asio::awaitable<void> maybe_update_sui_chain_tip(
    std::chrono::steady_clock::duration interval, bool enabled, SharedLastTipWrite last_tip_write,
    db::Database db, std::string network, std::int32_t chain_id, std::int64_t height,
    std::array<std::uint8_t, 32> digest) {
  if (!enabled) co_return;
  auto now = last_tip_write->now();
  if (!last_tip_write->is_due(now, interval)) co_return;
  std::string cursor = codec::base58_encode(digest);
  auto r = co_await db::update_sui_chain_tip(std::move(db), static_cast<std::int64_t>(chain_id),
                                             network, height, cursor);
  if (!r) {
    log::warn(kTarget,
              "Failed to update chain tip (chain={}, network={}, height={}, digest={}): {}",
              chain_id, network, height, cursor, r.error().describe());
    co_return;
  }
  last_tip_write->record(now);
}

}  // namespace tidemark::chains
