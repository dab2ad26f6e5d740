#pragma once

// What the live readers do with the deposit data of a block or page, and what a later pass over
// it may still send.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/async/channel.hpp"
#include "infra/error.hpp"
#include "tidemark/api/cache.hpp"
#include "tidemark/chains/sent_deposits.hpp"
#include "tidemark/models/cross_chain_deposit.hpp"

namespace tidemark::chains {

// Where a reader's live results go and how their lines read.
struct LiveOutlet {
  std::string_view target;
  std::uint16_t chain_id;
  std::string tx_link;  // the explorer's address of a transaction, before its hash
  Result<api::TxHash> (*parse_hash)(std::string_view);
};

// "Detected quorvia deposit at this tx_hash: " with the transaction's link.
void log_detection(const LiveOutlet& outlet, std::string_view tx_hash);

// A transaction's deposits on the deposit channel (a closed one drops them silently), with a
// ticket of `delivery` when given; only then do their pairs count as sent in `sent`, when given.
void send_deposits(const Sender<models::DepositBatch>& deposits,
                   models::ExtractedDepositData& result, SentDeposits* sent,
                   const models::DeliveryWatch* delivery = nullptr);

// Per transaction, in order: its detection line, its deposits on the deposit channel (whose
// pairs then count as sent in `sent`, when given), its events on the checkpoint channel, its
// `txns` record. A closed channel drops its list silently. Each message carries a ticket of
// `delivery`, when given.
void publish_live(const LiveOutlet& outlet, std::vector<models::ExtractedDepositData> results,
                  const Sender<models::DepositBatch>& deposits,
                  const Sender<models::EventBatch>& events, const api::ApiCache& api,
                  SentDeposits* sent = nullptr, const models::DeliveryWatch* delivery = nullptr);

}  // namespace tidemark::chains
