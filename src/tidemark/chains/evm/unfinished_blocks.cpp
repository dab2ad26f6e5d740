/*
 * Keeps, under one mutex, the records that decide how far a run's chain tip may move. Holds are
 * the counts of blocks in work and the owed ranges of each form; progress is a mark with no gaps
 * below it plus the done ranges past a gap. hand_over() turns a count into an owed range and
 * settle() turns an owed block into progress, while tip() and live_tip() take the mark and cap it
 * below the lowest hold. Methods ending in _locked expect the caller to hold the mutex, which is
 * not recursive; logging and the wake callback run after its release. Nothing counts as done
 * before begin().
 */
#include "tidemark/chains/evm/unfinished_blocks.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "infra/log.hpp"

namespace tidemark::chains::evm {

namespace {

std::string blocks_text(std::uint64_t first, std::uint64_t last) {
  return first == last ? fmt::format("[{}]", first) : fmt::format("[{}..={}]", first, last);
}

// Adds first..=last to disjoint ranges: every range that overlaps or adjoins it joins it.
void add_range(std::map<std::uint64_t, std::uint64_t>& ranges, std::uint64_t first,
               std::uint64_t last) {
  // The largest block number is compared on its own, because adding one to it would wrap to 0 and
  // miss the join.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Only the range just before can start at or below `first` and still reach it. With 3..=5 and
  // 9..=10 held, adding 6..=8 starts from 3..=5, swallows both and leaves 3..=10.
  auto it = ranges.upper_bound(first);
  if (it != ranges.begin()) {
    auto prev = std::prev(it);
    if (prev->second == kMax || prev->second + 1 >= first) it = prev;
  }
  while (it != ranges.end() && (last == kMax || it->first <= last + 1)) {
    first = std::min(first, it->first);
    last = std::max(last, it->second);
    it = ranges.erase(it);
  }
  ranges.emplace(first, last);
}

}  // namespace

void UnfinishedBlocks::add(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  ++counts_[n];
}

void UnfinishedBlocks::finish(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(n);
  // Finishing a block that is not counted does nothing, so the count cannot drop below zero.
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
}

bool UnfinishedBlocks::owe_locked(std::uint64_t first, std::uint64_t last, BlockForm form,
                                  SentDeposits sent) {
  // Looked up over both forms and before the range goes in, since the answer tells the wake
  // callback whether the list was empty.
  const bool none = std::ranges::all_of(owed_, [](const Owed& o) { return o.ranges.empty(); });
  auto& owed = owed_[static_cast<std::size_t>(form)];
  // The pairs are filed under `first` alone, which is why only a single block may come with some;
  // they join those an earlier call left for it.
  if (!sent.empty()) owed.sent[first].merge(std::move(sent));
  add_range(owed.ranges, first, last);
  return none;
}

void UnfinishedBlocks::log_owed(std::uint64_t first, std::uint64_t last, std::string_view why,
                                const Error* cause) const {
  const bool one = first == last;
  log::error(target_,
             "{} {} {} owed: {}; {} read again in the background, and the chain tip stays below "
             "{} until then{}{}",
             one ? "Block" : "Blocks", blocks_text(first, last), one ? "is" : "are", why,
             one ? "it is" : "they are", one ? "it" : "them", cause ? ": " : "",
             cause ? cause->describe() : std::string());
}

void UnfinishedBlocks::owe(std::uint64_t first, std::uint64_t last, BlockForm form,
                           std::string_view why, const Error* cause, SentDeposits sent) {
  std::function<void(bool)> wake;
  bool first_owed = false;
  {
    std::lock_guard lock(mutex_);
    first_owed = owe_locked(first, last, form, std::move(sent));
    // Copied under the lock and called after it: a callback that asks this object for the next
    // block would otherwise deadlock.
    wake = wake_;
  }
  log_owed(first, last, why, cause);
  if (wake) wake(first_owed);
}

void UnfinishedBlocks::hand_over(std::uint64_t n, BlockForm form, std::string_view why,
                                 const Error* cause, SentDeposits sent) {
  std::function<void(bool)> wake;
  bool first_owed = false;
  {
    std::lock_guard lock(mutex_);
    first_owed = owe_locked(n, n, form, std::move(sent));
    // The owed range is already in place when the count goes, and both happen under one lock, so
    // bound() sees the block held throughout. Other holders of the same block keep their own
    // counts.
    if (auto it = counts_.find(n); it != counts_.end() && --it->second == 0) counts_.erase(it);
    wake = wake_;
  }
  log_owed(n, n, why, cause);
  if (wake) wake(first_owed);
}

std::optional<OwedBlock> UnfinishedBlocks::pick_locked(std::optional<std::uint64_t> after,
                                                       const Busy& busy) const {
  // Nothing lies above the largest number, and adding one would wrap round to block 0.
  if (after && *after == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  const std::uint64_t from = after ? *after + 1 : 0;
  std::optional<OwedBlock> best;
  for (std::size_t f = 0; f < owed_.size(); ++f) {
    const auto form = static_cast<BlockForm>(f);
    const auto& ranges = owed_[f].ranges;
    // The range holding `from`, if any, else the next one.
    auto it = ranges.upper_bound(from);
    if (it != ranges.begin() && std::prev(it)->second >= from) --it;
    // Ranges are in ascending order, so one starting at or above the best block found so far
    // cannot offer a lower one. When both forms owe the same free block, Live wins, being looked
    // at first.
    for (; it != ranges.end() && (!best || it->first < best->number); ++it) {
      std::uint64_t n = std::max(it->first, from);
      // At most a couple of blocks are busy, so this steps over few.
      while (n < it->second && busy.contains({n, form})) ++n;
      // The rest of this range is busy, so the next range is tried. With 5..=9 owed, `after` 6 and
      // block 7 busy, the step above ends on 8 instead.
      if (busy.contains({n, form})) continue;
      if (!best || n < best->number) {
        const auto sent = owed_[f].sent.find(n);
        best = OwedBlock{n, form, sent == owed_[f].sent.end() ? SentDeposits{} : sent->second};
      }
      break;
    }
  }
  return best;
}

std::optional<OwedBlock> UnfinishedBlocks::next_owed(std::optional<std::uint64_t> after,
                                                     const Busy& busy) const {
  std::lock_guard lock(mutex_);
  if (auto next = pick_locked(after, busy)) return next;
  // The round starts again from the lowest block: with only block 5 owed and `after` 9, the first
  // look finds nothing and this one finds 5.
  return after ? pick_locked(std::nullopt, busy) : std::nullopt;
}

void UnfinishedBlocks::settle(const OwedBlock& block) {
  const auto n = block.number;
  {
    std::lock_guard lock(mutex_);
    auto& owed = owed_[static_cast<std::size_t>(block.form)];
    auto it = owed.ranges.upper_bound(n);
    if (it == owed.ranges.begin()) return;
    --it;
    // Copied out, because the erase below ends the life of the map entry. Settling 7 in 5..=9
    // leaves 5..=6 and 8..=9.
    const auto [first, last] = *it;
    if (last < n) return;
    owed.ranges.erase(it);
    if (first < n) owed.ranges.emplace(first, n - 1);
    if (n < last) owed.ranges.emplace(n + 1, last);
    // Only the entry of this form goes. If the other form owes the block too, it stays owed there
    // and still holds the tip.
    owed.sent.erase(n);
    // In the same step, so that the block is never neither owed nor done.
    done_locked(n);
  }
  log::info(target_, "Owed block [{}] is done", n);
}

void UnfinishedBlocks::keep_sent(const OwedBlock& block) {
  if (block.sent.empty()) return;
  std::lock_guard lock(mutex_);
  auto& owed = owed_[static_cast<std::size_t>(block.form)];
  auto it = owed.ranges.upper_bound(block.number);
  // Pairs are kept only while the block is owed; an entry for one already settled would have no
  // range and never be erased by settle().
  if (it == owed.ranges.begin() || std::prev(it)->second < block.number) return;
  owed.sent[block.number].merge(block.sent);
}

bool UnfinishedBlocks::owes() const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(owed_, [](const Owed& o) { return !o.ranges.empty(); });
}

void UnfinishedBlocks::on_owed(std::function<void(bool)> wake) {
  std::lock_guard lock(mutex_);
  // Replaces the callback set before; an empty function turns waking off.
  wake_ = std::move(wake);
}

void UnfinishedBlocks::report_at_shutdown() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> both;
  {
    std::lock_guard lock(mutex_);
    // Copied so that merging, formatting and logging run without the lock.
    for (const auto& o : owed_) both.insert(both.end(), o.ranges.begin(), o.ranges.end());
  }
  std::ranges::sort(both);
  // Adjoining and overlapping ranges of the two forms read as one.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& [first, last] : both) {
    if (!ranges.empty() && first <= ranges.back().second + 1) {
      ranges.back().second = std::max(ranges.back().second, last);
    } else {
      ranges.emplace_back(first, last);
    }
  }
  if (ranges.empty()) return;
  // A long outage can owe many ranges: the line names the first few.
  constexpr std::size_t kShown = 20;
  std::string list;
  for (std::size_t i = 0; i < ranges.size() && i < kShown; ++i)
    list += (list.empty() ? "" : ", ") + blocks_text(ranges[i].first, ranges[i].second);
  if (ranges.size() > kShown) {
    std::uint64_t more = 0;
    // Both ends belong to a range, so 5..=9 adds five blocks.
    for (std::size_t i = kShown; i < ranges.size(); ++i)
      more += ranges[i].second - ranges[i].first + 1;
    list += fmt::format(" and {} more blocks in {} more ranges (blocks {} to {} in all)", more,
                        ranges.size() - kShown, ranges.front().first, ranges.back().second);
  }
  log::error(target_,
             "Shutting down with blocks still owed: {}; their deposits may not all have been "
             "sent, and the chain tip stays below them, {}",
             list,
             catchup_enabled_ ? "so the next start's catch-up reads them again"
                              : "but with the catch-up off no later start reads them again");
}

std::optional<std::uint64_t> UnfinishedBlocks::bound(std::uint64_t height) const {
  std::lock_guard lock(mutex_);
  return bound_locked(height);
}

std::optional<std::uint64_t> UnfinishedBlocks::bound_locked(std::uint64_t height) const {
  std::optional<std::uint64_t> lowest;
  auto lower = [&](std::uint64_t n) {
    if (!lowest || n < *lowest) lowest = n;
  };
  for (const auto& o : owed_)
    if (!o.ranges.empty()) lower(o.ranges.begin()->first);
  // Both maps are sorted by block number, so the first entry of each is its lowest hold. With
  // 120..=130 owed, 118 in work and a height of 125, the answer is 117.
  if (!counts_.empty()) lower(counts_.begin()->first);
  if (!lowest || *lowest > height) return height;
  // No block lies below 0, and subtracting one would wrap to the largest number.
  if (*lowest == 0) return std::nullopt;
  return *lowest - 1;
}

void UnfinishedBlocks::begin(std::uint64_t done_through) {
  std::lock_guard lock(mutex_);
  done_through_ = done_through;
  done_above_.clear();
}

void UnfinishedBlocks::done(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  done_locked(n);
}

void UnfinishedBlocks::done_locked(std::uint64_t n) {
  // A block done twice, or at or below the mark, changes nothing.
  if (!done_through_ || n <= *done_through_) return;
  if (n != *done_through_ + 1) {
    add_range(done_above_, n, n);
    return;
  }
  done_through_ = n;
  // The gap it closed may have blocks done above it.
  if (auto first = done_above_.begin(); first != done_above_.end() && first->first == n + 1) {
    done_through_ = first->second;
    done_above_.erase(first);
  }
}

std::optional<std::uint64_t> UnfinishedBlocks::tip(std::uint64_t height) const {
  std::lock_guard lock(mutex_);
  if (!done_through_) return std::nullopt;
  // The mark caps the height before the holds do, so a gap that nobody holds also stops the tip.
  return bound_locked(std::min(height, *done_through_));
}

std::optional<UnfinishedBlocks::LiveTip> UnfinishedBlocks::live_tip() const {
  std::lock_guard lock(mutex_);
  if (!done_through_) return std::nullopt;
  // The last range ends at the highest block done. With the mark at 10 and 12..=13 above it,
  // `highest` is 13 while the tip is at most 10.
  const auto highest = done_above_.empty() ? *done_through_ : done_above_.rbegin()->second;
  return LiveTip{highest, bound_locked(*done_through_)};
}

}  // namespace tidemark::chains::evm
