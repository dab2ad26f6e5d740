#include "ledger/rpc/transaction_error.hpp"

#include <fmt/format.h>

#include <array>

#include "infra/debug_text.hpp"

namespace quorvia::rpc {

namespace dbg = tidemark::debug;

namespace {

struct VariantText {
  std::string_view name;
  std::string_view text;
};

#define QUORVIA_ERR_TEXT(name, text) {#name, text},
constexpr std::array<VariantText, InstructionError::kKindCount> kInstruction = {
    {QUORVIA_INSTRUCTION_ERRORS(QUORVIA_ERR_TEXT)}};
constexpr std::array<VariantText, TransactionError::kKindCount> kTransaction = {
    {QUORVIA_TRANSACTION_ERRORS(QUORVIA_ERR_TEXT)}};
constexpr std::array<VariantText, SignerError::kKindCount> kSigner = {
    {QUORVIA_SIGNER_ERRORS(QUORVIA_ERR_TEXT)}};
#undef QUORVIA_ERR_TEXT

template <class K, std::size_t N>
const VariantText& entry(const std::array<VariantText, N>& table, K kind) {
  return table[static_cast<std::size_t>(kind)];
}

}  // namespace

// ---- InstructionError ----

InstructionError InstructionError::custom(std::uint32_t code) {
  InstructionError e(Kind::Custom);
  e.code_ = code;
  return e;
}

InstructionError InstructionError::borsh_io_error(std::string text) {
  InstructionError e(Kind::BorshIoError);
  e.text_ = std::move(text);
  return e;
}

std::string_view InstructionError::name(Kind kind) { return entry(kInstruction, kind).name; }

std::string InstructionError::to_string() const {
  const auto& t = entry(kInstruction, kind_);
  switch (kind_) {
    case Kind::Custom:
      return fmt::format("{}{:#x}", t.text, code_);
    case Kind::BorshIoError:
      return std::string(t.text) + text_;
    default:
      return std::string(t.text);
  }
}

std::string InstructionError::debug() const {
  auto n = name(kind_);
  switch (kind_) {
    case Kind::Custom:
      return dbg::tuple(n, {dbg::of(code_)});
    case Kind::BorshIoError:
      return dbg::tuple(n, {dbg::quote(text_)});
    default:
      return std::string(n);
  }
}

// ---- TransactionError ----

TransactionError TransactionError::instruction_error(std::uint8_t index, InstructionError error) {
  TransactionError e(Kind::InstructionError);
  e.index_ = index;
  e.instruction_ = std::move(error);
  return e;
}

TransactionError TransactionError::duplicate_instruction(std::uint8_t index) {
  TransactionError e(Kind::DuplicateInstruction);
  e.index_ = index;
  return e;
}

TransactionError TransactionError::insufficient_funds_for_rent(std::uint8_t account_index) {
  TransactionError e(Kind::InsufficientFundsForRent);
  e.index_ = account_index;
  return e;
}

TransactionError TransactionError::program_execution_temporarily_restricted(
    std::uint8_t account_index) {
  TransactionError e(Kind::ProgramExecutionTemporarilyRestricted);
  e.index_ = account_index;
  return e;
}

std::string_view TransactionError::name(Kind kind) { return entry(kTransaction, kind).name; }

std::string TransactionError::to_string() const {
  const auto& t = entry(kTransaction, kind_);
  switch (kind_) {
    case Kind::InstructionError:
      return fmt::format("{}{}: {}", t.text, index_, instruction_.to_string());
    case Kind::DuplicateInstruction:
      return fmt::format("{}{}) that is not allowed", t.text, index_);
    case Kind::InsufficientFundsForRent:
      return fmt::format("{}{}) with insufficient funds for rent", t.text, index_);
    case Kind::ProgramExecutionTemporarilyRestricted:
      return fmt::format("{}{} is temporarily restricted.", t.text, index_);
    default:
      return std::string(t.text);
  }
}

std::string TransactionError::debug() const {
  auto n = name(kind_);
  switch (kind_) {
    case Kind::InstructionError:
      return dbg::tuple(n, {dbg::of(index_), instruction_.debug()});
    case Kind::DuplicateInstruction:
      return dbg::tuple(n, {dbg::of(index_)});
    case Kind::InsufficientFundsForRent:
    case Kind::ProgramExecutionTemporarilyRestricted:
      return dbg::Struct(n).field("account_index", dbg::of(index_)).finish();
    default:
      return std::string(n);
  }
}

// ---- PresignerError, SignerError ----

std::string_view to_string(PresignerError) { return "pre-generated signature cannot verify data"; }
std::string_view debug(PresignerError) { return "VerificationFailure"; }

std::string_view SignerError::name(Kind kind) { return entry(kSigner, kind).name; }

std::string SignerError::to_string() const {
  const auto& t = entry(kSigner, kind_);
  switch (kind_) {
    case Kind::Custom:
    case Kind::Connection:
    case Kind::InvalidInput:
    case Kind::Protocol:
    case Kind::UserCancel:
      return std::string(t.text) + text_;
    default:
      return std::string(t.text);
  }
}

std::string SignerError::debug() const {
  auto n = name(kind_);
  switch (kind_) {
    case Kind::TransactionError:
      return dbg::tuple(n, {transaction_.debug()});
    case Kind::PresignerError:
      return dbg::tuple(n, {rpc::debug(presigner_)});
    case Kind::Custom:
    case Kind::Connection:
    case Kind::InvalidInput:
    case Kind::Protocol:
    case Kind::UserCancel:
      return dbg::tuple(n, {dbg::quote(text_)});
    default:
      return std::string(n);
  }
}

std::vector<std::string> SignerError::causes() const {
  if (kind_ == Kind::TransactionError) return {transaction_.to_string()};
  if (kind_ == Kind::PresignerError) return {std::string(rpc::to_string(presigner_))};
  return {};
}

}  // namespace quorvia::rpc
