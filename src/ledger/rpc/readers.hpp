#pragma once

// Readers of the ledger's JSON-RPC reply records from JSON values (rules in
// infra/json/json_read.hpp).

#include "infra/json/json_read.hpp"
#include "ledger/rpc/error_object.hpp"
#include "ledger/rpc/response.hpp"
#include "ledger/rpc/transaction_error.hpp"
#include "ledger/rpc/transaction_status.hpp"

namespace quorvia::rpc {

namespace bj = boost::json;
using tidemark::json::Read;

Read<InstructionError> read_instruction_error(const bj::value& v);
Read<TransactionError> read_transaction_error(const bj::value& v);

Read<UiAccountEncoding> read_ui_account_encoding(const bj::value& v);
Read<ParsedAccount> read_parsed_account(const bj::value& v);
Read<UiAccountData> read_ui_account_data(const bj::value& v);
Read<UiAccount> read_ui_account(const bj::value& v);
Read<RpcKeyedAccount> read_rpc_keyed_account(const bj::value& v);
Read<RpcApiVersion> read_rpc_api_version(const bj::value& v);
Read<RpcResponseContext> read_rpc_response_context(const bj::value& v);

Read<UiCompiledInstruction> read_ui_compiled_instruction(const bj::value& v);
Read<ParsedInstruction> read_parsed_instruction(const bj::value& v);
Read<UiPartiallyDecodedInstruction> read_ui_partially_decoded_instruction(const bj::value& v);
Read<UiParsedInstruction> read_ui_parsed_instruction(const bj::value& v);
Read<UiInstruction> read_ui_instruction(const bj::value& v);
Read<UiInnerInstructions> read_ui_inner_instructions(const bj::value& v);
Read<UiReturnDataEncoding> read_ui_return_data_encoding(const bj::value& v);
Read<UiTransactionReturnData> read_ui_transaction_return_data(const bj::value& v);

Read<RpcErrorObject> read_rpc_error_object(const bj::value& v);
Read<NodeUnhealthyErrorData> read_node_unhealthy_error_data(const bj::value& v);
Read<RpcBlockhash> read_rpc_blockhash(const bj::value& v);
Read<RpcSimulateTransactionResult> read_rpc_simulate_transaction_result(const bj::value& v);

// The `RpcError` of a reply's "error" member (an object): `RpcResponseError` with the data its
// code calls for, or `RpcRequestError` when the member is no error object.
RpcError decode_error_member(const bj::value& error);

// A `Response` whose value is read by `payload`.
template <class F>
auto read_response(const bj::value& v, F payload)
    -> Read<Response<typename std::invoke_result_t<F&, const bj::value&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const bj::value&>::value_type;
  Response<T> r;
  namespace json = tidemark::json;
  auto ok = json::read_record(v, "Response",
                              {json::field("context", r.context, read_rpc_response_context),
                               json::field("value", r.value, payload)});
  if (!ok) return std::unexpected(std::move(ok.error()));
  return r;
}

// The form with context, else the bare payload.
template <class F>
auto read_optional_context(const bj::value& v, F payload)
    -> Read<OptionalContext<typename std::invoke_result_t<F&, const bj::value&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const bj::value&>::value_type;
  return tidemark::json::untagged<OptionalContext<T>>(
      v, "OptionalContext", [&](const bj::value& x) { return read_response(x, payload); }, payload);
}

}  // namespace quorvia::rpc
