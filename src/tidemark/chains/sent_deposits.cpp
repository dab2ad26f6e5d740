#include "tidemark/chains/sent_deposits.hpp"

namespace tidemark::chains {

bool SentDeposits::contains(std::string_view tx_hash, std::string_view deposit_address) const {
  return sent_.contains(std::pair<std::string_view, std::string_view>(tx_hash, deposit_address));
}

std::vector<models::ExtractedDepositData> SentDeposits::take_unsent(
    std::vector<models::ExtractedDepositData> results) {
  std::vector<models::ExtractedDepositData> out;
  // Recorded after the whole pass: a pair's second deposit in this pass is not "sent before".
  std::vector<std::pair<std::string, std::string>> now_sent;
  for (auto& result : results) {
    models::ExtractedDepositData kept{result.tx_hash, {}, {}};
    for (std::size_t i = 0; i < result.deposits.size(); ++i) {
      auto& d = result.deposits[i];
      if (contains(d.tx_hash, d.deposit_address)) continue;
      now_sent.emplace_back(d.tx_hash, d.deposit_address);
      kept.deposits.push_back(std::move(d));
      if (i < result.events.size()) kept.events.push_back(std::move(result.events[i]));
    }
    if (!kept.deposits.empty()) out.push_back(std::move(kept));
  }
  for (auto& pair : now_sent) sent_.insert(std::move(pair));
  return out;
}

}  // namespace tidemark::chains
