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

}  // namespace

void UnfinishedBlocks::add(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  ++counts_[n];
}

void UnfinishedBlocks::finish(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(n);
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
}

void UnfinishedBlocks::owe_locked(std::uint64_t first, std::uint64_t last, BlockForm form,
                                  SentDeposits sent) {
  auto origin = std::make_shared<Origin>(Origin{first, last, last - first + 1});
  owed_.emplace(first, Entry{last, form, std::move(sent), std::move(origin)});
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
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    owe_locked(first, last, form, std::move(sent));
    wake = wake_;
  }
  log_owed(first, last, why, cause);
  if (wake) wake();
}

void UnfinishedBlocks::hand_over(std::uint64_t n, BlockForm form, std::string_view why,
                                 const Error* cause, SentDeposits sent) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    owe_locked(n, n, form, std::move(sent));
    if (auto it = counts_.find(n); it != counts_.end() && --it->second == 0) counts_.erase(it);
    wake = wake_;
  }
  log_owed(n, n, why, cause);
  if (wake) wake();
}

std::optional<OwedBlock> UnfinishedBlocks::pick_locked(std::optional<std::uint64_t> after,
                                                       const Busy& busy) const {
  if (after && *after == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  std::optional<OwedBlock> best;
  for (const auto& [first, entry] : owed_) {
    if (best && first > best->number) break;
    std::uint64_t n = after && *after >= first ? *after + 1 : first;
    // At most a couple of blocks are busy, so this looks at few.
    while (n <= entry.last && busy.contains({n, entry.form})) {
      if (n == entry.last) break;
      ++n;
    }
    if (n > entry.last || busy.contains({n, entry.form})) continue;
    if (!best || n < best->number) best = OwedBlock{n, entry.form, entry.sent};
  }
  return best;
}

std::optional<OwedBlock> UnfinishedBlocks::next_owed(std::optional<std::uint64_t> after,
                                                     const Busy& busy) const {
  std::lock_guard lock(mutex_);
  if (auto next = pick_locked(after, busy)) return next;
  return after ? pick_locked(std::nullopt, busy) : std::nullopt;
}

void UnfinishedBlocks::settle(const OwedBlock& block) {
  const auto n = block.number;
  std::shared_ptr<Origin> done;
  {
    std::lock_guard lock(mutex_);
    auto it = owed_.begin();
    for (; it != owed_.end() && it->first <= n; ++it)
      if (it->second.form == block.form && n <= it->second.last) break;
    if (it == owed_.end() || it->first > n) return;
    const std::uint64_t first = it->first;
    Entry entry = std::move(it->second);
    owed_.erase(it);
    if (first < n) owed_.emplace(first, Entry{n - 1, entry.form, {}, entry.origin});
    if (n < entry.last) owed_.emplace(n + 1, Entry{entry.last, entry.form, {}, entry.origin});
    if (--entry.origin->left == 0) done = entry.origin;
  }
  if (!done) return;
  const bool one = done->first == done->last;
  log::info(target_, "Owed {} {} {} done", one ? "block" : "blocks",
            blocks_text(done->first, done->last), one ? "is" : "are");
}

bool UnfinishedBlocks::owes() const {
  std::lock_guard lock(mutex_);
  return !owed_.empty();
}

void UnfinishedBlocks::on_owed(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void UnfinishedBlocks::report_at_shutdown() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [first, entry] : owed_) {
      // Adjoining and overlapping entries (of either form) read as one range.
      if (!ranges.empty() && first <= ranges.back().second + 1) {
        ranges.back().second = std::max(ranges.back().second, entry.last);
      } else {
        ranges.emplace_back(first, entry.last);
      }
    }
  }
  if (ranges.empty()) return;
  std::string list;
  for (const auto& [first, last] : ranges)
    list += (list.empty() ? "" : ", ") + blocks_text(first, last);
  log::error(target_,
             "Shutting down with blocks still owed: {}; their deposits may not all have been "
             "sent, and the chain tip stays below them, {}",
             list,
             catchup_enabled_ ? "so the next start's catch-up reads them again"
                              : "but with the catch-up off no later start reads them again");
}

std::optional<std::uint64_t> UnfinishedBlocks::bound(std::uint64_t height) const {
  std::lock_guard lock(mutex_);
  std::optional<std::uint64_t> lowest;
  if (!owed_.empty()) lowest = owed_.begin()->first;
  if (!counts_.empty() && (!lowest || counts_.begin()->first < *lowest))
    lowest = counts_.begin()->first;
  if (!lowest || *lowest > height) return height;
  if (*lowest == 0) return std::nullopt;
  return *lowest - 1;
}

}  // namespace tidemark::chains::evm
