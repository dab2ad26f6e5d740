/*
 * Reads the "error" member of a JSON-RPC reply into a typed RpcError. The record readers each fill
 * one struct by member name and return it or the read error. The decoder at the end uses them in
 * two steps: code and message first, then the data in the form that the code calls for. Failing
 * the first step changes the kind of error returned, failing the second only loses the data.
 */
#include "infra/codec/debug_text.hpp"
#include "infra/log.hpp"
#include "ledger/rpc/readers.hpp"

namespace quorvia::rpc {

namespace json = tidemark::json;

namespace {

constexpr std::string_view kLogTarget = "quorvia_rpc_client::http_sender";

// Passes a read error on under another result type. The argument must hold an error, which is
// moved out of it.
template <class T>
std::unexpected<json::ReadError> failed(T&& r) {
  return std::unexpected(std::move(r.error()));
}

}  // namespace

Read<RpcErrorObject> read_rpc_error_object(const bj::value& v) {
  RpcErrorObject o;
  auto ok = json::read_record(v, "RpcErrorObject",
                              {json::field("code", o.code), json::field("message", o.message)});
  if (!ok) return failed(ok);
  return o;
}

Read<NodeUnhealthyErrorData> read_node_unhealthy_error_data(const bj::value& v) {
  NodeUnhealthyErrorData d;
  auto ok = json::read_record(v, "NodeUnhealthyErrorData",
                              {json::field("numSlotsBehind", d.num_slots_behind)});
  if (!ok) return failed(ok);
  return d;
}

Read<RpcBlockhash> read_rpc_blockhash(const bj::value& v) {
  RpcBlockhash b;
  auto ok = json::read_record(v, "RpcBlockhash",
                              {json::field("blockhash", b.blockhash),
                               json::field("lastValidBlockHeight", b.last_valid_block_height)});
  if (!ok) return failed(ok);
  return b;
}

Read<RpcSimulateTransactionResult> read_rpc_simulate_transaction_result(const bj::value& v) {
  RpcSimulateTransactionResult r;
  auto ok = json::read_record(
      v, "RpcSimulateTransactionResult",
      {json::field("err", r.err, read_transaction_error), json::field("logs", r.logs),
       json::field("accounts", r.accounts, json::list_of(json::nullable(read_ui_account))),
       json::field("unitsConsumed", r.units_consumed),
       json::field("returnData", r.return_data, read_ui_transaction_return_data),
       json::field("innerInstructions", r.inner_instructions,
                   json::list_of(read_ui_inner_instructions)),
       json::field("replacementBlockhash", r.replacement_blockhash, read_rpc_blockhash)});
  if (!ok) return failed(ok);
  return r;
}

// Always returns an error to report: when the code or message cannot be read, the result is a
// request error quoting an excerpt of the JSON and, in brackets, the reader's complaint.
RpcError decode_error_member(const bj::value& error) {
  auto object = read_rpc_error_object(error);
  if (!object) {
    return {RpcError::RpcRequestError{"Failed to deserialize RPC error response: " +
                                      tidemark::debug::excerpt(json::compact(error)) + " [" +
                                      object.error().message + "]"}};
  }
  // Stands in for absent data, so a missing member is read just like an explicit null. It is
  // static, and the pointer to it stays valid.
  static const bj::value null;
  const bj::value* data = error.is_object() ? error.get_object().if_contains("data") : nullptr;
  if (data == nullptr) data = &null;

  // Starts as Empty and stays so for other codes or unreadable data; the caller still gets the
  // code and message. Code -32005 with {"numSlotsBehind":42} becomes NodeUnhealthy with 42.
  RpcErrorData out;
  if (object->code == -32002) {
    if (auto sim = read_rpc_simulate_transaction_result(*data)) {
      out.value = RpcErrorData::SendTransactionPreflightFailure{std::move(*sim)};
    } else {
      tidemark::log::debug(kLogTarget, "Failed to deserialize RpcSimulateTransactionResult: {}",
                           sim.error().debug());
    }
  } else if (object->code == -32005) {
    if (auto health = read_node_unhealthy_error_data(*data)) {
      out.value = RpcErrorData::NodeUnhealthy{health->num_slots_behind};
    }
  }
  return {RpcError::RpcResponseError{object->code, std::move(object->message), std::move(out)}};
}

}  // namespace quorvia::rpc
