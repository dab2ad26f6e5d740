#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>
#include <vector>

#include "ledger/pubkey.hpp"
#include "ledger/rpc/client_error.hpp"
#include "ledger/rpc/config.hpp"
#include "ledger/rpc/response.hpp"

namespace quorvia::rpc {

class RpcSender;

using KeyedAccounts = std::vector<std::pair<Pubkey, Account>>;

// The accounts of a reply with their keys parsed and data decoded, in reply order; the first
// entry that fails ends it with a ParseError ("Pubkey" or "Account from rpc") for `request`.
ClientResult<KeyedAccounts> parse_keyed_accounts(const std::vector<RpcKeyedAccount>& accounts,
                                                 const RpcRequest& request);

namespace nonblocking {

// The asynchronous ledger client.
class RpcClient {
 public:
  RpcClient(std::unique_ptr<RpcSender> sender, Commitment commitment);
  ~RpcClient();

  // All accounts owned by `program` that pass the options' filters. Options without a
  // commitment get the client's.
  boost::asio::awaitable<ClientResult<KeyedAccounts>> get_program_accounts_with_config(
      const Pubkey& program, RpcProgramAccountsConfig config);

  const RpcSender& sender() const { return *sender_; }
  Commitment commitment() const { return commitment_; }

 private:
  std::unique_ptr<RpcSender> sender_;
  Commitment commitment_;
};

}  // namespace nonblocking
}  // namespace quorvia::rpc
