#pragma once

// One Sui deposit through the running service, beside a DepositScenario (whose ledger node,
// Redis, relayer and event queue it shares): a fake Sui node, a whitelisted coin type, and a Sui
// deposit address registered in Redis. Every step returns an error text on failure.

#include <cstdint>
#include <optional>
#include <string>

#include "support/deposit_scenario.hpp"
#include "support/fake_sui_node.hpp"

namespace tidemark::test {

class SuiDepositLeg {
 public:
  static constexpr std::uint64_t kCheckpoint = 7;
  static constexpr const char* kChainName = "sui";  // as the query API names it

  explicit SuiDepositLeg(std::string redis_url);

  // The service's chain entry for the fake node.
  std::string chain_config() const;
  // Whitelists the coin type on the scenario's ledger node and registers the deposit address's
  // owner in Redis; before the service starts.
  DepositScenario::Step seed(DepositScenario& s);
  // Waits until the service pages through the node, then adds a transaction paying `amount` to
  // the deposit address and waits for its relayer request and its event.
  DepositScenario::Step deposit(DepositScenario& s, std::uint64_t amount);

  const std::string& coin_type() const { return coin_type_; }  // canonical
  const std::string& deposit_address() const { return deposit_address_; }
  const std::string& owner() const { return owner_; }  // base58
  const std::string& digest() const { return digest_; }
  const std::string& relayer_body() const { return relayer_body_; }
  const std::string& event_json() const { return event_json_; }
  FakeSuiNode& node() { return node_; }

 private:
  std::string redis_url_;
  FakeSuiNode node_;
  std::string coin_type_;
  std::string deposit_address_;
  std::string owner_;
  std::string digest_;
  std::string relayer_body_;
  std::string event_json_;
};

}  // namespace tidemark::test
