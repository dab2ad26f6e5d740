#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tidemark/models/cross_chain_deposit.hpp"

namespace tidemark::chains {

// The (transaction, deposit address) pairs of one block or page that a pass sent deposits for. A
// later pass that knows more owners sends every deposit of the pairs no earlier pass sent, and
// none of the others: one address can take several deposits in one transaction (its SOL and
// each of its token accounts), which belong together.
class SentDeposits {
 public:
  // `results` less the deposits of pairs sent by an earlier pass (a deposit goes with its event;
  // a transaction left with none goes).
  std::vector<models::ExtractedDepositData> unsent(
      std::vector<models::ExtractedDepositData> results) const;
  // The pairs of a transaction's deposits, once they are on the deposit channel.
  void record(const models::ExtractedDepositData& sent);

  bool contains(std::string_view tx_hash, std::string_view deposit_address) const;
  // Those of another pass over the same block or page, too.
  void merge(SentDeposits other) { sent_.merge(other.sent_); }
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
