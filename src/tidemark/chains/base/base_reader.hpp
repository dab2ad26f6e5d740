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
class BaseReader final : public evm::EvmReader {
 public:
  BaseReader(config::VerifierConfig config, ChainConfig chain_config,
             quorvia::QuorviaAccountCache cache, Sender<models::DepositBatch> deposits,
             db::Database db, Sender<models::EventBatch> events, api::ApiCache api,
             evm::EvmTimings timings = {})
      : EvmReader(kBaseProfile, std::move(config), std::move(chain_config), std::move(cache),
                  std::move(deposits), std::move(db), std::move(events), std::move(api), timings) {}

  // The extraction of one transaction with Base's data.
  static models::ExtractionOutcome transform(const evm::OwnerMap& evm_deposit_owners,
                                             const evm::WhitelistMap& whitelisted_deposit_mints,
                                             const evm::UnifiedMintMaps& unified_mint_maps,
                                             const eth::Transaction& tx,
                                             const eth::Receipt* receipt,
                                             std::int64_t detection_time_ms) {
    return evm::transform(kBaseProfile.chain, evm_deposit_owners, whitelisted_deposit_mints,
                          unified_mint_maps, tx, receipt, detection_time_ms);
  }
};

}  // namespace tidemark::chains::base
