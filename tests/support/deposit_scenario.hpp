#pragma once

// One deposit through the whole running service, shared by the end-to-end test and the demo:
// a fake ledger node whitelisting one ERC-20 deployed on anvil, a fake relayer, a deposit address
// registered in Redis, a chain-tip database, and `tidemark` itself as a child process following
// the anvil chain as Base. Every step returns an error text on failure.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/amqp_probe.hpp"
#include "support/anvil.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_ledger_node.hpp"
#include "support/ports.hpp"
#include "support/service_process.hpp"

namespace tidemark::test {

struct ScenarioPeers {
  std::string redis_url;
  std::string amqp_url;
  std::string anvil_http_url;
  std::string anvil_ws_url;
  std::string exchange = "tidemark-checkpoint-events";
  std::size_t dev_account = 0;            // the anvil account that deploys and sends
  std::vector<std::string> extra_chains;  // further chain entries, e.g. a SuiDepositLeg's
  std::vector<std::string> service_args;  // further options of the service
  std::vector<std::string> service_env;   // further NAME=value of its environment
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// The minter program's record whitelisting `origin` with this minimum deposit.
std::vector<std::uint8_t> whitelist_record(const std::string& origin, std::uint64_t minimum);

class DepositScenario {
 public:
  using Step = std::optional<std::string>;  // an error text, or nothing when the step worked
  static constexpr std::uint32_t kChainId = 8453;
  static constexpr const char* kChainName = "base";  // as the query API names it
  static constexpr const char* kNetwork = "devnet";

  explicit DepositScenario(ScenarioPeers peers);
  ~DepositScenario();

  // Deploys the token, whitelists it on the ledger node, registers the deposit address's owner
  // in Redis and writes the chain-tip row at the current height.
  Step seed();
  // Starts the service and binds a queue to the events exchange. With the chain, waits until the
  // service has seen a new block of it, so that the deposit that follows cannot fall before its
  // subscription.
  enum class Chain { Followed, None };
  Step start_service(const std::string& binary, Chain chain = Chain::Followed);
  // Sends `amount` tokens to the deposit address and waits for the relayer request and the
  // event on the bound queue.
  Step deposit(std::uint64_t amount);
  HttpAnswer get(const std::string& target) const;
  // The same, asked again while it answers 404 (for at most 10 s): a transaction is recorded in
  // the query API by the block task, which may do so just after the relayer and the exchange
  // have it.
  HttpAnswer get_once_recorded(const std::string& target) const;
  // The next message on the bound queue, if one comes within `timeout`.
  std::optional<std::string> next_event(std::chrono::milliseconds timeout);
  // SIGINT, then the exit status (-1 when it did not end).
  int stop_service();

  const std::string& exchange() const { return peers_.exchange; }
  const std::string& token() const { return token_; }                      // EIP-55
  const std::string& deposit_address() const { return deposit_address_; }  // EIP-55
  const std::string& owner() const { return owner_; }                      // base58
  const std::string& tx_hash() const { return tx_hash_; }
  std::uint64_t deposit_block() const { return deposit_block_; }
  std::uint16_t api_port() const { return api_port_; }
  const std::string& relayer_target() const { return relayer_target_; }
  const std::string& relayer_body() const { return relayer_body_; }
  std::size_t relayer_requests() const { return relayer_->request_count(); }
  // While it runs.
  const FakeHttpServer& relayer() const { return *relayer_; }
  FakeHttpServer& relayer() { return *relayer_; }
  // The body of the first relayer request that names `needle`, once one arrived; none on time-out.
  std::optional<std::string> relayed_body(const std::string& needle,
                                          std::chrono::milliseconds timeout) const;
  // The relayer gone (connections refused), then back on its port with a fresh record.
  void stop_relayer() { relayer_.reset(); }
  void restart_relayer(FakeHttpServer::Handler handler) { relayer_.emplace(std::move(handler), relayer_port_); }
  const std::string& event_json() const { return event_json_; }
  ServiceProcess* service() const { return service_.get(); }
  // The service's standard output and error so far (empty before it started), for failure texts.
  std::string dump() const { return service_ ? service_->out() + service_->err() : ""; }
  FakeLedgerNode& ledger() { return ledger_; }
  const std::string& dir() const { return dir_; }
  const std::string& db_path() const { return db_path_; }

 private:
  Step wait_for_block_seen(std::chrono::milliseconds timeout);

  ScenarioPeers peers_;
  EthRpc rpc_;
  FakeLedgerNode ledger_;
  std::optional<FakeHttpServer> relayer_;
  std::uint16_t relayer_port_ = 0;
  std::string dir_;
  std::string db_path_;
  std::string from_;
  std::string token_;
  std::string deposit_address_;
  std::string owner_;
  std::string tx_hash_;
  std::uint64_t deposit_block_ = 0;
  std::unique_ptr<HeldPort> api_hold_;
  std::uint16_t api_port_ = 0;
  std::string relayer_target_;
  std::string relayer_body_;
  std::string event_json_;
  std::unique_ptr<AmqpProbe> amqp_;
  std::string queue_;
  std::unique_ptr<ServiceProcess> service_;
};

}  // namespace tidemark::test
