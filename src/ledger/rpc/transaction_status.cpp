/*
 * Renders instructions and return data as debug text. Records list their fields by name and quote
 * their strings; the two variant wrappers put the name of the held form around the inner record's
 * text. Rendering runs from the outside in, each level calling debug() on the level below.
 */
#include "ledger/rpc/transaction_status.hpp"

#include "infra/codec/debug_text.hpp"

namespace quorvia::rpc {

namespace dbg = tidemark::debug;

std::string UiCompiledInstruction::debug() const {
  return dbg::Struct("UiCompiledInstruction")
      .field("program_id_index", dbg::of(program_id_index))
      .field("accounts", dbg::list(accounts))
      .field("data", dbg::quote(data))
      .field("stack_height", dbg::option(stack_height))
      .finish();
}

std::string ParsedInstruction::debug() const {
  return dbg::Struct("ParsedInstruction")
      .field("program", dbg::quote(program))
      .field("program_id", dbg::quote(program_id))
      .field("parsed", parsed.debug())
      .field("stack_height", dbg::option(stack_height))
      .finish();
}

std::string UiPartiallyDecodedInstruction::debug() const {
  return dbg::Struct("UiPartiallyDecodedInstruction")
      .field("program_id", dbg::quote(program_id))
      .field("accounts", dbg::list(accounts))
      .field("data", dbg::quote(data))
      .field("stack_height", dbg::option(stack_height))
      .finish();
}

// With two alternatives, a failed first test leaves only the second for std::get. A third form
// would need its own branch, or std::get would throw.
std::string UiParsedInstruction::debug() const {
  if (auto* p = std::get_if<ParsedInstruction>(&value)) return dbg::tuple("Parsed", {p->debug()});
  return dbg::tuple("PartiallyDecoded", {std::get<UiPartiallyDecodedInstruction>(value).debug()});
}

// A fully parsed instruction shows the name Parsed twice: once from here and once from the
// UiParsedInstruction inside.
std::string UiInstruction::debug() const {
  if (auto* c = std::get_if<UiCompiledInstruction>(&value)) {
    return dbg::tuple("Compiled", {c->debug()});
  }
  return dbg::tuple("Parsed", {std::get<UiParsedInstruction>(value).debug()});
}

std::string UiInnerInstructions::debug() const {
  return dbg::Struct("UiInnerInstructions")
      .field("index", dbg::of(index))
      .field("instructions",
             dbg::list(instructions, [](const UiInstruction& i) { return i.debug(); }))
      .finish();
}

std::string UiTransactionReturnData::debug() const {
  // The encoding is written as a fixed word because its enum has a single value; data.second is
  // not read, so a second encoding would need a change here.
  return dbg::Struct("UiTransactionReturnData")
      .field("program_id", dbg::quote(program_id))
      .field("data", dbg::tuple("", {dbg::quote(data.first), "Base64"}))
      .finish();
}

}  // namespace quorvia::rpc
