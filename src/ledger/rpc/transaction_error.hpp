#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::rpc {

// Variant names and texts, in declaration order. A variant with a payload lists the fixed start
// of its text; the payload is added by to_string().
#define QUORVIA_INSTRUCTION_ERRORS(X)                                                             \
  X(GenericError, "generic instruction error")                                                    \
  X(InvalidArgument, "invalid program argument")                                                  \
  X(InvalidInstructionData, "invalid instruction data")                                           \
  X(InvalidAccountData, "invalid account data for instruction")                                   \
  X(AccountDataTooSmall, "account data too small for instruction")                                \
  X(InsufficientFunds, "insufficient funds for instruction")                                      \
  X(IncorrectProgramId, "incorrect program id for instruction")                                   \
  X(MissingRequiredSignature, "missing required signature for instruction")                       \
  X(AccountAlreadyInitialized, "instruction requires an uninitialized account")                   \
  X(UninitializedAccount, "instruction requires an initialized account")                          \
  X(UnbalancedInstruction, "sum of account balances before and after instruction do not match")   \
  X(ModifiedProgramId, "instruction illegally modified the program id of an account")             \
  X(ExternalAccountLamportSpend,                                                                  \
    "instruction spent from the balance of an account it does not own")                           \
  X(ExternalAccountDataModified, "instruction modified data of an account it does not own")       \
  X(ReadonlyLamportChange, "instruction changed the balance of a read-only account")              \
  X(ReadonlyDataModified, "instruction modified data of a read-only account")                     \
  X(DuplicateAccountIndex, "instruction contains duplicate accounts")                             \
  X(ExecutableModified, "instruction changed executable bit of an account")                       \
  X(RentEpochModified, "instruction modified rent epoch of an account")                           \
  X(NotEnoughAccountKeys, "insufficient account keys for instruction")                            \
  X(AccountDataSizeChanged,                                                                       \
    "program other than the account's owner changed the size of the account data")                \
  X(AccountNotExecutable, "instruction expected an executable account")                           \
  X(AccountBorrowFailed,                                                                          \
    "instruction tries to borrow reference for an account which is already borrowed")             \
  X(AccountBorrowOutstanding, "instruction left account with an outstanding borrowed reference")  \
  X(DuplicateAccountOutOfSync, "instruction modifications of multiply-passed account differ")     \
  X(Custom, "custom program error: ")                                                             \
  X(InvalidError, "program returned invalid error code")                                          \
  X(ExecutableDataModified, "instruction changed executable accounts data")                       \
  X(ExecutableLamportChange, "instruction changed the balance of an executable account")          \
  X(ExecutableAccountNotRentExempt, "executable accounts must be rent exempt")                    \
  X(UnsupportedProgramId, "Unsupported program id")                                               \
  X(CallDepth, "Cross-program invocation call depth too deep")                                    \
  X(MissingAccount, "An account required by the instruction is missing")                          \
  X(ReentrancyNotAllowed, "Cross-program invocation reentrancy not allowed for this instruction") \
  X(MaxSeedLengthExceeded, "Length of the seed is too long for address generation")               \
  X(InvalidSeeds, "Provided seeds do not result in a valid address")                              \
  X(InvalidRealloc, "Failed to reallocate account data")                                          \
  X(ComputationalBudgetExceeded, "Computational budget exceeded")                                 \
  X(PrivilegeEscalation, "Cross-program invocation with unauthorized signer or writable account") \
  X(ProgramEnvironmentSetupFailure, "Failed to create program execution environment")             \
  X(ProgramFailedToComplete, "Program failed to complete")                                        \
  X(ProgramFailedToCompile, "Program failed to compile")                                          \
  X(Immutable, "Account is immutable")                                                            \
  X(IncorrectAuthority, "Incorrect authority provided")                                           \
  X(BorshIoError, "Failed to serialize or deserialize account data: ")                            \
  X(AccountNotRentExempt, "An account does not have enough lamports to be rent-exempt")           \
  X(InvalidAccountOwner, "Invalid account owner")                                                 \
  X(ArithmeticOverflow, "Program arithmetic overflowed")                                          \
  X(UnsupportedSysvar, "Unsupported sysvar")                                                      \
  X(IllegalOwner, "Provided owner is not allowed")                                                \
  X(MaxAccountsDataAllocationsExceeded,                                                           \
    "Accounts data allocations exceeded the maximum allowed per transaction")                     \
  X(MaxAccountsExceeded, "Max accounts exceeded")                                                 \
  X(MaxInstructionTraceLengthExceeded, "Max instruction trace length exceeded")                   \
  X(BuiltinProgramsMustConsumeComputeUnits, "Builtin programs must consume compute units")

#define QUORVIA_TRANSACTION_ERRORS(X)                                                              \
  X(AccountInUse, "Account in use")                                                                \
  X(AccountLoadedTwice, "Account loaded twice")                                                    \
  X(AccountNotFound, "Attempt to debit an account but found no record of a prior credit.")         \
  X(ProgramAccountNotFound, "Attempt to load a program that does not exist")                       \
  X(InsufficientFundsForFee, "Insufficient funds for fee")                                         \
  X(InvalidAccountForFee, "This account may not be used to pay transaction fees")                  \
  X(AlreadyProcessed, "This transaction has already been processed")                               \
  X(BlockhashNotFound, "Blockhash not found")                                                      \
  X(InstructionError, "Error processing Instruction ")                                             \
  X(CallChainTooDeep, "Loader call chain is too deep")                                             \
  X(MissingSignatureForFee, "Transaction requires a fee but has no signature present")             \
  X(InvalidAccountIndex, "Transaction contains an invalid account reference")                      \
  X(SignatureFailure, "Transaction did not pass signature verification")                           \
  X(InvalidProgramForExecution, "This program may not be used for executing instructions")         \
  X(SanitizeFailure, "Transaction failed to sanitize accounts offsets correctly")                  \
  X(ClusterMaintenance, "Transactions are currently disabled due to cluster maintenance")          \
  X(AccountBorrowOutstanding,                                                                      \
    "Transaction processing left an account with an outstanding borrowed reference")               \
  X(WouldExceedMaxBlockCostLimit, "Transaction would exceed max Block Cost Limit")                 \
  X(UnsupportedVersion, "Transaction version is unsupported")                                      \
  X(InvalidWritableAccount, "Transaction loads a writable account that cannot be written")         \
  X(WouldExceedMaxAccountCostLimit, "Transaction would exceed max account limit within the block") \
  X(WouldExceedAccountDataBlockLimit,                                                              \
    "Transaction would exceed account data limit within the block")                                \
  X(TooManyAccountLocks, "Transaction locked too many accounts")                                   \
  X(InvalidRentPayingAccount,                                                                      \
    "Transaction leaves an account with a lower balance than rent-exempt minimum")                 \
  X(WouldExceedMaxVoteCostLimit, "Transaction would exceed max Vote Cost Limit")                   \
  X(WouldExceedAccountDataTotalLimit, "Transaction would exceed total account data limit")         \
  X(DuplicateInstruction, "Transaction contains a duplicate instruction (")                        \
  X(InsufficientFundsForRent, "Transaction results in an account (")                               \
  X(MaxLoadedAccountsDataSizeExceeded, "Transaction exceeded max loaded accounts data size cap")   \
  X(InvalidLoadedAccountsDataSizeLimit,                                                            \
    "LoadedAccountsDataSizeLimit set for transaction must be greater than 0.")                     \
  X(ResanitizationNeeded, "ResanitizationNeeded")                                                  \
  X(ProgramExecutionTemporarilyRestricted,                                                         \
    "Execution of the program referenced by account at index ")                                    \
  X(UnbalancedTransaction, "Sum of account balances before and after transaction do not match")    \
  X(ProgramCacheHitMaxLimit, "Program cache hit max limit")                                        \
  X(InvalidOpenIdSignature, "Invalid OpenID signature")                                            \
  X(InvalidOpenIdZKSignature, "Invalid OpenID ZK signature")                                       \
  X(SessionKeyExpired, "Signature session expired")                                                \
  X(UnsupportedProgramUpdateInBatchedTransaction,                                                  \
    "Transaction either changed program or allocated more data which is not allowed in batched "   \
    "transaction")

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

// Why one instruction of a ledger transaction failed.
class InstructionError {
 public:
  enum class Kind : std::uint8_t {
#define QUORVIA_ERR_ENUM(name, text) name,
    QUORVIA_INSTRUCTION_ERRORS(QUORVIA_ERR_ENUM)
#undef QUORVIA_ERR_ENUM
  };
  static constexpr std::size_t kKindCount =
      static_cast<std::size_t>(Kind::BuiltinProgramsMustConsumeComputeUnits) + 1;

  InstructionError(Kind kind = Kind::GenericError) : kind_(kind) {}  // NOLINT
  static InstructionError custom(std::uint32_t code);
  static InstructionError borsh_io_error(std::string text);

  Kind kind() const { return kind_; }
  std::uint32_t custom_code() const { return code_; }
  const std::string& borsh_io_text() const { return text_; }

  static std::string_view name(Kind kind);
  std::string to_string() const;
  std::string debug() const;

  friend bool operator==(const InstructionError&, const InstructionError&) = default;

 private:
  Kind kind_;
  std::uint32_t code_ = 0;
  std::string text_;
};

// Why a ledger transaction failed.
class TransactionError {
 public:
  enum class Kind : std::uint8_t {
#define QUORVIA_ERR_ENUM(name, text) name,
    QUORVIA_TRANSACTION_ERRORS(QUORVIA_ERR_ENUM)
#undef QUORVIA_ERR_ENUM
  };
  static constexpr std::size_t kKindCount =
      static_cast<std::size_t>(Kind::UnsupportedProgramUpdateInBatchedTransaction) + 1;

  TransactionError(Kind kind = Kind::AccountInUse) : kind_(kind) {}  // NOLINT
  static TransactionError instruction_error(std::uint8_t index, InstructionError error);
  static TransactionError duplicate_instruction(std::uint8_t index);
  static TransactionError insufficient_funds_for_rent(std::uint8_t account_index);
  static TransactionError program_execution_temporarily_restricted(std::uint8_t account_index);

  Kind kind() const { return kind_; }
  // The instruction index of InstructionError and DuplicateInstruction, the account index of
  // InsufficientFundsForRent and ProgramExecutionTemporarilyRestricted.
  std::uint8_t index() const { return index_; }
  const InstructionError& instruction() const { return instruction_; }

  static std::string_view name(Kind kind);
  std::string to_string() const;
  std::string debug() const;

  friend bool operator==(const TransactionError&, const TransactionError&) = default;

 private:
  Kind kind_;
  std::uint8_t index_ = 0;
  InstructionError instruction_;
};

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
  static constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::TooManySigners) + 1;

  SignerError(Kind kind = Kind::KeypairPubkeyMismatch) : kind_(kind) {}  // NOLINT
  // Custom, Connection, InvalidInput, Protocol and UserCancel carry a text.
  SignerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  SignerError(TransactionError e)  // NOLINT
      : kind_(Kind::TransactionError), transaction_(std::move(e)) {}
  SignerError(PresignerError e) : kind_(Kind::PresignerError), presigner_(e) {}  // NOLINT

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const TransactionError& transaction_error() const { return transaction_; }
  PresignerError presigner_error() const { return presigner_; }

  static std::string_view name(Kind kind);
  std::string to_string() const;
  std::string debug() const;
  // The texts of the chain of causes (the carried error, if any).
  std::vector<std::string> causes() const;

  friend bool operator==(const SignerError&, const SignerError&) = default;

 private:
  Kind kind_;
  std::string text_;
  TransactionError transaction_;
  PresignerError presigner_ = PresignerError::VerificationFailure;
};

}  // namespace quorvia::rpc
