#pragma once

// The blocks of one listen run that are still being processed or retried, and those whose
// deposits the run did not send (given up, or skipped). A chain tip at or past one of them would
// let a restart's catch-up start beyond it, so every chain-tip write of the run is held below the
// lowest of them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace tidemark::chains::evm {

// Thread-safe: the live block tasks, the gap fills and the catch-up share one.
class UnfinishedBlocks {
 public:
  // `target` is the log target of the line of a block whose task left it unfinished.
  explicit UnfinishedBlocks(std::string_view target = "tidemark::chains::evm") : target_(target) {}

  // A block may be added more than once (live and catch-up alike); it stays unfinished until it
  // has been finished as many times.
  void add(std::uint64_t n);
  void finish(std::uint64_t n);
  // No tip of the rest of the run reaches `first`, so the next start's catch-up reads it again:
  // for a block given up, or the first block of a range skipped.
  void hold_for_run(std::uint64_t first);
  // A block whose task ended without finishing or giving it up (an exception): held for the run
  // as a given-up block is, since nobody knows what of it was sent, with an ERROR naming it.
  void abandon(std::uint64_t n);

  // The highest tip not above `height` that passes no unfinished block; nothing when block 0 is
  // unfinished.
  std::optional<std::uint64_t> bound(std::uint64_t height) const;

 private:
  std::string_view target_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::size_t> counts_;
  std::optional<std::uint64_t> held_from_;
};

using UnfinishedBlocksPtr = std::shared_ptr<UnfinishedBlocks>;

// Keeps one block unfinished until finish() or give_up(); one that ends before either (its task
// ended by an exception) is abandoned and so held for the rest of the run.
class UnfinishedBlock {
 public:
  // Holds no block.
  explicit UnfinishedBlock(UnfinishedBlocksPtr blocks) : blocks_(std::move(blocks)) {}
  UnfinishedBlock(UnfinishedBlocksPtr blocks, std::uint64_t n) : blocks_(std::move(blocks)), n_(n) {
    blocks_->add(n);
  }
  UnfinishedBlock(UnfinishedBlock&& other) noexcept
      : blocks_(std::move(other.blocks_)), n_(std::exchange(other.n_, std::nullopt)) {}
  UnfinishedBlock& operator=(UnfinishedBlock&&) = delete;
  UnfinishedBlock(const UnfinishedBlock&) = delete;
  UnfinishedBlock& operator=(const UnfinishedBlock&) = delete;
  ~UnfinishedBlock() {
    if (n_) blocks_->abandon(*n_);
  }

  void finish() {
    if (n_) blocks_->finish(*std::exchange(n_, std::nullopt));
  }
  // Lets go of the block but keeps it unfinished for the rest of the run.
  void give_up() {
    if (n_) blocks_->hold_for_run(*n_);
    finish();
  }
  const UnfinishedBlocksPtr& blocks() const { return blocks_; }

 private:
  UnfinishedBlocksPtr blocks_;
  std::optional<std::uint64_t> n_;
};

}  // namespace tidemark::chains::evm
