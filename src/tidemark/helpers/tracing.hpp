#pragma once

#include <cstdint>

#include "common/shared_structs/checkpoint_event.hpp"
#include "tidemark/models/cross_chain_deposit.hpp"

namespace tidemark::helpers {

// Milliseconds since the Unix epoch: detection times and event end times.
std::int64_t now_ms();

// The "Deposit sighted" event of one deposit. `started_at_ms` is the detection time of the block
// or page (ms since the Unix epoch); the end time is read from the clock. Never fails.
common::GenericOtelEventPayload get_tidemark_event_payload(
    std::int64_t started_at_ms, const models::CrossChainDeposit& deposit);

}  // namespace tidemark::helpers
