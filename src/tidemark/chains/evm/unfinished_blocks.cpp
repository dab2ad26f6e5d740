#include "tidemark/chains/evm/unfinished_blocks.hpp"

#include <algorithm>

#include "infra/log.hpp"

namespace tidemark::chains::evm {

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

void UnfinishedBlocks::hold_for_run(std::uint64_t first) {
  std::lock_guard lock(mutex_);
  held_from_ = held_from_ ? std::min(*held_from_, first) : first;
}

void UnfinishedBlocks::abandon(std::uint64_t n) {
  hold_for_run(n);
  finish(n);
  log::error(target_,
             "Block [{}] was left unfinished by its task: the chain tip stays below it for the "
             "rest of this run",
             n);
}

std::optional<std::uint64_t> UnfinishedBlocks::bound(std::uint64_t height) const {
  std::lock_guard lock(mutex_);
  std::optional<std::uint64_t> lowest = held_from_;
  if (!counts_.empty() && (!lowest || counts_.begin()->first < *lowest))
    lowest = counts_.begin()->first;
  if (!lowest || *lowest > height) return height;
  if (*lowest == 0) return std::nullopt;
  return *lowest - 1;
}

}  // namespace tidemark::chains::evm
