#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "infra/error.hpp"
#include "infra/svm/errors.hpp"

namespace tidemark::solana {

// Solana's transaction-error variants, in declaration order (the order is the wire tag).
#define TIDEMARK_SOLANA_TRANSACTION_ERRORS(X) \
  TIDEMARK_SVM_COMMON_TRANSACTION_ERRORS(X)   \
  X(AddressLookupTableNotFound)               \
  X(InvalidAddressLookupTableOwner)           \
  X(InvalidAddressLookupTableData)            \
  X(InvalidAddressLookupTableIndex)           \
  TIDEMARK_SVM_LATER_TRANSACTION_ERRORS(X)    \
  X(CommitCancelled)

struct SolanaTransactionErrors {
  enum class Kind : std::uint8_t { TIDEMARK_SOLANA_TRANSACTION_ERRORS(TIDEMARK_ERR_KIND) };
  static constexpr std::array kVariants = {
      TIDEMARK_SOLANA_TRANSACTION_ERRORS(TIDEMARK_ERR_VARIANT)};
};

using InstructionError = svm::InstructionError;
using TransactionError = svm::BasicTransactionError<SolanaTransactionErrors>;

// The error from its bincode form as the Geyser server sends it: a u32 little-endian variant
// tag, then the variant's fields at fixed width. An unknown tag or bytes that end early fail;
// bytes after the value are ignored. Both forms of BorshIoError are read: the unit form of
// current nodes and the older one with a u64-length text.
Result<TransactionError> decode_transaction_error(std::span<const std::uint8_t> bytes);

}  // namespace tidemark::solana
