/*
 * Holds the fallback for single-block processing, which returns its failure as a Result, not an
 * exception.
 */
#include "tidemark/chains/chain_reader.hpp"

namespace tidemark::chains {

boost::asio::awaitable<Result<void>> ChainReader::process_block(std::uint64_t) {
  co_return fail("not implemented");
}

}  // namespace tidemark::chains
