#pragma once

// The blocks of one listen run that are still being processed, and those the run owes: blocks it
// could not finish (their runs failed, the owners of their misses could not be loaded, a jump too
// long to fill at once went over them, or their task ended early), which the reader's owed task
// reads again in the background until they are done. A chain tip at or past one of them would let
// a restart's catch-up start beyond it, so every chain-tip write of the run is held below the
// lowest of them, and only until it is done. It also records which blocks of the run are done:
// a tip passes no block that is not, held or not.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "infra/error.hpp"
#include "tidemark/chains/sent_deposits.hpp"

namespace tidemark::chains::evm {

// How a block goes out: as the live feed sends it (detection line, deposits, checkpoint events,
// `txns` and `blocks` records) or as the catch-up does (detection line and deposits).
enum class BlockForm { Live, Catchup };

// One owed block as the owed task reads it again.
struct OwedBlock {
  std::uint64_t number = 0;
  BlockForm form = BlockForm::Live;
  SentDeposits sent;  // a copy; the list keeps its own until the block is done

  std::pair<std::uint64_t, BlockForm> key() const { return {number, form}; }
};

// Thread-safe: the live block tasks, the gap fills, the catch-up and the owed task share one.
class UnfinishedBlocks {
 public:
  // `target` is the log target of its lines; `catchup_enabled` tells the shutdown line whether
  // the next start reads what is still owed.
  explicit UnfinishedBlocks(std::string_view target = "tidemark::chains::evm",
                            bool catchup_enabled = false)
      : target_(target), catchup_enabled_(catchup_enabled) {}

  // A block may be added more than once (live and catch-up alike); it stays unfinished until it
  // has been finished as many times.
  void add(std::uint64_t n);
  void finish(std::uint64_t n);

  // `first..=last` become owed in `form` (a single block with the pairs it has sent so far), with
  // one ERROR: `why`, that they are read again in the background and hold the tip until then,
  // and the cause, if any.
  void owe(std::uint64_t first, std::uint64_t last, BlockForm form, std::string_view why,
           const Error* cause = nullptr, SentDeposits sent = {});
  // An unfinished block made owed in the same step, so that no tip passes it in between.
  void hand_over(std::uint64_t n, BlockForm form, std::string_view why, const Error* cause,
                 SentDeposits sent);

  // The owed block to read next: the lowest above `after` that is not in `busy`, else the lowest
  // of all that is not; nothing when none is left.
  using Busy = std::set<std::pair<std::uint64_t, BlockForm>>;
  std::optional<OwedBlock> next_owed(std::optional<std::uint64_t> after, const Busy& busy) const;
  // An owed block was read again in full: it is owed no longer but done, and the INFO line says
  // so.
  void settle(const OwedBlock& block);
  // A reading of an owed block that a fault cut short: the pairs it sent count as sent.
  void keep_sent(const OwedBlock& block);
  bool owes() const;
  // Called, outside the lock, whenever blocks become owed; told whether none were before.
  void on_owed(std::function<void(bool first)> wake);
  // The ERROR of a shutdown that leaves blocks owed: which (the first ranges, and how many more),
  // and whether the next start reads them. Nothing when none is.
  void report_at_shutdown() const;

  // Whether Redis failed the reader's last owner load. Live blocks then leave their misses to
  // the owed task rather than ask Redis themselves, so its load is the only one in flight.
  bool owner_loads_failing() const { return owner_loads_failing_.load(); }
  void owner_load_ended(bool succeeded) {
    owner_loads_failing_.store(!succeeded);
    wake_on_refresh_.store(!succeeded);
  }
  // Whether an owner refresh that Redis answered is to end the owed task's pause: only after an
  // owner load that Redis failed, and once for it (a load that fails again after such a refresh
  // keeps the schedule: see keep_schedule()).
  bool take_refresh_wake() { return wake_on_refresh_.exchange(false); }
  void keep_schedule() { wake_on_refresh_.store(false); }

  // The highest tip not above `height` that passes no unfinished or owed block; nothing when
  // block 0 is one.
  std::optional<std::uint64_t> bound(std::uint64_t height) const;

  // The run reads the blocks above `done_through` (the catch-up's first block, which a restart
  // reads again, or the head seen at start-up): up to it, every block counts as done. Called
  // before any block of the run is processed.
  void begin(std::uint64_t done_through);
  // A block of the run was read in full and sent, by whichever path (a live block, a filled one,
  // a catch-up block, an owed one done at last).
  void done(std::uint64_t n);
  // The chain tip for `height`, from one look: the highest block not above it up to which every
  // block of the run is done, held below the unfinished and owed blocks as bound() holds it.
  // Nothing before begin(). A block that nothing holds and no path has done is a gap no tip
  // passes, so the tip is never a block above one the run has not read.
  std::optional<std::uint64_t> tip(std::uint64_t height) const;
  // The live tip: tip() without a height of its own, and the highest block done, which it may
  // lie below.
  struct LiveTip {
    std::uint64_t highest;
    std::optional<std::uint64_t> tip;
  };
  std::optional<LiveTip> live_tip() const;

 private:
  // first -> last, neither overlapping nor adjoining.
  using Ranges = std::map<std::uint64_t, std::uint64_t>;
  // The owed blocks of one form: as disjoint ranges, however long an outage, and the pairs sent
  // before of the few blocks that sent some.
  struct Owed {
    Ranges ranges;
    std::map<std::uint64_t, SentDeposits> sent;
  };

  // Whether none were owed before.
  bool owe_locked(std::uint64_t first, std::uint64_t last, BlockForm form, SentDeposits sent);
  void log_owed(std::uint64_t first, std::uint64_t last, std::string_view why,
                const Error* cause) const;
  std::optional<OwedBlock> pick_locked(std::optional<std::uint64_t> after, const Busy& busy) const;
  std::optional<std::uint64_t> bound_locked(std::uint64_t height) const;
  void done_locked(std::uint64_t n);

  std::string_view target_;
  bool catchup_enabled_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::size_t> counts_;
  std::array<Owed, 2> owed_;  // by BlockForm
  std::function<void(bool)> wake_;
  // Every block up to it is done; above it, the blocks done past a gap, as ranges.
  std::optional<std::uint64_t> done_through_;
  Ranges done_above_;
  std::atomic<bool> owner_loads_failing_{false};
  std::atomic<bool> wake_on_refresh_{false};
};

using UnfinishedBlocksPtr = std::shared_ptr<UnfinishedBlocks>;

// Keeps one block unfinished until finish() or owe(), with the pairs of its deposits sent so far;
// one that ends before either (its task ended by an exception) becomes owed.
class UnfinishedBlock {
 public:
  // Holds no block.
  explicit UnfinishedBlock(UnfinishedBlocksPtr blocks) : blocks_(std::move(blocks)) {}
  UnfinishedBlock(UnfinishedBlocksPtr blocks, std::uint64_t n, BlockForm form)
      : blocks_(std::move(blocks)), n_(n), form_(form) {
    blocks_->add(n);
  }
  UnfinishedBlock(UnfinishedBlock&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        n_(std::exchange(other.n_, std::nullopt)),
        form_(other.form_),
        sent_(std::move(other.sent_)) {}
  UnfinishedBlock& operator=(UnfinishedBlock&&) = delete;
  UnfinishedBlock(const UnfinishedBlock&) = delete;
  UnfinishedBlock& operator=(const UnfinishedBlock&) = delete;
  ~UnfinishedBlock() {
    if (n_) owe("its task ended before it was done");
  }

  void finish() {
    if (n_) blocks_->finish(*std::exchange(n_, std::nullopt));
  }
  // Lets go of the block, which is owed from now on.
  void owe(std::string_view why, const Error* cause = nullptr) {
    if (n_)
      blocks_->hand_over(*std::exchange(n_, std::nullopt), form_, why, cause, std::move(sent_));
  }
  SentDeposits& sent() { return sent_; }
  const UnfinishedBlocksPtr& blocks() const { return blocks_; }
  // The block held, until it is let go.
  std::optional<std::uint64_t> number() const { return n_; }

 private:
  UnfinishedBlocksPtr blocks_;
  std::optional<std::uint64_t> n_;
  BlockForm form_ = BlockForm::Live;
  SentDeposits sent_;
};

}  // namespace tidemark::chains::evm
