#pragma once

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "infra/async/channel.hpp"
#include "tidemark/api/cache.hpp"
#include "tidemark/chains/chain_reader.hpp"
#include "tidemark/chains/config.hpp"
#include "tidemark/config/verifier_config.hpp"
#include "tidemark/db/sqlite.hpp"
#include "tidemark/models/cross_chain_deposit.hpp"
#include "tidemark/quorvia/cache.hpp"

namespace tidemark::chains {

inline constexpr std::string_view kNewChainStop =
    "not yet implemented: Add support for new chains here";

// The reader for the entry's chain number: Sui (101), Solana (900), Base (8453) and Arbitrum
// (42161). Any other chain number gives an empty result, and start-up stops.
boost::asio::awaitable<std::vector<ChainReaderPtr>> create_chain_reader(
    config::VerifierConfig config, ChainConfig chain_config, quorvia::QuorviaAccountCache cache,
    Sender<models::DepositBatch> deposits, db::Database db, Sender<models::EventBatch> events,
    api::ApiCache api);

}  // namespace tidemark::chains
