#pragma once

#include <boost/asio/awaitable.hpp>

#include "tidemark/chains/evm/reader.hpp"
#include "tidemark/chains/evm/unfinished_blocks.hpp"

namespace tidemark::chains::evm {

// Reads the run's owed blocks again beside the live feed, without end, until each is done: the
// lowest first, going on past one that failed to those above it and round again, at most two at
// a time (one while Redis fails the owner loads). A failed attempt pauses the next on the owed
// schedule, a success starts it again; a successful owner refresh ends the pause at once when
// Redis was the trouble. Must run on a strand of its own.
boost::asio::awaitable<void> owed_task(EvmReaderStatePtr state, UnfinishedBlocksPtr unfinished);

}  // namespace tidemark::chains::evm
