#pragma once

// What the live readers do with the deposit data of a block or page, and what a later pass over
// it may still send.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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

// The (transaction, deposit address) pairs of one block or page that a pass sent deposits for. A
// later pass that knows more owners sends every deposit of the pairs no earlier pass sent, and
// none of the others: one address can take several deposits in one transaction (its SOL and
// each of its token accounts), which belong together.
class SentDeposits {
 public:
  // `results` less the deposits of pairs sent by an earlier pass (a deposit goes with its event;
  // a transaction left with none goes); the pairs of what is kept count as sent from now on.
  std::vector<models::ExtractedDepositData> take_unsent(
      std::vector<models::ExtractedDepositData> results);

  bool contains(std::string_view tx_hash, std::string_view deposit_address) const;
  bool empty() const { return sent_.empty(); }

 private:
  // Ordered by both texts, and asked by views of them without a copy.
  struct PairLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, std::string_view>(a.first, a.second) <
             std::pair<std::string_view, std::string_view>(b.first, b.second);
    }
  };
  std::set<std::pair<std::string, std::string>, PairLess> sent_;
};

}  // namespace tidemark::chains
