/*
 * Reads instruction and transaction errors from their JSON variant form. Each reader splits the
 * value into a name and a payload, turns the name into a kind by its position in a table, and lets
 * the kind decide which payload to read. The transaction reader calls the instruction reader for a
 * nested error. The first failure ends the read and is handed up unchanged.
 */
#include <array>

#include "ledger/rpc/readers.hpp"

namespace quorvia::rpc {

namespace json = tidemark::json;

namespace {

#define QUORVIA_ERR_NAME(name, text) #name,
// A position in this table is cast straight to Kind, so the names must stand in the enum's order;
// the same holds for the transaction names below.
constexpr std::array<std::string_view, InstructionError::kKindCount> kInstructionNames = {
    TIDEMARK_INSTRUCTION_ERRORS(QUORVIA_ERR_NAME)};
#undef QUORVIA_ERR_NAME
#define QUORVIA_ERR_NAME(name) #name,
constexpr std::array<std::string_view, TransactionError::kKindCount> kTransactionNames = {
    QUORVIA_TRANSACTION_ERRORS(QUORVIA_ERR_NAME)};
#undef QUORVIA_ERR_NAME

// Moves the error out of a failed result, so that a reader with another value type can return it.
// Call it only when r holds an error.
template <class T>
std::unexpected<json::ReadError> failed(T&& r) {
  return std::unexpected(std::move(r.error()));
}

}  // namespace

Read<InstructionError> read_instruction_error(const bj::value& v) {
  using Kind = InstructionError::Kind;
  auto t = json::read_tagged(v);
  if (!t) return failed(t);
  auto i = json::variant_index(t->name, kInstructionNames);
  if (!i) return failed(i);
  auto kind = static_cast<Kind>(*i);
  // The two instruction kinds built with data: a 32-bit code or a string. The rest go through the
  // unit check below.
  if (kind == Kind::Custom || kind == Kind::BorshIoError) {
    auto p = json::newtype_payload(*t);
    if (!p) return failed(p);
    if (kind == Kind::Custom) {
      auto code = json::read_int<std::uint32_t>(**p);
      if (!code) return failed(code);
      return InstructionError::custom(*code);
    }
    auto text = json::read_string(**p);
    if (!text) return failed(text);
    return InstructionError::borsh_io_error(std::move(*text));
  }
  // The payload is checked even though nothing is taken from it, so a failed check rejects the
  // value instead of passing unnoticed.
  if (auto u = json::unit_payload(*t); !u) return failed(u);
  return InstructionError(kind);
}

Read<TransactionError> read_transaction_error(const bj::value& v) {
  using Kind = TransactionError::Kind;
  auto t = json::read_tagged(v);
  if (!t) return failed(t);
  auto i = json::variant_index(t->name, kTransactionNames);
  if (!i) return failed(i);
  auto kind = static_cast<Kind>(*i);
  switch (kind) {
    case Kind::InstructionError: {
      // Two elements, read in this order: a one-byte instruction index, then the instruction
      // error. Index 3 with custom code 7 becomes instruction_error(3, custom(7)).
      auto seq = json::tuple_payload(*t, "tuple variant TransactionError::InstructionError", 2);
      if (!seq) return failed(seq);
      auto index = seq->next<std::uint8_t>();
      if (!index) return failed(index);
      auto inner = seq->next(read_instruction_error);
      if (!inner) return failed(inner);
      // Must come after both reads, as it closes the sequence; its failure discards the values
      // already read.
      if (auto end = seq->finish(); !end) return failed(end);
      return TransactionError::instruction_error(*index, std::move(*inner));
    }
    case Kind::DuplicateInstruction: {
      auto p = json::newtype_payload(*t);
      if (!p) return failed(p);
      auto index = json::read_int<std::uint8_t>(**p);
      if (!index) return failed(index);
      return TransactionError::duplicate_instruction(*index);
    }
    // Both kinds carry the same single field, so they share the read and part again only at the
    // return. The record name still comes from the actual kind.
    case Kind::InsufficientFundsForRent:
    case Kind::ProgramExecutionTemporarilyRestricted: {
      auto p = json::struct_payload(*t);
      if (!p) return failed(p);
      std::uint8_t account_index = 0;
      auto r = json::read_record(**p, TransactionError::name(kind),
                                 {json::field("account_index", account_index)});
      if (!r) return failed(r);
      return kind == Kind::InsufficientFundsForRent
                 ? TransactionError::insufficient_funds_for_rent(account_index)
                 : TransactionError::program_execution_temporarily_restricted(account_index);
    }
    default:
      if (auto u = json::unit_payload(*t); !u) return failed(u);
      return TransactionError(kind);
  }
}

}  // namespace quorvia::rpc
