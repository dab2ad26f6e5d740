// Ledger JSON-RPC replies read as the client reads them: the reply body, then its result as each
// record the service asks for (program accounts with their data decoded, a simulation, a
// blockhash, a version), and the error member's typed error.
#include <cstdint>

#include "fuzz_support.hpp"
#include "infra/json/json_read.hpp"
#include "ledger/rpc/http_sender.hpp"
#include "ledger/rpc/nonblocking/rpc_client.hpp"
#include "ledger/rpc/readers.hpp"

namespace rpc = quorvia::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = rpc::read_reply(tidemark::fuzz::text(data, size));
  if (!reply) {
    (void)reply.error().to_string();
    return 0;
  }
  const auto& v = *reply;
  if (auto accounts = rpc::read_optional_context(v, tidemark::json::list_of(rpc::read_rpc_keyed_account))) {
    auto list = rpc::take_value(std::move(*accounts));
    for (const auto& a : list) (void)a.account.data.decode();
    if (auto parsed = rpc::parse_keyed_accounts(list, rpc::RpcRequest::GetProgramAccounts); !parsed)
      (void)parsed.error().to_string();
  }
  if (auto account = rpc::read_optional_context(v, rpc::read_ui_account)) {
    (void)rpc::take_value(std::move(*account)).data.decode();
  }
  (void)rpc::read_response(v, rpc::read_rpc_simulate_transaction_result);
  (void)rpc::read_response(v, rpc::read_rpc_blockhash);
  (void)rpc::read_rpc_api_version(v);
  (void)rpc::read_transaction_error(v);
  return 0;
}
