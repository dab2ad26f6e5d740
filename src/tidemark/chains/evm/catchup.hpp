#pragma once

// The catch-up of an EVM reader from its stored chain tip: the runner, `catchup` over batches,
// and the retries of each block.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "infra/error.hpp"
#include "tidemark/chains/evm/reader.hpp"

namespace tidemark::chains::evm {

inline constexpr std::uint64_t kCatchupBatchSize = 500;
inline constexpr unsigned kCatchupWorkers = 2;

// One block in the catch-up's form (process_block) with the catch-up's retries, run after run
// until one succeeds: how it ended, or the error of its last run. What it sends carries tickets
// of `delivery`.
boost::asio::awaitable<Result<CatchupBlock>> read_with_retries(
    const EvmReaderStatePtr& state, const eth::HttpTransport& transport, const http::Client& client,
    std::uint64_t n, const models::DeliveryWatch& delivery,
    std::optional<std::uint64_t> start_head = std::nullopt);

// A catch-up or gap-fill block after its retries: its hold, how it ended and what it sent.
struct CatchupRun {
  UnfinishedBlock hold;
  Result<CatchupBlock> block;
  models::DeliveryWatch delivery;
};

// Lets go of a catch-up or gap-fill block after its retries: owed when every run failed;
// finished but not done when left to the live feed, so that no tip passes it until some path has
// read it; and when its deposits were sent, once they are all out, done (owed, should one have
// been dropped). Whether it is done.
boost::asio::awaitable<bool> let_go(CatchupRun run);

// Processes start..=end (both included) in batches of 500 with at most `workers` blocks in
// flight, storing the run's tip for each batch's end (interval 0) once all its blocks are done,
// their deposits out.
// A block that fails every run is owed and the catch-up goes on; no tip passes it until the owed
// task has done it. Blocks above `start_head` that do not exist yet are left to the live feed
// (see process_block).
boost::asio::awaitable<Result<void>> catchup(const EvmReader& reader,
                                             const eth::HttpTransport& transport,
                                             const http::Client& client, std::uint64_t start,
                                             std::uint64_t end, unsigned workers,
                                             UnfinishedBlocksPtr unfinished,
                                             std::optional<std::uint64_t> start_head = {});

// Whether a listen run from the stored tip `start` catches up: when enabled and start is not 0.
bool catches_up(const EvmReaderState& s, std::uint64_t start);

// Catches up (see catches_up) and sets the checkpoints flag unless it failed; its end then writes
// the live tip at once.
boost::asio::awaitable<void> run_catchup(const EvmReader& reader,
                                         const eth::HttpTransport& transport,
                                         const http::Client& client, std::uint64_t start,
                                         std::uint64_t end, std::uint64_t start_head,
                                         CheckpointsFlag checkpoints,
                                         UnfinishedBlocksPtr unfinished);

}  // namespace tidemark::chains::evm
