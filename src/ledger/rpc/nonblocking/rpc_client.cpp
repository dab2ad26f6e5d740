/*
 * Asks the ledger node for a program's accounts and converts the JSON reply into typed ones. The
 * request passes through three stages that can each fail: the transport, the JSON reader, and the
 * decoding of keys and data. An error from any stage leaves with the request attached, so the
 * caller sees one error type throughout.
 */
#include "ledger/rpc/nonblocking/rpc_client.hpp"

#include <boost/json/array.hpp>

#include "ledger/rpc/http_sender.hpp"
#include "ledger/rpc/readers.hpp"
#include "ledger/rpc/writers.hpp"

namespace quorvia::rpc {

namespace bj = boost::json;

ClientResult<KeyedAccounts> parse_keyed_accounts(const std::vector<RpcKeyedAccount>& accounts,
                                                 const RpcRequest& request) {
  KeyedAccounts out;
  out.reserve(accounts.size());
  for (const auto& entry : accounts) {
    auto key = Pubkey::from_str(entry.pubkey);
    if (!key) return std::unexpected(parse_error("Pubkey").with_request(request));
    auto data = entry.account.data.decode();
    if (!data) return std::unexpected(parse_error("Account from rpc").with_request(request));
    auto owner = Pubkey::from_str(entry.account.owner);
    if (!owner) return std::unexpected(parse_error("Account from rpc").with_request(request));
    out.emplace_back(*key, Account{entry.account.lamports, std::move(*data), *owner,
                                   entry.account.executable, entry.account.rent_epoch});
  }
  return out;
}

namespace nonblocking {

RpcClient::RpcClient(std::unique_ptr<RpcSender> sender, Commitment commitment)
    : sender_(std::move(sender)), commitment_(commitment) {}

// Defined here because the header only forward-declares RpcSender, and unique_ptr needs the
// complete type to delete it.
RpcClient::~RpcClient() = default;

// The coroutine starts only when awaited and `program` is held by reference, so the caller must
// keep it alive past this call's return.
boost::asio::awaitable<ClientResult<KeyedAccounts>> RpcClient::get_program_accounts_with_config(
    const Pubkey& program, RpcProgramAccountsConfig config) {
  const RpcRequest request = RpcRequest::GetProgramAccounts;
  // Must come before to_json, or the default would not reach the node.
  if (!config.commitment) config.commitment = commitment_;
  bj::array params;
  params.emplace_back(program.to_string());
  params.push_back(to_json(config));

  auto result = co_await sender_->send(request, std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()).with_request(request));

  auto reply = read_optional_context(*result, tidemark::json::list_of(read_rpc_keyed_account));
  if (!reply) co_return std::unexpected(Error(std::move(reply.error())).with_request(request));
  co_return parse_keyed_accounts(take_value(std::move(*reply)), request);
}

}  // namespace nonblocking
}  // namespace quorvia::rpc
