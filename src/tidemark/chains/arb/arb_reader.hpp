/*
 * Binds the shared EVM reader template to Arbitrum through a compile-time profile of chain data,
 * log target and log texts; the class itself adds only the inherited constructors.
 */
#pragma once

#include "tidemark/chains/evm/reader.hpp"

namespace tidemark::chains::arb {

inline constexpr evm::EvmReaderProfile kArbProfile{
    evm::kArbChainData,
    "tidemark::chains::arb::arb_reader",
    "ARB: At block: ",
    "ARBITRUM's",
    "Arbitrum catchup skipped (start == 0); enabling checkpoints",
    "Starting websocket for Arbitrum...",
};

// The reader of Arbitrum (chain 42161).
class ArbReader final : public evm::ProfiledEvmReader<kArbProfile> {
 public:
  using ProfiledEvmReader::ProfiledEvmReader;
};

}  // namespace tidemark::chains::arb
