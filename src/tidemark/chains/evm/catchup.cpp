#include "tidemark/chains/evm/catchup.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "infra/async/join_all.hpp"
#include "infra/async/on_own_strand.hpp"
#include "infra/log.hpp"

namespace tidemark::chains::evm {

namespace asio = boost::asio;

void finish_or_owe(UnfinishedBlock& hold, const Result<void>& result) {
  if (result) {
    hold.finish();
  } else {
    hold.owe("every run of it failed, so none of its deposits were sent", &result.error());
  }
}

namespace {

struct Batch {
  std::uint64_t next;
  std::uint64_t last;
  bool exhausted = false;
};

// Takes the next block of the batch until none is left. A block that fails every run is owed,
// read again by the owed task, and the worker goes on. (The value only serves the join.)
asio::awaitable<bool> worker(const EvmReader& reader, const eth::HttpTransport& transport,
                             const http::Client& client, std::optional<std::uint64_t> start_head,
                             UnfinishedBlocksPtr unfinished, std::shared_ptr<Batch> batch) {
  const auto& s = *reader.state();
  while (!batch->exhausted) {
    std::uint64_t n = batch->next;
    if (n == batch->last) {
      batch->exhausted = true;
    } else {
      ++batch->next;
    }
    UnfinishedBlock hold(unfinished, n, BlockForm::Catchup);
    auto result = co_await retry_with_backoff(
        "Processing block " + std::to_string(n),
        [&reader, &transport, &client, n, start_head] {
          return reader.process_block(transport, client, n, start_head);
        },
        s.timings);
    finish_or_owe(hold, result);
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
    const std::uint64_t batch_end =
        end - current >= kCatchupBatchSize - 1 ? current + kCatchupBatchSize - 1 : end;
    log::info(kCatchupTarget, "Catchup batch: {} blocks ({}..={}) with {} workers",
              batch_end - current + 1, current, batch_end, workers);

    auto batch = std::make_shared<Batch>(Batch{current, batch_end});
    std::vector<asio::awaitable<bool>> lanes;
    const auto n = std::min<std::uint64_t>(std::max(workers, 1u), batch_end - current + 1);
    for (std::uint64_t i = 0; i < n; ++i)
      lanes.push_back(worker(reader, transport, client, start_head, unfinished, batch));
    auto joined = co_await join_all(std::move(lanes));
    for (const auto& j : joined)
      if (j.failure) co_return fail("Catchup worker ended unexpectedly");

    log::info(kCatchupTarget, "Completed batch {}..={}", current, batch_end);
    // Blocks past the start-up head are the live feed's, and some may have counted as done only
    // because the chain had not made them yet: no height above that head is stored from here.
    const std::uint64_t tip = start_head ? std::min(batch_end, *start_head) : batch_end;
    if (tip >= current) co_await write_chain_tip(s, *unfinished, std::chrono::seconds(0), tip);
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
  co_return co_await on_own_strand(catchup_on_strand(reader, transport, client, start, end,
                                                    workers, std::move(unfinished), start_head));
}

asio::awaitable<void> run_catchup(const EvmReader& reader, const eth::HttpTransport& transport,
                                  const http::Client& client, std::uint64_t start,
                                  std::uint64_t end, std::uint64_t start_head,
                                  CheckpointsFlag checkpoints, UnfinishedBlocksPtr unfinished) {
  const auto& s = *reader.state();
  if (start != 0 && s.config.catchup_enabled) {
    auto result = co_await catchup(reader, transport, client, start, end, kCatchupWorkers,
                                   unfinished, start_head);
    if (result) {
      log::info(s.profile.target, "Catchup finished up to {}", end);
      checkpoints->exchange(true);
      // Live blocks done while it ran may lie past its last tip.
      co_await write_live_tip(s, *unfinished, checkpoints);
    } else {
      log::error(s.profile.target, "Catchup task failed: {}", result.error().describe());
    }
  } else {
    log::info(s.profile.target, "{}", s.profile.catchup_skipped);
    checkpoints->exchange(true);
  }
}

}  // namespace tidemark::chains::evm
