#include "tidemark/chains/evm/unfinished_blocks.hpp"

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

std::optional<std::uint64_t> UnfinishedBlocks::bound(std::uint64_t height) const {
  std::lock_guard lock(mutex_);
  if (counts_.empty()) return height;
  const std::uint64_t lowest = counts_.begin()->first;
  if (lowest > height) return height;
  if (lowest == 0) return std::nullopt;
  return lowest - 1;
}

}  // namespace tidemark::chains::evm
