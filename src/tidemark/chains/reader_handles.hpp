#pragma once

#include "infra/async/channel.hpp"
#include "tidemark/api/cache.hpp"
#include "tidemark/chains/config.hpp"
#include "tidemark/chains/util.hpp"
#include "tidemark/config/verifier_config.hpp"
#include "tidemark/db/sqlite.hpp"
#include "tidemark/models/cross_chain_deposit.hpp"
#include "tidemark/quorvia/cache.hpp"

namespace tidemark::chains {

// What every chain reader is built with, and shares with the block tasks it spawns.
struct ReaderHandles {
  config::VerifierConfig config;
  ChainConfig chain_config;
  quorvia::QuorviaAccountCache cache;
  Sender<models::DepositBatch> deposits;
  db::Database db;
  Sender<models::EventBatch> events;
  api::ApiCache api;
  SharedLastTipWrite last_tip_write;
};

}  // namespace tidemark::chains
