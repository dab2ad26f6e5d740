/*
 * Filters extraction results against the pairs already sent. unsent only reads the set and record
 * adds to it, so several deposits of one new pair pass together.
 */
#include "tidemark/chains/sent_deposits.hpp"

namespace tidemark::chains {

bool SentDeposits::contains(std::string_view tx_hash, std::string_view deposit_address) const {
  return sent_.contains(std::pair<std::string_view, std::string_view>(tx_hash, deposit_address));
}

std::vector<models::ExtractedDepositData> SentDeposits::unsent(
    std::vector<models::ExtractedDepositData> results) const {
  // With nothing sent yet the results go back whole, even those without deposits, which the loop
  // below would drop.
  if (sent_.empty()) return results;
  std::vector<models::ExtractedDepositData> out;
  for (auto& result : results) {
    models::ExtractedDepositData kept{result.tx_hash, {}, {}};
    for (std::size_t i = 0; i < result.deposits.size(); ++i) {
      auto& d = result.deposits[i];
      if (contains(d.tx_hash, d.deposit_address)) continue;
      kept.deposits.push_back(std::move(d));
      // Events match deposits by index; a deposit past the end of the events is kept without one.
      if (i < result.events.size()) kept.events.push_back(std::move(result.events[i]));
    }
    if (!kept.deposits.empty()) out.push_back(std::move(kept));
  }
  return out;
}

void SentDeposits::record(const models::ExtractedDepositData& sent) {
  for (const auto& d : sent.deposits) sent_.emplace(d.tx_hash, d.deposit_address);
}

}  // namespace tidemark::chains
