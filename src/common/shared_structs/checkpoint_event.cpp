/*
 * Turns checkpoint events into compact JSON text, using fixed tables for the texts of their enum
 * values. A deposit's attributes first become an object through to_json_object, which the caller
 * places in the payload's attributes field, and to_json then nests that object in the event.
 * Boost.JSON objects keep insertion order, so the sequence of emplace calls fixes the order of the
 * keys.
 */
#include "common/shared_structs/checkpoint_event.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <array>

namespace tidemark::common {

namespace {

// Indexed by the numeric value of EventName, so texts and enumerators must keep the same order:
// value 37, DepositSighted, reads "Deposit sighted". With too few texts the array would still
// compile and end in empty views.
constexpr std::array<std::string_view, kEventNameCount> kEventNames = {
    "Execute swap on external chain",
    "Execute withdrawal on external chain",
    "Execute invalidation on external chain",
    "Withdrawal Requested",
    "Send withdrawal request to Quorvia",
    "Send swap request to Quorvia",
    "Send claim request to queue",
    "Claim validation",
    "Swap Requested",
    "Claim Requested",
    "Get quote",
    "Get BLS signature",
    "Get merkle root",
    "Craft initiate deferred request transaction",
    "Craft withdrawal transaction",
    "Craft invalidate request transaction",
    "Craft create or append merkle proof hashes buffer transaction",
    "Craft swap transaction",
    "Send transaction",
    "Simulate Jito bundle",
    "Fanned out jito bundle submission",
    "Fanned out solana transaction submission",
    "Jito bundle id submission verification",
    "Send Quorvia transaction",
    "Get Quorvia PDA account data",
    "Get Quorvia mint account data",
    "Send withdrawal job",
    "Check and complete request",
    "Check transaction status",
    "Fill complete data",
    "Send complete data to Quorvia",
    "Requeue poller message",
    "Deserializing request account data",
    "Verify if token has transfer tax extension",
    "Getting transaction from external chain",
    "Checking transaction status on external chain",
    "Get request data from Quorvia",
    "Deposit sighted",
    "Sweep requested",
    "Send sweep request to queue",
    "Execute sweep on external chain",
    "Craft sweep transaction",
    "Get latest Quorvia blockhash",
    "Simulate Quorvia transaction",
    "Get transaction status from Quorvia",
    "Deposit completed",
};
// These tie the enum to the table's size and pin one value in the middle, so an enumerator
// inserted or removed before it stops the build.
static_assert(static_cast<std::size_t>(EventName::DepositCompleted) + 1 == kEventNameCount);
static_assert(static_cast<std::size_t>(EventName::DepositSighted) == 37);

// Indexed by MicroserviceName; value 9 gives "tidemark-service".
constexpr std::array<std::string_view, 11> kMicroserviceNames = {
    "marlow-gateway",
    "base-planner",
    "arbitrum-planner",
    "sui-planner",
    "solana-planner",
    "arbitrum-watcher",
    "base-watcher",
    "sui-watcher",
    "solana-watcher",
    "tidemark-service",
    "quorvia-program-scanner",
};

constexpr std::array<std::string_view, 3> kSourceNames = {"Corvelle", "Tidemark",
                                                          "QuorviaProgramScanner"};

// A present but empty string stays "" in the JSON; only an absent one becomes null.
boost::json::value optional_text(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return boost::json::string(*v);
}

}  // namespace

// A value cast from outside the enum makes at() throw std::out_of_range. The returned view points
// at a string literal and stays valid for the whole run.
std::string_view to_string(EventPayloadPublishingSource v) {
  return kSourceNames.at(static_cast<std::size_t>(v));
}
std::string_view to_string(MicroserviceName v) {
  return kMicroserviceNames.at(static_cast<std::size_t>(v));
}
std::string_view to_string(EventName v) { return kEventNames.at(static_cast<std::size_t>(v)); }

boost::json::value to_json_object(const TidemarkEventAttributes& a) {
  boost::json::object o;
  o.reserve(9);
  o.emplace("external_chain_tx_hash", a.external_chain_tx_hash);
  o.emplace("external_chain_id", a.external_chain_id);
  o.emplace("done_by", a.done_by);
  o.emplace("employee_id", a.employee_id);
  o.emplace("quorvia_user_pubkey", a.quorvia_user_pubkey);
  o.emplace("quorvia_mint", a.quorvia_mint);
  o.emplace("external_chain_deposit_address", a.external_chain_deposit_address);
  o.emplace("external_mint_address", a.external_mint_address);
  // Stays a JSON string, so an amount of many digits passes through parsers that read numbers as
  // doubles without rounding.
  o.emplace("amount", a.amount);
  return o;
}

std::string to_json(const GenericOtelEventPayload& e) {
  boost::json::object o;
  o.reserve(9);
  o.emplace("event_payload_publishing_source", to_string(e.event_payload_publishing_source));
  o.emplace("span_id", e.span_id);
  o.emplace("parent_span_id", optional_text(e.parent_span_id));
  o.emplace("started_at_ms", e.started_at_ms);
  o.emplace("ended_at_ms", e.ended_at_ms);
  o.emplace("name", e.name);
  o.emplace("error", optional_text(e.error));
  o.emplace("is_trace_terminating", e.is_trace_terminating);
  // The value is copied in as nested JSON, not as quoted text.
  o.emplace("attributes", e.attributes ? *e.attributes : boost::json::value(nullptr));
  return boost::json::serialize(o);
}

}  // namespace tidemark::common
