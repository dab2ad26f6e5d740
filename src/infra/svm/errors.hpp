/*
 * Describes failed instructions and transactions as small values made of a kind and an optional
 * payload. Macro lists generate the enums and the tables together, so a kind's number is also its
 * index in the table of names and texts. A transaction error wraps an instruction error when an
 * instruction caused it, and its text and debug forms then include those of the inner error.
 * Payload errors are meant to be built through the named static functions, and readers should look
 * at the kind before they use a payload.
 */
#pragma once

// Error types of Solana-style programs, shared by the ledger client and the Solana reader. The
// instruction errors are one list for both; the transaction errors differ between the two, so
// each side has its own variant order (a list of names) over one table of texts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "infra/codec/debug_text.hpp"

namespace tidemark::svm {

// Variant names and texts, in declaration order. A variant with a payload lists the fixed start
// of its text; the payload is added by to_string().
#define TIDEMARK_INSTRUCTION_ERRORS(X)                                                            \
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

// Why one instruction of a transaction failed. The ledger and Solana share this list.
class InstructionError {
 public:
  // Values follow the list from 0: GenericError is 0, InvalidArgument 1, Custom 25. Inserting or
  // moving a list entry therefore renumbers the kinds after it.
  enum class Kind : std::uint8_t {
// Takes the name and drops the text. The macro is undefined right after use, so it does not leak
// into files that include this header.
#define TIDEMARK_ERR_ENUM(name, text) name,
    TIDEMARK_INSTRUCTION_ERRORS(TIDEMARK_ERR_ENUM)
#undef TIDEMARK_ERR_ENUM
  };
  // Derived from the last entry of the list, 53 + 1 = 54. An entry added behind it must be named
  // here instead, or the text table gets more initializers than it has room for and does not
  // compile.
  static constexpr std::size_t kKindCount =
      static_cast<std::size_t>(Kind::BuiltinProgramsMustConsumeComputeUnits) + 1;

  // Implicit on purpose of use: a plain Kind can be returned or compared where an error is
  // expected. The payload stays at its default, so Kind::Custom passed here means code 0. The
  // default argument also lets a transaction error hold an instruction error that was not set.
  InstructionError(Kind kind = Kind::GenericError) : kind_(kind) {}  // NOLINT
  // The way to make a Custom error with its code; the text payload stays empty.
  static InstructionError custom(std::uint32_t code);
  // Takes the text by value and moves it in, so a caller that passes a temporary pays for no copy.
  static InstructionError borsh_io_error(std::string text);

  Kind kind() const { return kind_; }
  // It is 0 for other kinds, and 0 is also a possible custom code, so check kind() first.
  std::uint32_t custom_code() const { return code_; }
  // Refers into this object and must not outlive it. It is empty unless the error was built with
  // borsh_io_error().
  const std::string& borsh_io_text() const { return text_; }

  // The view points at a string literal and stays valid for the whole run. The kind indexes the
  // table without a range check, so a number cast to Kind must be below kKindCount.
  static std::string_view name(Kind kind);
  // The sentence for people: the fixed text, followed by the code in hex or the serialization text
  // where the kind has one.
  std::string to_string() const;
  // The variant name instead of the sentence, with the payload as its argument for Custom and
  // BorshIoError.
  std::string debug() const;

  // Compares kind and both payload fields, so two Custom errors with different codes are unequal.
  // Unused payloads keep their defaults and do not disturb the result.
  friend bool operator==(const InstructionError&, const InstructionError&) = default;

 private:
  Kind kind_;
  std::uint32_t code_ = 0;
  std::string text_;
};

// A row of the text tables. The views do not own their characters; the tables here fill them from
// string literals, which also lets the rows be compile-time constants.
struct VariantText {
  std::string_view name;
  // The full sentence, or its fixed start when the variant has a payload to append.
  std::string_view text;
};

// The text of every transaction-error variant either side knows, by name. A variant with a
// payload lists the fixed start of its text.
inline constexpr VariantText kTransactionErrorTexts[] = {
    {"AccountInUse", "Account in use"},
    {"AccountLoadedTwice", "Account loaded twice"},
    {"AccountNotFound", "Attempt to debit an account but found no record of a prior credit."},
    {"ProgramAccountNotFound", "Attempt to load a program that does not exist"},
    {"InsufficientFundsForFee", "Insufficient funds for fee"},
    {"InvalidAccountForFee", "This account may not be used to pay transaction fees"},
    {"AlreadyProcessed", "This transaction has already been processed"},
    {"BlockhashNotFound", "Blockhash not found"},
    {"InstructionError", "Error processing Instruction "},
    {"CallChainTooDeep", "Loader call chain is too deep"},
    {"MissingSignatureForFee", "Transaction requires a fee but has no signature present"},
    {"InvalidAccountIndex", "Transaction contains an invalid account reference"},
    {"SignatureFailure", "Transaction did not pass signature verification"},
    {"InvalidProgramForExecution", "This program may not be used for executing instructions"},
    {"SanitizeFailure", "Transaction failed to sanitize accounts offsets correctly"},
    {"ClusterMaintenance", "Transactions are currently disabled due to cluster maintenance"},
    {"AccountBorrowOutstanding",
     "Transaction processing left an account with an outstanding borrowed reference"},
    {"WouldExceedMaxBlockCostLimit", "Transaction would exceed max Block Cost Limit"},
    {"UnsupportedVersion", "Transaction version is unsupported"},
    {"InvalidWritableAccount", "Transaction loads a writable account that cannot be written"},
    {"WouldExceedMaxAccountCostLimit",
     "Transaction would exceed max account limit within the block"},
    {"WouldExceedAccountDataBlockLimit",
     "Transaction would exceed account data limit within the block"},
    {"TooManyAccountLocks", "Transaction locked too many accounts"},
    {"AddressLookupTableNotFound", "Transaction loads an address table account that doesn't exist"},
    {"InvalidAddressLookupTableOwner",
     "Transaction loads an address table account with an invalid owner"},
    {"InvalidAddressLookupTableData",
     "Transaction loads an address table account with invalid data"},
    {"InvalidAddressLookupTableIndex", "Transaction address table lookup uses an invalid index"},
    {"InvalidRentPayingAccount",
     "Transaction leaves an account with a lower balance than rent-exempt minimum"},
    {"WouldExceedMaxVoteCostLimit", "Transaction would exceed max Vote Cost Limit"},
    {"WouldExceedAccountDataTotalLimit", "Transaction would exceed total account data limit"},
    {"DuplicateInstruction", "Transaction contains a duplicate instruction ("},
    {"InsufficientFundsForRent", "Transaction results in an account ("},
    {"MaxLoadedAccountsDataSizeExceeded", "Transaction exceeded max loaded accounts data size cap"},
    {"InvalidLoadedAccountsDataSizeLimit",
     "LoadedAccountsDataSizeLimit set for transaction must be greater than 0."},
    {"ResanitizationNeeded", "ResanitizationNeeded"},
    {"ProgramExecutionTemporarilyRestricted",
     "Execution of the program referenced by account at index "},
    {"UnbalancedTransaction", "Sum of account balances before and after transaction do not match"},
    {"ProgramCacheHitMaxLimit", "Program cache hit max limit"},
    {"CommitCancelled", "CommitCancelled"},
    {"InvalidOpenIdSignature", "Invalid OpenID signature"},
    {"InvalidOpenIdZKSignature", "Invalid OpenID ZK signature"},
    {"SessionKeyExpired", "Signature session expired"},
    {"UnsupportedProgramUpdateInBatchedTransaction",
     "Transaction either changed program or allocated more data which is not allowed in batched "
     "transaction"},
};

// A name missing from the table does not compile.
consteval VariantText transaction_error_variant(std::string_view name) {
  // Looks the name up by value, so the order of the table is free and need not match either side's
  // enum. If a name stood there twice, the first row would win.
  for (const auto& v : kTransactionErrorTexts)
    if (v.name == name) return v;
  // Reaching a throw ends constant evaluation, and a consteval call must be constant, so this
  // surfaces as a compile error and is not thrown at run time.
  throw "transaction error variant without a text";
}

// A transaction error over one side's variant list. `List` holds `enum class Kind` (whose
// enumerators include InstructionError, DuplicateInstruction, InsufficientFundsForRent and
// ProgramExecutionTemporarilyRestricted, the variants with payloads) and `kVariants`, the
// VariantText of each kind in declaration order.
template <class List>
class BasicTransactionError {
 public:
  using Kind = typename List::Kind;
  // Follows from the table, so the list must give kVariants one row for each enumerator of Kind.
  static constexpr std::size_t kKindCount = List::kVariants.size();

  // Kind{} is the enumerator with value 0, the first of the side's list; that is AccountInUse when
  // the list starts with the common block. As with InstructionError, a plain Kind converts
  // implicitly and leaves the payload at its defaults.
  BasicTransactionError(Kind kind = Kind{}) : kind_(kind) {}  // NOLINT
  // Needs both the position of the failed instruction and its cause. For example, index 2 with
  // InstructionError::custom(1) reads "Error processing Instruction 2: custom program error: 0x1".
  static BasicTransactionError instruction_error(std::uint8_t index, InstructionError error) {
    // Here Kind::InstructionError is the enumerator; the parameter's type is the class with the
    // same name. The scoped enum keeps the two apart.
    BasicTransactionError e(Kind::InstructionError);
    e.index_ = index;
    e.instruction_ = std::move(error);
    return e;
  }
  // The index is that of an instruction, while the next two functions take the index of an
  // account. All three share one field, so the kind decides how it is to be read.
  static BasicTransactionError duplicate_instruction(std::uint8_t index) {
    return with_index(Kind::DuplicateInstruction, index);
  }
  static BasicTransactionError insufficient_funds_for_rent(std::uint8_t account_index) {
    return with_index(Kind::InsufficientFundsForRent, account_index);
  }
  static BasicTransactionError program_execution_temporarily_restricted(
      std::uint8_t account_index) {
    return with_index(Kind::ProgramExecutionTemporarilyRestricted, account_index);
  }

  Kind kind() const { return kind_; }
  // The instruction index of InstructionError and DuplicateInstruction, the account index of
  // InsufficientFundsForRent and ProgramExecutionTemporarilyRestricted.
  std::uint8_t index() const { return index_; }
  // Has a meaning for kind InstructionError. For other kinds it is the default GenericError, which
  // must not be taken for a real cause.
  const InstructionError& instruction() const { return instruction_; }

  // Needs a declared enumerator, since the lookup behind it does not check the range.
  static std::string_view name(Kind kind) { return variant(kind).name; }

  std::string to_string() const {
    // The start of the sentence from the table. The cases below supply the rest, so their formats
    // and the table's texts must be changed together.
    auto text = variant(kind_).text;
    switch (kind_) {
      case Kind::InstructionError:
        // fmt writes a std::uint8_t as a number, not as a character, so index_ needs no cast here
        // or below.
        return fmt::format("{}{}: {}", text, index_, instruction_.to_string());
      case Kind::DuplicateInstruction:
        // The table text ends with an open parenthesis that this format closes: index 3 gives
        // "Transaction contains a duplicate instruction (3) that is not allowed".
        return fmt::format("{}{}) that is not allowed", text, index_);
      case Kind::InsufficientFundsForRent:
        // Closes the parenthesis in the same way: index 4 gives "Transaction results in an account
        // (4) with insufficient funds for rent".
        return fmt::format("{}{}) with insufficient funds for rent", text, index_);
      case Kind::ProgramExecutionTemporarilyRestricted:
        // No parenthesis here, as the table text ends with "at index " and the number follows
        // directly.
        return fmt::format("{}{} is temporarily restricted.", text, index_);
      default:
        return std::string(text);
    }
  }

  // Built from variant names, not from the sentences, so a change to a text in the table leaves
  // this form as it is.
  std::string debug() const {
    namespace dbg = tidemark::debug;
    auto n = name(kind_);
    switch (kind_) {
      case Kind::InstructionError:
        // The inner error adds its own debug form, so the cause appears nested inside the
        // transaction error.
        return dbg::tuple(n, {dbg::of(index_), instruction_.debug()});
      case Kind::DuplicateInstruction:
        return dbg::tuple(n, {dbg::of(index_)});
      case Kind::InsufficientFundsForRent:
      case Kind::ProgramExecutionTemporarilyRestricted:
        // These two kinds show the index as a named field, unlike DuplicateInstruction, where it
        // is a bare value.
        return dbg::Struct(n).field("account_index", dbg::of(index_)).finish();
      default:
        return std::string(n);
    }
  }

  // Covers the index and the inner error too: the same failure at instructions 1 and 2 gives two
  // unequal errors.
  friend bool operator==(const BasicTransactionError&, const BasicTransactionError&) = default;

 private:
  // The one place where a kind becomes a table row. It relies on kVariants being in the order of
  // Kind; a different order would compile and give wrong names and texts.
  static const VariantText& variant(Kind kind) {
    return List::kVariants[static_cast<std::size_t>(kind)];
  }
  // Shared by the kinds whose payload is just an index. It does not check that the kind passed is
  // one of them.
  static BasicTransactionError with_index(Kind kind, std::uint8_t index) {
    BasicTransactionError e(kind);
    e.index_ = index;
    return e;
  }

  // Decides which of the fields below count. Both are present for every kind and keep their
  // defaults when unused, which comparison depends on.
  Kind kind_;
  std::uint8_t index_ = 0;
  InstructionError instruction_;
};

// The first 23 transaction-error variants, which the ledger and Solana declare alike; each side
// continues with a list of its own.
#define TIDEMARK_SVM_COMMON_TRANSACTION_ERRORS(X) \
  X(AccountInUse)                                 \
  X(AccountLoadedTwice)                           \
  X(AccountNotFound)                              \
  X(ProgramAccountNotFound)                       \
  X(InsufficientFundsForFee)                      \
  X(InvalidAccountForFee)                         \
  X(AlreadyProcessed)                             \
  X(BlockhashNotFound)                            \
  X(InstructionError)                             \
  X(CallChainTooDeep)                             \
  X(MissingSignatureForFee)                       \
  X(InvalidAccountIndex)                          \
  X(SignatureFailure)                             \
  X(InvalidProgramForExecution)                   \
  X(SanitizeFailure)                              \
  X(ClusterMaintenance)                           \
  X(AccountBorrowOutstanding)                     \
  X(WouldExceedMaxBlockCostLimit)                 \
  X(UnsupportedVersion)                           \
  X(InvalidWritableAccount)                       \
  X(WouldExceedMaxAccountCostLimit)               \
  X(WouldExceedAccountDataBlockLimit)             \
  X(TooManyAccountLocks)

// Eleven variants both declare next, in this order (Solana after its address-table variants).
#define TIDEMARK_SVM_LATER_TRANSACTION_ERRORS(X) \
  X(InvalidRentPayingAccount)                    \
  X(WouldExceedMaxVoteCostLimit)                 \
  X(WouldExceedAccountDataTotalLimit)            \
  X(DuplicateInstruction)                        \
  X(InsufficientFundsForRent)                    \
  X(MaxLoadedAccountsDataSizeExceeded)           \
  X(InvalidLoadedAccountsDataSizeLimit)          \
  X(ResanitizationNeeded)                        \
  X(ProgramExecutionTemporarilyRestricted)       \
  X(UnbalancedTransaction)                       \
  X(ProgramCacheHitMaxLimit)

// Builds a variant list: `#define LIST(X) X(AccountInUse) ...`, then
// `enum class Kind { LIST(TIDEMARK_ERR_KIND) };` and
// `kVariants = {LIST(TIDEMARK_ERR_VARIANT)}`.
#define TIDEMARK_ERR_KIND(name) name,
// Turns the name into a string and looks up its row while compiling: X(AccountInUse) becomes an
// enumerator through TIDEMARK_ERR_KIND and transaction_error_variant("AccountInUse") here. Using
// both macros on one list keeps enum and table in the same order. The leading :: lets a list be
// expanded in another namespace.
#define TIDEMARK_ERR_VARIANT(name) ::tidemark::svm::transaction_error_variant(#name),

}  // namespace tidemark::svm
