#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "tidemark/chains/evm/reader.hpp"
#include "tidemark/chains/evm/unfinished_blocks.hpp"

namespace tidemark::chains::evm {

// Reads the run's owed blocks again beside the live feed, without end, until each is done: the
// lowest first, going on past one that failed to those above it and round again, at most two at
// a time (one while Redis fails the owner loads). A failed attempt pauses the next on the owed
// schedule, a success starts it again; a successful owner refresh ends the pause at once when
// Redis was the trouble. A block done makes the live tip call. Must run on a strand of its own.
boost::asio::awaitable<void> owed_task(EvmReaderStatePtr state, UnfinishedBlocksPtr unfinished,
                                       CheckpointsFlag checkpoints);

// One reading of an owed block again: the owed task's own is read_owed_block on a transport and
// a client of its own.
using OwedReader = std::function<boost::asio::awaitable<OwedRead>(OwedBlock&)>;
// The owed task's workers and schedule with a reader of the caller's.
boost::asio::awaitable<void> run_owed_workers(EvmReaderStatePtr state,
                                              UnfinishedBlocksPtr unfinished,
                                              CheckpointsFlag checkpoints, OwedReader reader);

}  // namespace tidemark::chains::evm
