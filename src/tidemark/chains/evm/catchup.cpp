/*
 * Reads a range of past blocks in batches and lets the stored tip follow. `run_catchup` decides
 * whether there is anything to do, `catchup` moves the work onto one strand, and the workers of a
 * batch claim block numbers from a shared `Batch`. A claimed block is held, read with retries,
 * then passed to `let_go`, which settles the hold by how the read and the deliveries ended. The
 * order matters: a batch's tip is written after its workers have joined and its sent blocks have
 * been let go.
 */
#include "tidemark/chains/evm/catchup.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "infra/async/join_all.hpp"
#include "infra/async/on_own_strand.hpp"
#include "infra/log.hpp"
#include "tidemark/chains/retry.hpp"

namespace tidemark::chains::evm {

namespace asio = boost::asio;

namespace {

// The step of one run, noting how the block ended.
asio::awaitable<Result<void>> noted(asio::awaitable<Result<CatchupBlock>> run,
                                    std::optional<CatchupBlock>& outcome) {
  // The retry helper is given a `Result<void>`, so the block's own value leaves through `outcome`,
  // which stays empty when the run failed.
  auto block = co_await std::move(run);
  if (!block) co_return std::unexpected(std::move(block.error()));
  outcome = *block;
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<CatchupBlock>> read_with_retries(const EvmReaderStatePtr& state,
                                                        const eth::HttpTransport& transport,
                                                        const http::Client& client, std::uint64_t n,
                                                        const models::DeliveryWatch& delivery,
                                                        std::optional<std::uint64_t> start_head) {
  std::optional<CatchupBlock> outcome;
  // The lambda builds a new awaitable for each run, since an awaitable can be awaited just once.
  // Its captures by reference hold because this frame waits here until the last run is over.
  auto result = co_await chains::retry_with_backoff(
      kCatchupTarget, "Processing block " + std::to_string(n),
      [&] {
        return noted(process_catchup_block(state, transport, client, n, delivery, start_head),
                     outcome);
      },
      state->timings.backoff());
  if (!result) co_return std::unexpected(std::move(result.error()));
  // A successful result means some run got past its assignment in `noted`, so `outcome` has a
  // value here.
  co_return *outcome;
}

asio::awaitable<bool> let_go(CatchupRun run) {
  // `run` is taken by value and lives in this coroutine's frame, so the reference stays good
  // across the wait below.
  auto& hold = run.hold;
  if (!run.block) {
    hold.owe("every run of it failed, so none of its deposits were sent", &run.block.error());
    co_return false;
  }
  if (*run.block == CatchupBlock::LeftToLiveFeed) {
    hold.finish();
    co_return false;
  }
  // Copied out ahead of the wait and of `finish()`; `done` below is given this copy.
  const auto n = *hold.number();
  if (!co_await models::delivered(std::move(run.delivery))) {
    hold.owe(kNotDelivered);
    co_return false;
  }
  hold.finish();
  hold.blocks()->done(n);
  co_return true;
}

// A start of 0 is refused whatever the config says. `catchup` itself makes no such check and would
// read from block 0.
bool catches_up(const EvmReaderState& s, std::uint64_t start) {
  return start != 0 && s.config.catchup_enabled;
}

namespace {

// One batch's work list, `next` to `last` with both included, shared by its workers. It has no
// lock: the workers run on one strand and claim a number without suspending in between.
struct Batch {
  std::uint64_t next;
  std::uint64_t last;
  // Set when `last` is claimed, not when it has been read. The flag spares `next` a step past
  // `last`, which would wrap to 0 if `last` were the largest 64-bit number.
  bool exhausted = false;
  // The blocks that sent deposits, let go once the batch is read: the catch-up does not wait for
  // the relayer block by block.
  std::vector<CatchupRun> sent;
};

// Takes the next block of the batch until none is left. A block that fails every run is owed,
// read again by the owed task, and the worker goes on. (The value only serves the join.)
asio::awaitable<bool> worker(const EvmReader& reader, const eth::HttpTransport& transport,
                             const http::Client& client, std::optional<std::uint64_t> start_head,
                             UnfinishedBlocksPtr unfinished, std::shared_ptr<Batch> batch) {
  while (!batch->exhausted) {
    std::uint64_t n = batch->next;
    if (n == batch->last) {
      batch->exhausted = true;
    } else {
      ++batch->next;
    }
    // The hold is made in the same step as the claim, before the first suspension, so no other
    // worker runs while a number is claimed but not yet held.
    CatchupRun run{UnfinishedBlock(unfinished, n, BlockForm::Catchup), {}, {}};
    run.block =
        co_await read_with_retries(reader.state(), transport, client, n, run.delivery, start_head);
    // A block that failed its last run can land here too, when an earlier run had issued tickets.
    // `let_go` looks at the block's result before the delivery, so such a block is still owed.
    if (run.delivery.issued()) {
      batch->sent.push_back(std::move(run));
    } else {
      co_await let_go(std::move(run));
    }
  }
  co_return true;
}

// The batches, on one strand: the blocks of one catch-up interleave like parts of one task.
asio::awaitable<Result<void>> catchup_on_strand(const EvmReader& reader,
                                                const eth::HttpTransport& transport,
                                                const http::Client& client, std::uint64_t start,
                                                std::uint64_t end, unsigned workers,
                                                UnfinishedBlocksPtr unfinished,
                                                std::optional<std::uint64_t> start_head) {
  const auto& s = *reader.state();
  std::uint64_t current = start;
  while (current <= end) {
    // Comparing the distance to `end` avoids a sum that could overflow. From 1000 to 1700 the
    // distance is 700, at least 499, so the first batch ends at 1499; from 1500 it is 200, so the
    // second ends at 1700.
    const std::uint64_t batch_end =
        end - current >= kCatchupBatchSize - 1 ? current + kCatchupBatchSize - 1 : end;
    log::info(kCatchupTarget, "Catchup batch: {} blocks ({}..={}) with {} workers",
              batch_end - current + 1, current, batch_end, workers);

    auto batch = std::make_shared<Batch>(Batch{current, batch_end});
    std::vector<asio::awaitable<bool>> lanes;
    // At least one lane and no more than there are blocks: 0 workers count as 1, and 8 workers on
    // a batch of 3 blocks give 3 lanes.
    const auto n = std::min<std::uint64_t>(std::max(workers, 1u), batch_end - current + 1);
    for (std::uint64_t i = 0; i < n; ++i)
      lanes.push_back(worker(reader, transport, client, start_head, unfinished, batch));
    auto joined = co_await join_all(std::move(lanes));
    // A block whose reads failed does not show up here, as its worker hands it to `let_go`. A
    // failed lane ends the catch-up before this batch's tip is written.
    for (const auto& j : joined)
      if (j.failure) co_return fail("Catchup worker ended unexpectedly");
    for (auto& run : batch->sent) co_await let_go(std::move(run));

    log::info(kCatchupTarget, "Completed batch {}..={}", current, batch_end);
    co_await write_chain_tip(s, *unfinished, std::chrono::seconds(0), batch_end);
    // Leaves before the increment: with `end` at the largest 64-bit number, `current` would wrap
    // to 0 and the loop would start over.
    if (batch_end == end) break;
    current = batch_end + 1;
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> catchup(const EvmReader& reader, const eth::HttpTransport& transport,
                                      const http::Client& client, std::uint64_t start,
                                      std::uint64_t end, unsigned workers,
                                      UnfinishedBlocksPtr unfinished,
                                      std::optional<std::uint64_t> start_head) {
  // Awaited here rather than returned, so the arguments bound by reference outlive the whole run.
  co_return co_await on_own_strand(catchup_on_strand(reader, transport, client, start, end,
                                                    workers, std::move(unfinished), start_head));
}

asio::awaitable<void> run_catchup(const EvmReader& reader, const eth::HttpTransport& transport,
                                  const http::Client& client, std::uint64_t start,
                                  std::uint64_t end, std::uint64_t start_head,
                                  CheckpointsFlag checkpoints, UnfinishedBlocksPtr unfinished) {
  const auto& s = *reader.state();
  if (catches_up(s, start)) {
    auto result = co_await catchup(reader, transport, client, start, end, kCatchupWorkers,
                                   unfinished, start_head);
    // Success means the batches ran to the end, not that every block was read: blocks that failed
    // all their runs are owed and do not turn the result into an error.
    if (result) {
      log::info(s.profile.target, "Catchup finished up to {}", end);
      checkpoints->exchange(true);
      // Live blocks done while it ran may lie past its last tip; its last batch's write has just
      // taken the minute's turn.
      co_await write_live_tip(s, *unfinished, checkpoints, std::chrono::seconds(0));
    } else {
      // The error stops here: the caller gets no result, and the checkpoints flag is left as it
      // was.
      log::error(s.profile.target, "Catchup task failed: {}", result.error().describe());
    }
  } else {
    log::info(s.profile.target, "{}", s.profile.catchup_skipped);
    checkpoints->exchange(true);
  }
}

}  // namespace tidemark::chains::evm
