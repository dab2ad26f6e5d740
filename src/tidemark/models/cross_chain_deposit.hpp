#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/shared_structs/checkpoint_event.hpp"
#include "infra/codec/u256.hpp"
#include "tidemark/models/delivery.hpp"

namespace tidemark::models {

// One amount of one token that reached one deposit address in one source transaction.
struct CrossChainDeposit {
  U256 amount;
  std::string tx_hash;
  std::string quorvia_account;  // base58 owner key
  std::string origin_mint;      // token on the outside chain
  std::string deposit_address;
  std::string quorvia_mint;  // base58 ledger mint
  std::uint32_t chain_id = 0;

  friend bool operator==(const CrossChainDeposit&, const CrossChainDeposit&) = default;
};

// What one source transaction yielded; events[i] belongs to deposits[i].
struct ExtractedDepositData {
  std::string tx_hash;
  std::vector<CrossChainDeposit> deposits;
  std::vector<common::GenericOtelEventPayload> events;
};

// The failure of one transaction's extraction; callers leave the transaction out.
struct ChainReaderError {
  std::string message;
};

// Outcome of one transaction's extraction: nothing, its deposits, or an error.
using ExtractionOutcome = std::variant<std::monostate, ExtractedDepositData, ChainReaderError>;

// Messages of the two channels: the deposits, and the events, of one source transaction, each
// with the ticket its publisher settles once they are out.
struct DepositBatch {
  std::vector<CrossChainDeposit> deposits;
  Delivery delivery;
};
struct EventBatch {
  std::vector<common::GenericOtelEventPayload> events;
  Delivery delivery;
};

}  // namespace tidemark::models
