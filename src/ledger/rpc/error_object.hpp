#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ledger/rpc/response.hpp"
#include "ledger/rpc/transaction_error.hpp"
#include "ledger/rpc/transaction_status.hpp"

namespace quorvia::rpc {

// The "error" member of a JSON-RPC reply.
struct RpcErrorObject {
  std::int64_t code = 0;
  std::string message;
};

// The data of error code -32005.
struct NodeUnhealthyErrorData {
  std::optional<std::uint64_t> num_slots_behind;
};

struct RpcBlockhash {
  std::string blockhash;
  std::uint64_t last_valid_block_height = 0;

  std::string debug() const;
};

// The result of a preflight simulation: the data of error code -32002.
struct RpcSimulateTransactionResult {
  std::optional<TransactionError> err;
  std::optional<std::vector<std::string>> logs;
  std::optional<std::vector<std::optional<UiAccount>>> accounts;
  std::optional<std::uint64_t> units_consumed;
  std::optional<UiTransactionReturnData> return_data;
  std::optional<std::vector<UiInnerInstructions>> inner_instructions;
  std::optional<RpcBlockhash> replacement_blockhash;

  std::string debug() const;
};

// What a JSON-RPC error reply carries besides its code and message.
struct RpcErrorData {
  struct Empty {};
  struct SendTransactionPreflightFailure {
    RpcSimulateTransactionResult result;
  };
  struct NodeUnhealthy {
    std::optional<std::uint64_t> num_slots_behind;
  };

  std::variant<Empty, SendTransactionPreflightFailure, NodeUnhealthy> value;

  // The log lines of a preflight failure ("2 log messages:\n  a\n  b\n"); otherwise empty.
  std::string to_string() const;
  std::string debug() const;
};

// A failure of JSON-RPC itself.
struct RpcError {
  struct RpcRequestError {
    std::string text;
  };
  struct RpcResponseError {
    std::int64_t code = 0;
    std::string message;
    RpcErrorData data;
  };
  struct ParseError {
    std::string expected;
  };
  struct ForUser {
    std::string text;
  };

  std::variant<RpcRequestError, RpcResponseError, ParseError, ForUser> value;

  std::string to_string() const;
  std::string debug() const;
};

}  // namespace quorvia::rpc
