#pragma once

// What the live readers do with the deposit data of a block or page, and what a later pass over
// it may still send.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "infra/async/channel.hpp"
#include "infra/error.hpp"
#include "tidemark/api/cache.hpp"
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

// Per transaction, in order: its detection line, its
// deposits on the deposit channel, its events on the checkpoint channel, its `txns` record. A
// closed channel drops its list silently.
void publish_live(const LiveOutlet& outlet, std::vector<models::ExtractedDepositData> results,
                  const Sender<models::DepositBatch>& deposits,
                  const Sender<models::EventBatch>& events, const api::ApiCache& api);

// The deposits of one block or page sent so far, by transaction, deposit address and token: a
// later pass that knows more owners sends only what the earlier ones did not.
class SentDeposits {
 public:
  // `results` less what was sent before (a deposit goes with its event; a transaction left with
  // none goes), all of which counts as sent from now on.
  std::vector<models::ExtractedDepositData> take_unsent(
      std::vector<models::ExtractedDepositData> results);

 private:
  std::set<std::tuple<std::string, std::string, std::string>> sent_;
};

}  // namespace tidemark::chains
