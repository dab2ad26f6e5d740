/*
 * Builds the event that reports one detected deposit: a fresh span id, the deposit's fields as
 * JSON attributes, and the time from the caller's start to now. It reads the clock and the random
 * generator but keeps no other state, so threads may call it at the same time.
 */
#include "tidemark/helpers/tracing.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <chrono>

namespace tidemark::helpers {

namespace {

constexpr std::uint32_t kEmployeeId = 2;

std::string new_span_id() {
  // The generator is not thread-safe; one per thread keeps the builder lock-free.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace

// This is the wall clock, which can be set back between two reads, so an end time may come out
// before its start.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

common::GenericOtelEventPayload get_tidemark_event_payload(
    std::int64_t started_at_ms, const models::CrossChainDeposit& deposit) {
  common::GenericOtelEventPayload event;
  event.span_id = new_span_id();
  event.ended_at_ms = now_ms();
  event.name = std::string(common::to_string(common::EventName::DepositSighted));

  // The amount travels as text because a U256 can exceed any built-in integer type.
  common::TidemarkEventAttributes attributes{
      .external_chain_tx_hash = deposit.tx_hash,
      .external_chain_id = deposit.chain_id,
      .done_by = std::string(common::to_string(common::MicroserviceName::TidemarkService)),
      .employee_id = kEmployeeId,
      .quorvia_user_pubkey = deposit.quorvia_account,
      .quorvia_mint = deposit.quorvia_mint,
      .external_chain_deposit_address = deposit.deposit_address,
      .external_mint_address = deposit.origin_mint,
      .amount = deposit.amount.str(),
  };
  event.attributes = common::to_json_object(attributes);

  event.event_payload_publishing_source = common::EventPayloadPublishingSource::Tidemark;
  event.started_at_ms = started_at_ms;
  event.is_trace_terminating = true;
  return event;
}

}  // namespace tidemark::helpers
