#pragma once

// The catch-up of an EVM reader from its stored chain tip: the runner, `catchup` over batches,
// and `retry_with_backoff` around each block.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "infra/error.hpp"
#include "tidemark/chains/evm/reader.hpp"
#include "tidemark/chains/retry.hpp"

namespace tidemark::chains::evm {

inline constexpr std::uint64_t kCatchupBatchSize = 500;
inline constexpr unsigned kCatchupWorkers = 2;

using chains::Step;

// The catch-up's retries of one block, with the reader's schedule and the catch-up's log target.
inline boost::asio::awaitable<Result<void>> retry_with_backoff(std::string label, Step step,
                                                               const EvmTimings& timings) {
  return chains::retry_with_backoff(kCatchupTarget, std::move(label), std::move(step),
                                    timings.backoff());
}

// Lets go of a catch-up or gap-fill block after its retries: done, or owed when every run failed.
void finish_or_owe(UnfinishedBlock& hold, const Result<void>& result);

// Processes start..=end (both included) in batches of 500 with at most `workers` blocks in
// flight, storing each batch's end as the chain tip (interval 0) once all its blocks are done,
// held below the run's other unfinished and owed blocks. A block that fails every run is owed
// and the catch-up goes on; no tip passes it until the owed task has done it.
// Blocks above `start_head` that do not exist yet count as done (see process_block), and no
// height above `start_head` is stored.
boost::asio::awaitable<Result<void>> catchup(const EvmReader& reader,
                                             const eth::HttpTransport& transport,
                                             const http::Client& client, std::uint64_t start,
                                             std::uint64_t end, unsigned workers,
                                             UnfinishedBlocksPtr unfinished,
                                             std::optional<std::uint64_t> start_head = {});

// Catches up (when enabled and start is not 0) and sets the checkpoints flag unless it failed.
boost::asio::awaitable<void> run_catchup(const EvmReader& reader,
                                         const eth::HttpTransport& transport,
                                         const http::Client& client, std::uint64_t start,
                                         std::uint64_t end, std::uint64_t start_head,
                                         CheckpointsFlag checkpoints,
                                         UnfinishedBlocksPtr unfinished);

}  // namespace tidemark::chains::evm
