/*
 * Hands the results of a reader on, one transaction at a time, to the log, the two channels and
 * the transaction cache. A failed send or an unreadable hash does not keep the later transactions
 * from going out.
 */
#include "tidemark/chains/live_results.hpp"

#include <utility>

#include "infra/log.hpp"

namespace tidemark::chains {

void log_detection(const LiveOutlet& outlet, std::string_view tx_hash) {
  log::info(outlet.target, "Detected quorvia deposit at this tx_hash: {}{}", outlet.tx_link,
            tx_hash);
}

namespace {
// Without a watch the message carries a default ticket.
models::Delivery ticket_of(const models::DeliveryWatch* delivery) {
  return delivery ? delivery->ticket() : models::Delivery{};
}
}  // namespace

void send_deposits(const Sender<models::DepositBatch>& deposits,
                   models::ExtractedDepositData& result, SentDeposits* sent,
                   const models::DeliveryWatch* delivery) {
  // Recorded before the send, which moves the deposits away, but merged only after it, so a send
  // that throws leaves `sent` as it was.
  SentDeposits now;
  if (sent) now.record(result);
  (void)deposits.send({std::move(result.deposits), ticket_of(delivery)});
  if (sent) sent->merge(std::move(now));
}

void publish_live(const LiveOutlet& outlet, std::vector<models::ExtractedDepositData> results,
                  const Sender<models::DepositBatch>& deposits,
                  const Sender<models::EventBatch>& events, const api::ApiCache& api,
                  SentDeposits* sent, const models::DeliveryWatch* delivery) {
  for (auto& result : results) {
    log_detection(outlet, result.tx_hash);
    send_deposits(deposits, result, sent, delivery);
    (void)events.send({std::move(result.events), ticket_of(delivery)});
    // The messages are already sent by now, so a bad hash costs only the cache record.
    if (auto hash = outlet.parse_hash(result.tx_hash)) {
      api.txns().insert(api::TxKey{outlet.chain_id, *hash});
    } else {
      log::warn(outlet.target, "Unable to parse tx hash while persisting to cache");
    }
  }
}

}  // namespace tidemark::chains
