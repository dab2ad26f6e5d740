#include "tidemark/chains/evm/owed_task.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "infra/async/join_all.hpp"
#include "infra/async/wakeup.hpp"
#include "infra/log.hpp"
#include "tidemark/chains/owed_schedule.hpp"

namespace tidemark::chains::evm {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kOwedWorkers = 2;  // the catch-up's

// What the task's workers share; touched on the task's strand only, but for the flags that the
// owed list and the owner refresh set from other threads.
struct Owed {
  Owed(EvmReaderStatePtr st, UnfinishedBlocksPtr u, CheckpointsFlag c, OwedReader r,
       const asio::any_io_executor& ex)
      : state(std::move(st)),
        unfinished(std::move(u)),
        checkpoints(std::move(c)),
        reader(std::move(r)),
        schedule(state->timings.backoff_first, state->timings.owed_pause_max),
        wakeups{Wakeup(ex), Wakeup(ex)} {}

  EvmReaderStatePtr state;
  UnfinishedBlocksPtr unfinished;
  CheckpointsFlag checkpoints;
  OwedReader reader;
  OwedSchedule schedule;
  std::optional<std::uint64_t> cursor;  // the block read last
  UnfinishedBlocks::Busy busy;
  Clock::time_point not_before{};  // no reading starts earlier
  std::array<Wakeup, kOwedWorkers> wakeups;
  std::atomic<bool> newly_owed{false};
  std::atomic<bool> refreshed{false};
  bool refresh_turn = false;  // the next reading is the one a refresh let start

  void wake_all() const {
    for (const auto& w : wakeups) w.wake();
  }
};

// The next owed block for worker `index`, once its turn has come.
asio::awaitable<OwedBlock> next_turn(Owed& o, unsigned index) {
  for (;;) {
    const auto now = Clock::now();
    // The first block owed after none were waits the schedule's first pause, as the catch-up
    // waits before its first retry.
    if (o.newly_owed.exchange(false)) o.not_before = std::max(o.not_before, now + o.schedule.first());
    if (o.refreshed.exchange(false)) {
      o.not_before = now;
      o.refresh_turn = true;
    }
    const bool may = index == 0 || !o.unfinished->owner_loads_failing();
    if (may && now >= o.not_before) {
      if (auto block = o.unfinished->next_owed(o.cursor, o.busy)) co_return std::move(*block);
    }
    const auto until = may && now < o.not_before ? o.not_before : now + std::chrono::hours(1);
    co_await o.wakeups[index].wait_until(until);
  }
}

// A fault that ends the reading leaves the block owed, as a failed one does, with the pairs it
// sent before the fault.
asio::awaitable<OwedRead> read(Owed& o, OwedBlock& block) {
  try {
    co_return co_await o.reader(block);
  } catch (const std::exception& e) {
    o.unfinished->keep_sent(block);
    co_return OwedRead{fail(e.what())};
  }
}

using BlockKey = std::pair<std::uint64_t, BlockForm>;

// One reading of an owed block, and what its outcome makes of the pause. `held` is the block
// while it is busy.
asio::awaitable<void> turn(Owed& o, unsigned index, std::optional<BlockKey>& held) {
  const auto target = o.state->profile.target;
  auto block = co_await next_turn(o, index);
  const auto n = block.number;
  const bool by_refresh = std::exchange(o.refresh_turn, false);
  o.cursor = n;
  held = block.key();
  o.busy.insert(*held);
  auto outcome = co_await read(o, block);
  o.busy.erase(*std::exchange(held, std::nullopt));
  const auto now = Clock::now();
  // Either way the other worker looks again: it may have found this block busy, and it waits for
  // nothing else.
  if (outcome.result) {
    o.schedule.succeeded();
    o.not_before = now;
    o.wake_all();
    // The reading settled the block, which counts it as done.
    co_await write_live_tip(*o.state, *o.unfinished, o.checkpoints,
                            o.state->timings.live_tip_interval);
    co_return;
  }
  // A load that fails while refreshes succeed is no sign that Redis is back: it keeps the
  // schedule, as every failure but Redis failing a load does.
  if (outcome.owners_failed && by_refresh) o.unfinished->keep_schedule();
  const auto failure = o.schedule.failed(now);
  o.not_before = now + failure.pause;
  o.wake_all();
  if (failure.warn)
    log::warn(target,
              "Owed block [{}] failed again ({} failed attempts in a row): {}; the owed blocks "
              "are read again in {} ms",
              n, failure.attempt, outcome.result.error().describe(), failure.pause.count());
}

asio::awaitable<bool> worker(Owed& o, unsigned index) {
  const auto target = o.state->profile.target;
  for (;;) {
    std::optional<BlockKey> held;
    try {
      co_await turn(o, index, held);
    } catch (const std::exception& e) {
      // Past the reading itself; the block is still owed, and no worker takes it again before
      // the schedule's pause.
      if (held) o.busy.erase(*held);
      const auto failure = o.schedule.failed(Clock::now());
      o.not_before = Clock::now() + failure.pause;
      o.wake_all();
      log::error(target,
                 "Reading the owed blocks again failed: {}; they stay owed and are read again in "
                 "{} ms",
                 e.what(), failure.pause.count());
    }
  }
}

}  // namespace

asio::awaitable<void> run_owed_workers(EvmReaderStatePtr state, UnfinishedBlocksPtr unfinished,
                                       CheckpointsFlag checkpoints, OwedReader reader) {
  const auto& s = *state;
  auto ex = co_await asio::this_coro::executor;
  auto owed = std::make_shared<Owed>(state, unfinished, std::move(checkpoints), std::move(reader),
                                     ex);
  // The list and the refresh may call these after the task is gone (its frame is dropped with
  // the runtime).
  std::weak_ptr<Owed> weak = owed;
  unfinished->on_owed([weak](bool first) {
    if (auto o = weak.lock()) {
      if (first) o->newly_owed = true;
      o->wake_all();
    }
  });
  // Every refresh tells it; only one that comes after Redis failed the last owner load ends a
  // pause, once.
  auto watch = s.cache.owner_refreshes->watch([weak] {
    auto o = weak.lock();
    if (!o || !o->unfinished->take_refresh_wake()) return;
    o->refreshed = true;
    o->wake_all();
  });
  std::vector<asio::awaitable<bool>> workers;
  for (unsigned i = 0; i < kOwedWorkers; ++i) workers.push_back(worker(*owed, i));
  co_await join_all(std::move(workers));
}

asio::awaitable<void> owed_task(EvmReaderStatePtr state, UnfinishedBlocksPtr unfinished,
                                CheckpointsFlag checkpoints) {
  const auto& s = *state;
  auto ex = co_await asio::this_coro::executor;
  auto transport =
      eth::HttpTransport::create(ex, s.chain_config.rpc_url, s.timings.request_timeout);
  if (!transport) {
    log::error(s.profile.target, "Owed blocks cannot be read again: {}",
               transport.error().describe());
    co_return;
  }
  OwedReader reader = [state, unfinished, transport = std::move(*transport),
                       client = http::Client(ex)](OwedBlock& block) {
    return read_owed_block(state, transport, client, block, unfinished);
  };
  co_await run_owed_workers(std::move(state), std::move(unfinished), std::move(checkpoints),
                            std::move(reader));
}

}  // namespace tidemark::chains::evm
