#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "infra/error.hpp"

namespace tidemark::chains {

// The contract of a chain reader: one object per configured chain, held as a ChainReaderPtr.
class ChainReader {
 public:
  virtual ~ChainReader() = default;

  // Runs the chain's live feed for the life of the process, reconnecting on its own; returns
  // only when the reader cannot start.
  virtual boost::asio::awaitable<Result<void>> listen() = 0;

  // Processes one block by number as the EVM catch-up does. Readers that do not support it keep
  // this default, which fails with "not implemented".
  virtual boost::asio::awaitable<Result<void>> process_block(std::uint64_t block_number);

  // At shutdown, once no task runs any more: an ERROR naming the work a fault left undone that
  // the reader still owes, if any.
  virtual void report_at_shutdown() const {}
};

using ChainReaderPtr = std::unique_ptr<ChainReader>;

}  // namespace tidemark::chains
