/*
 * Builds the transaction-status types from JSON. Record readers bind each JSON key to a member and
 * fill a local object, which is returned only if the whole record was read. Readers for the
 * variant types offer the value to the reader of each form and wrap the result in the enclosing
 * type. Errors pass upward unchanged through failed().
 */
#include <array>

#include "ledger/rpc/readers.hpp"

namespace quorvia::rpc {

namespace json = tidemark::json;

namespace {

// Rewraps an error for a caller with another value type; r must hold an error, as this is not
// checked.
template <class T>
std::unexpected<json::ReadError> failed(T&& r) {
  return std::unexpected(std::move(r.error()));
}

// Lifts a reader of one form into a reader of the enclosing variant type.
template <class Out, class F>
auto as(F form) {
  // The reader is captured by value, so the returned function stays valid after as() has returned.
  return [form](const bj::value& v) -> Read<Out> {
    auto r = form(v);
    if (!r) return failed(r);
    return Out{std::move(*r)};
  };
}

}  // namespace

Read<UiCompiledInstruction> read_ui_compiled_instruction(const bj::value& v) {
  UiCompiledInstruction i;
  // The keys are camelCase while the members are snake_case, so each pair is spelled out. On
  // failure the local object is dropped, however much of it was filled.
  auto ok = json::read_record(
      v, "UiCompiledInstruction",
      {json::field("programIdIndex", i.program_id_index), json::field("accounts", i.accounts),
       json::field("data", i.data), json::field("stackHeight", i.stack_height)});
  if (!ok) return failed(ok);
  return i;
}

Read<ParsedInstruction> read_parsed_instruction(const bj::value& v) {
  ParsedInstruction i;
  auto ok = json::read_record(
      v, "ParsedInstruction",
      {json::field("program", i.program), json::field("programId", i.program_id),
       json::field("parsed", i.parsed), json::field("stackHeight", i.stack_height)});
  if (!ok) return failed(ok);
  return i;
}

Read<UiPartiallyDecodedInstruction> read_ui_partially_decoded_instruction(const bj::value& v) {
  UiPartiallyDecodedInstruction i;
  auto ok = json::read_record(
      v, "UiPartiallyDecodedInstruction",
      {json::field("programId", i.program_id), json::field("accounts", i.accounts),
       json::field("data", i.data), json::field("stackHeight", i.stack_height)});
  if (!ok) return failed(ok);
  return i;
}

// The JSON carries no tag for the form, so the fields must tell them apart: program and parsed
// belong to one form, accounts and data to the other.
Read<UiParsedInstruction> read_ui_parsed_instruction(const bj::value& v) {
  return json::untagged<UiParsedInstruction>(
      v, "UiParsedInstruction", as<UiParsedInstruction>(read_parsed_instruction),
      as<UiParsedInstruction>(read_ui_partially_decoded_instruction));
}

Read<UiInstruction> read_ui_instruction(const bj::value& v) {
  // The JSON has one level where the type has two. An object of the parsed form becomes a
  // UiInstruction that holds a UiParsedInstruction, which in turn holds the record.
  auto parsed = [](const bj::value& x) -> Read<UiInstruction> {
    auto p = read_ui_parsed_instruction(x);
    if (!p) return failed(p);
    return UiInstruction{std::move(*p)};
  };
  return json::untagged<UiInstruction>(v, "UiInstruction",
                                       as<UiInstruction>(read_ui_compiled_instruction), parsed);
}

Read<UiInnerInstructions> read_ui_inner_instructions(const bj::value& v) {
  UiInnerInstructions i;
  auto ok = json::read_record(
      v, "UiInnerInstructions",
      {json::field("index", i.index),
       json::field("instructions", i.instructions, json::list_of(read_ui_instruction))});
  if (!ok) return failed(ok);
  return i;
}

// The list has one name, so a successful lookup can only mean Base64 and the index is not used. A
// second name would have to be mapped from the index.
Read<UiReturnDataEncoding> read_ui_return_data_encoding(const bj::value& v) {
  constexpr std::array<std::string_view, 1> names = {"base64"};
  auto i = json::read_unit_enum(v, names);
  if (!i) return failed(i);
  return UiReturnDataEncoding::Base64;
}

Read<UiTransactionReturnData> read_ui_transaction_return_data(const bj::value& v) {
  UiTransactionReturnData d;
  auto pair = [](const bj::value& x) -> Read<std::pair<std::string, UiReturnDataEncoding>> {
    constexpr std::string_view what = "a tuple of size 2";
    // This check must come first: get_array() requires the value to be an array and does not
    // report a mismatch as an error.
    if (!x.is_array()) return std::unexpected(json::invalid_type(x, what));
    json::Seq seq(x.get_array(), std::string(what));
    // The text comes first, then its encoding: ["AQI=", "base64"] gives the pair "AQI=" and
    // Base64. The text is kept as received, not decoded.
    auto text = seq.next<std::string>();
    if (!text) return failed(text);
    auto encoding = seq.next(read_ui_return_data_encoding);
    if (!encoding) return failed(encoding);
    if (auto end = seq.finish(); !end) return failed(end);
    return std::pair{std::move(*text), *encoding};
  };
  auto ok = json::read_record(
      v, "UiTransactionReturnData",
      {json::field("programId", d.program_id), json::field("data", d.data, pair)});
  if (!ok) return failed(ok);
  return d;
}

}  // namespace quorvia::rpc
