#pragma once

// Readers of the ledger's JSON-RPC reply records from JSON values (rules in infra/json_read.hpp).

#include "infra/json_read.hpp"
#include "ledger/rpc/transaction_error.hpp"

namespace quorvia::rpc {

namespace bj = boost::json;
using tidemark::json::Read;

Read<InstructionError> read_instruction_error(const bj::value& v);
Read<TransactionError> read_transaction_error(const bj::value& v);

}  // namespace quorvia::rpc
