#pragma once

// One Solana deposit through the running service, beside a DepositScenario (whose ledger node,
// Redis, relayer and event queue it shares): a fake Geyser server, wrapped SOL whitelisted on the
// ledger node, and a Solana deposit address registered in Redis. Every step returns an error text
// on failure.

#include <cstdint>
#include <string>

#include "support/deposit_scenario.hpp"
#include "support/fake_geyser.hpp"

namespace tidemark::test {

class SolanaDepositLeg {
 public:
  static constexpr std::uint64_t kSlot = 310'000'007;
  static constexpr const char* kToken = "tidemark-e2e-geyser-token";

  explicit SolanaDepositLeg(std::string redis_url);

  // The service's chain entry for the fake server, or for another Geyser endpoint.
  std::string chain_config() const { return chain_config(server_.endpoint()); }
  static std::string chain_config(const std::string& endpoint);
  // Whitelists wrapped SOL on the scenario's ledger node and registers the deposit address's
  // owner in Redis; before the service starts.
  DepositScenario::Step seed(DepositScenario& s);
  // Waits for the service's subscription, then plays a block in which `lamports` go to the
  // deposit address, and waits for its relayer request and its event.
  DepositScenario::Step deposit(DepositScenario& s, std::uint64_t lamports);

  // A block in which a fresh payer sends `lamports` to the deposit address, under a signature
  // whose bytes are all `sig` (its base58 text beside it); for rows that play several.
  struct Payment {
    geyser::SubscribeUpdate update;
    std::string signature;
  };
  Payment payment(std::uint64_t slot, std::uint8_t sig, std::uint64_t lamports) const;

  const std::string& deposit_address() const { return deposit_address_; }  // base58
  const std::string& owner() const { return owner_; }                      // base58
  const std::string& signature() const { return signature_; }              // base58
  const std::string& relayer_body() const { return relayer_body_; }
  const std::string& event_json() const { return event_json_; }
  FakeGeyser& server() { return server_; }

 private:
  std::string redis_url_;
  FakeGeyser server_;
  std::uint8_t run_ = 0;
  std::string deposit_address_;
  std::string owner_;
  std::string signature_;
  std::string relayer_body_;
  std::string event_json_;
};

}  // namespace tidemark::test
