/*
 * Turns one configured chain entry into a reader held through the common base pointer. The chain
 * number picks the concrete type, and the configuration, caches, channels and database handle are
 * moved into its constructor. The result is a vector with one reader or none, so the caller has to
 * check for empty before using it.
 */
#include "tidemark/chains/chain_reader_factory.hpp"

#include "tidemark/chains/arb/arb_reader.hpp"
#include "tidemark/chains/base/base_reader.hpp"
#include "tidemark/chains/solana/solana_reader.hpp"
#include "tidemark/chains/sui/sui_reader.hpp"
#include "tidemark/models/constants.hpp"

namespace tidemark::chains {

boost::asio::awaitable<std::vector<ChainReaderPtr>> create_chain_reader(
    config::VerifierConfig config, ChainConfig chain_config, quorvia::QuorviaAccountCache cache,
    Sender<models::DepositBatch> deposits, db::Database db, Sender<models::EventBatch> events,
    api::ApiCache api) {
  std::vector<ChainReaderPtr> readers;
  // Just one case runs, so each parameter is moved from at most once, and the chain number is read
  // before its config is moved.
  switch (chain_config.chain_id) {
    case models::kSuiChainId:
      readers.push_back(std::make_unique<sui::SuiReader>(
          std::move(config), std::move(chain_config), std::move(cache), std::move(deposits),
          std::move(db), std::move(events), std::move(api)));
      break;
    case models::kSolanaChainId:
      readers.push_back(std::make_unique<solana::SolanaReader>(
          std::move(config), std::move(chain_config), std::move(cache), std::move(deposits),
          std::move(db), std::move(events), std::move(api)));
      break;
    case models::kBaseChainId:
      readers.push_back(std::make_unique<base::BaseReader>(
          std::move(config), std::move(chain_config), std::move(cache), std::move(deposits),
          std::move(db), std::move(events), std::move(api)));
      break;
    case models::kArbitrumChainId:
      readers.push_back(std::make_unique<arb::ArbReader>(
          std::move(config), std::move(chain_config), std::move(cache), std::move(deposits),
          std::move(db), std::move(events), std::move(api)));
      break;
    // An unknown number, such as 1, is no error here: the vector stays empty.
    default:
      break;
  }
  co_return readers;
}

}  // namespace tidemark::chains
