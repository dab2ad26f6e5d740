/*
 * Gives JSON-RPC errors their two texts: a plain one for messages and a structured one for
 * debugging. Both start at the variant in RpcError, and a response error asks its RpcErrorData for
 * the last part, which goes down into the simulation result for a preflight failure. Nothing here
 * changes the error or can report a failure of its own.
 */
#include "ledger/rpc/error_object.hpp"

#include <fmt/format.h>

#include "infra/codec/debug_text.hpp"

namespace quorvia::rpc {

namespace dbg = tidemark::debug;

std::string RpcBlockhash::debug() const {
  return dbg::Struct("RpcBlockhash")
      .field("blockhash", dbg::quote(blockhash))
      .field("last_valid_block_height", dbg::of(last_valid_block_height))
      .finish();
}

std::string RpcSimulateTransactionResult::debug() const {
  // Entries of the account list are themselves optional, so each goes through dbg::option before
  // its own debug text is asked for.
  auto account = [](const std::optional<UiAccount>& a) {
    return dbg::option(a, [](const UiAccount& x) { return x.debug(); });
  };
  return dbg::Struct("RpcSimulateTransactionResult")
      .field("err", dbg::option(err, [](const TransactionError& e) { return e.debug(); }))
      .field("logs", dbg::option(logs, [](const auto& l) { return dbg::list(l); }))
      .field("accounts",
             dbg::option(accounts, [&](const auto& l) { return dbg::list(l, account); }))
      .field("units_consumed", dbg::option(units_consumed))
      .field("return_data",
             dbg::option(return_data, [](const UiTransactionReturnData& d) { return d.debug(); }))
      .field("inner_instructions", dbg::option(inner_instructions,
                                               [](const auto& l) {
                                                 return dbg::list(
                                                     l, [](const auto& i) { return i.debug(); });
                                               }))
      .field("replacement_blockhash",
             dbg::option(replacement_blockhash, [](const RpcBlockhash& b) { return b.debug(); }))
      .finish();
}

std::string RpcErrorData::to_string() const {
  const auto* p = std::get_if<SendTransactionPreflightFailure>(&value);
  // The tests must stay in this order, since each one relies on those before it. Another kind of
  // data, absent logs and an empty list all give an empty text, so a heading for 0 messages is
  // never written.
  if (p == nullptr || !p->result.logs || p->result.logs->empty()) return {};
  std::string out = fmt::format("{} log messages:\n", p->result.logs->size());
  // Only the start of an entry is indented; a line break inside an entry is kept as it is.
  for (const auto& line : *p->result.logs) {
    out += "  ";
    out += line;
    out += '\n';
  }
  return out;
}

std::string RpcErrorData::debug() const {
  if (std::holds_alternative<Empty>(value)) return "Empty";
  if (const auto* p = std::get_if<SendTransactionPreflightFailure>(&value)) {
    return dbg::tuple("SendTransactionPreflightFailure", {p->result.debug()});
  }
  // With the two kinds above ruled out, NodeUnhealthy is what std::get finds here. A new
  // alternative needs its own branch before this point, or std::get would throw on it.
  return dbg::Struct("NodeUnhealthy")
      .field("num_slots_behind", dbg::option(std::get<NodeUnhealthy>(value).num_slots_behind))
      .finish();
}

std::string RpcError::to_string() const {
  // Needs one overload per alternative; a new kind of error without one does not compile.
  struct Text {
    std::string operator()(const RpcRequestError& e) const {
      return "RPC request error: " + e.text;
    }
    std::string operator()(const RpcResponseError& e) const {
      // The separator is written even when the data has no text: code -32005 with message "behind"
      // gives "RPC response error -32005: behind; ".
      return fmt::format("RPC response error {}: {}; {}", e.code, e.message, e.data.to_string());
    }
    std::string operator()(const ParseError& e) const {
      return "parse error: expected " + e.expected;
    }
    std::string operator()(const ForUser& e) const { return e.text; }
  };
  return std::visit(Text{}, value);
}

std::string RpcError::debug() const {
  struct Debug {
    std::string operator()(const RpcRequestError& e) const {
      return dbg::tuple("RpcRequestError", {dbg::quote(e.text)});
    }
    std::string operator()(const RpcResponseError& e) const {
      // The message is quoted as a string, while the data is inserted unquoted because it is
      // already structured debug text.
      return dbg::Struct("RpcResponseError")
          .field("code", dbg::of(e.code))
          .field("message", dbg::quote(e.message))
          .field("data", e.data.debug())
          .finish();
    }
    std::string operator()(const ParseError& e) const {
      return dbg::tuple("ParseError", {dbg::quote(e.expected)});
    }
    std::string operator()(const ForUser& e) const {
      return dbg::tuple("ForUser", {dbg::quote(e.text)});
    }
  };
  return std::visit(Debug{}, value);
}

}  // namespace quorvia::rpc
