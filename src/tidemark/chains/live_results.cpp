#include "tidemark/chains/live_results.hpp"

#include <utility>

#include "infra/log.hpp"

namespace tidemark::chains {

void log_detection(const LiveOutlet& outlet, std::string_view tx_hash) {
  log::info(outlet.target, "Detected quorvia deposit at this tx_hash: {}{}", outlet.tx_link,
            tx_hash);
}

void send_deposits(const Sender<models::DepositBatch>& deposits,
                   models::ExtractedDepositData& result, SentDeposits* sent) {
  SentDeposits now;
  if (sent) now.record(result);
  (void)deposits.send(std::move(result.deposits));
  if (sent) sent->merge(std::move(now));
}

void publish_live(const LiveOutlet& outlet, std::vector<models::ExtractedDepositData> results,
                  const Sender<models::DepositBatch>& deposits,
                  const Sender<models::EventBatch>& events, const api::ApiCache& api,
                  SentDeposits* sent) {
  for (auto& result : results) {
    log_detection(outlet, result.tx_hash);
    send_deposits(deposits, result, sent);
    (void)events.send(std::move(result.events));
    if (auto hash = outlet.parse_hash(result.tx_hash)) {
      api.txns().insert(api::TxKey{outlet.chain_id, *hash});
    } else {
      log::warn(outlet.target, "Unable to parse tx hash while persisting to cache");
    }
  }
}

}  // namespace tidemark::chains
