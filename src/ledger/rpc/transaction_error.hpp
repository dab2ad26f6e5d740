/*
 * Defines the errors that a ledger transaction or its signing can end in. Two macro lists are the
 * source of the variants: one parameterizes the shared transaction-error template, the other
 * generates the signer kinds and, in the implementation, their texts. SignerError is a kind tag
 * with a separate field for each sort of payload, so callers check kind() before they read a
 * payload.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/svm/errors.hpp"

namespace quorvia::rpc {

// The ledger's transaction-error variants, in declaration order.
#define QUORVIA_TRANSACTION_ERRORS(X)       \
  TIDEMARK_SVM_COMMON_TRANSACTION_ERRORS(X) \
  TIDEMARK_SVM_LATER_TRANSACTION_ERRORS(X)  \
  X(InvalidOpenIdSignature)                 \
  X(InvalidOpenIdZKSignature)               \
  X(SessionKeyExpired)                      \
  X(UnsupportedProgramUpdateInBatchedTransaction)

// Each entry is a name and its display text. The order fixes the numeric kinds and with them the
// rows of the text table.
#define QUORVIA_SIGNER_ERRORS(X)                      \
  X(KeypairPubkeyMismatch, "keypair-pubkey mismatch") \
  X(NotEnoughSigners, "not enough signers")           \
  X(TransactionError, "transaction error")            \
  X(Custom, "custom error: ")                         \
  X(PresignerError, "presigner error")                \
  X(Connection, "connection error: ")                 \
  X(InvalidInput, "invalid input: ")                  \
  X(NoDeviceFound, "no device found")                 \
  X(Protocol, "")                                     \
  X(UserCancel, "")                                   \
  X(TooManySigners, "too many signers")

using InstructionError = tidemark::svm::InstructionError;

// Parameter of the shared template. The enum and the array expand one list, so both keep the same
// order.
struct LedgerTransactionErrors {
  enum class Kind : std::uint8_t { QUORVIA_TRANSACTION_ERRORS(TIDEMARK_ERR_KIND) };
  static constexpr std::array kVariants = {QUORVIA_TRANSACTION_ERRORS(TIDEMARK_ERR_VARIANT)};
};

// Why a ledger transaction failed.
using TransactionError = tidemark::svm::BasicTransactionError<LedgerTransactionErrors>;

enum class PresignerError : std::uint8_t { VerificationFailure };
std::string_view to_string(PresignerError e);
std::string_view debug(PresignerError e);

// A failure to sign. TransactionError and PresignerError keep the carried error as their cause,
// not in their text.
class SignerError {
 public:
  enum class Kind : std::uint8_t {
#define QUORVIA_ERR_ENUM(name, text) name,
    QUORVIA_SIGNER_ERRORS(QUORVIA_ERR_ENUM)
#undef QUORVIA_ERR_ENUM
  };
  // Derived from the last enumerator: TooManySigners is 10, so the count is 11. A kind added after
  // it needs this line changed too, or the text table is too small for its rows.
  static constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::TooManySigners) + 1;

  // Implicit, so a bare kind converts to an error. The payload fields keep their defaults; a kind
  // that carries text then has an empty one.
  SignerError(Kind kind = Kind::KeypairPubkeyMismatch) : kind_(kind) {}  // NOLINT
  // Custom, Connection, InvalidInput, Protocol and UserCancel carry a text.
  SignerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // Takes the error by value and sets the tag with it, so tag and payload agree.
  SignerError(TransactionError e)  // NOLINT
      : kind_(Kind::TransactionError), transaction_(std::move(e)) {}
  SignerError(PresignerError e) : kind_(Kind::PresignerError), presigner_(e) {}  // NOLINT

  Kind kind() const { return kind_; }
  // Like the two accessors below, this does not check the kind: asked for a payload that was not
  // set, it returns the field's default.
  const std::string& text() const { return text_; }
  const TransactionError& transaction_error() const { return transaction_; }
  PresignerError presigner_error() const { return presigner_; }

  static std::string_view name(Kind kind);
  std::string to_string() const;
  std::string debug() const;
  // The texts of the chain of causes (the carried error, if any).
  std::vector<std::string> causes() const;

  // Compares all fields, even a payload that the kind does not use.
  friend bool operator==(const SignerError&, const SignerError&) = default;

 private:
  Kind kind_;
  std::string text_;
  TransactionError transaction_;
  PresignerError presigner_ = PresignerError::VerificationFailure;
};

}  // namespace quorvia::rpc
