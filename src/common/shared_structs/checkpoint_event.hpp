#pragma once

// Checkpoint-event records shared by the services of the platform.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tidemark::common {

// Which service published an event.
enum class EventPayloadPublishingSource : std::uint8_t {
  Corvelle = 0,
  Tidemark = 1,
  QuorviaProgramScanner = 2,
};

// Services of the platform; the text fills an event's "done_by" attribute.
enum class MicroserviceName : std::uint8_t {
  MarlowGateway = 0,
  BasePlanner = 1,
  ArbitrumPlanner = 2,
  SuiPlanner = 3,
  SolanaPlanner = 4,
  ArbitrumWatcher = 5,
  BaseWatcher = 6,
  SuiWatcher = 7,
  SolanaWatcher = 8,
  TidemarkService = 9,
  QuorviaProgramScanner = 10,
};

// The step an event reports. The list is shared by every service of the platform; this one only
// emits DepositSighted.
enum class EventName : std::uint8_t {
  ExecuteSwapOnExternalChain = 0,
  ExecuteWithdrawalOnExternalChain,
  ExecuteInvalidationOnExternalChain,
  WithdrawalRequested,
  SendWithdrawalRequestToQuorvia,
  SendSwapRequestToQuorvia,
  SendClaimRequestToQueue,
  ClaimValidation,
  SwapRequested,
  ClaimRequested,
  GetQuote,  // 10
  GetBlsSignature,
  GetMerkleRoot,
  CraftInitiateDeferredRequestTransaction,
  CraftWithdrawalTransaction,
  CraftInvalidateRequestTransaction,
  CraftCreateOrAppendMerkleProofHashesBufferTransaction,
  CraftSwapTransaction,
  SendTransaction,
  SimulateJitoBundle,
  FannedOutJitoBundleSubmission,  // 20
  FannedOutSolanaTransactionSubmission,
  JitoBundleIdSubmissionVerification,
  SendQuorviaTransaction,
  GetQuorviaPdaAccountData,
  GetQuorviaMintAccountData,
  SendWithdrawalJob,
  CheckAndCompleteRequest,
  CheckTransactionStatus,
  FillCompleteData,
  SendCompleteDataToQuorvia,  // 30
  RequeuePollerMessage,
  DeserializingRequestAccountData,
  VerifyIfTokenHasTransferTaxExtension,
  GettingTransactionFromExternalChain,
  CheckingTransactionStatusOnExternalChain,
  GetRequestDataFromQuorvia,
  DepositSighted,  // 37
  SweepRequested,
  SendSweepRequestToQueue,
  ExecuteSweepOnExternalChain,  // 40
  CraftSweepTransaction,
  GetLatestQuorviaBlockhash,
  SimulateQuorviaTransaction,
  GetTransactionStatusFromQuorvia,
  DepositCompleted,  // 45
};

inline constexpr std::size_t kEventNameCount = 46;

std::string_view to_string(EventPayloadPublishingSource v);
std::string_view to_string(MicroserviceName v);
std::string_view to_string(EventName v);

// One checkpoint event. Its JSON keys follow the field order.
struct GenericOtelEventPayload {
  EventPayloadPublishingSource event_payload_publishing_source =
      EventPayloadPublishingSource::Tidemark;
  std::string span_id;
  std::optional<std::string> parent_span_id;
  std::int64_t started_at_ms = 0;
  std::int64_t ended_at_ms = 0;
  std::string name;
  std::optional<std::string> error;
  bool is_trace_terminating = false;
  std::optional<boost::json::value> attributes;
};

// The attributes of a deposit event; they reach an event only as the object of to_json_object.
struct TidemarkEventAttributes {
  std::string external_chain_tx_hash;
  std::uint32_t external_chain_id = 0;
  std::string done_by;
  std::uint32_t employee_id = 0;
  std::string quorvia_user_pubkey;
  std::string quorvia_mint;
  std::string external_chain_deposit_address;
  std::string external_mint_address;
  std::string amount;  // decimal digits
};

// The nine attributes as an object, keys in field order.
boost::json::value to_json_object(const TidemarkEventAttributes& attributes);

// The compact JSON text of an event: keys in field order, every key present, absent values null.
std::string to_json(const GenericOtelEventPayload& event);

}  // namespace tidemark::common
