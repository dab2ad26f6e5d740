/*
 * Everything this class adds to the shared EVM reader template is its argument, a constexpr
 * profile with Base's chain data, log target and log texts.
 */
#pragma once

#include "tidemark/chains/evm/reader.hpp"

namespace tidemark::chains::base {

inline constexpr evm::EvmReaderProfile kBaseProfile{
    evm::kBaseChainData,
    "tidemark::chains::base::base_reader",
    "BASE: At block: ",
    "BASE's",
    "Base catchup skipped (start == 0); enabling checkpoints",
    "",
};

// The reader of Base (chain 8453).
class BaseReader final : public evm::ProfiledEvmReader<kBaseProfile> {
 public:
  using ProfiledEvmReader::ProfiledEvmReader;
};

}  // namespace tidemark::chains::base
