#pragma once

// A real EVM node for tests: the shared anvil of the test run (TIDEMARK_TEST_ANVIL_URL), private
// anvil processes (TIDEMARK_TEST_ANVIL_BIN) for tests that stop the node or need its heights,
// a blocking JSON-RPC client, and contracts compiled with solcjs (TIDEMARK_TEST_NODE_BIN).

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/ports.hpp"

namespace tidemark::test {

// The URL of the shared node; fails the test when the variable is missing.
std::string anvil_url();

class EthRpc {
 public:
  explicit EthRpc(std::string url) : url_(std::move(url)) {}
  // The `result` of a call; fails the test on a transport or JSON-RPC error.
  boost::json::value call(const std::string& method, const std::string& params_json = "[]");

  std::vector<std::string> accounts();
  std::uint64_t block_number();
  // eth_sendTransaction from a dev account; returns the transaction hash ("0x", lower case).
  std::string send(const std::string& from, const std::optional<std::string>& to,
                   const std::string& value_hex, const std::string& data_hex = "0x");
  // The receipt of a mined transaction (null until mined).
  boost::json::value receipt(const std::string& tx_hash);
  std::uint64_t block_of(const std::string& tx_hash);
  // Deploys a contract and returns its address (lower case).
  std::string deploy(const std::string& from, const std::string& bytecode_hex);
  void mine(std::uint64_t blocks = 1);

 private:
  std::string url_;
};

// An anvil of its own on a free loopback port (auto-mining), stopped when destroyed.
class AnvilProcess {
 public:
  // Whether the chain (blocks and state) survives stop() and start(), through a state file
  // written at stop, or starts afresh.
  enum class Chain { Fresh, KeptAcrossRestarts };
  explicit AnvilProcess(Chain chain = Chain::Fresh);
  ~AnvilProcess();
  AnvilProcess(const AnvilProcess&) = delete;
  AnvilProcess& operator=(const AnvilProcess&) = delete;

  std::string url() const;     // http://
  std::string ws_url() const;  // ws://, the same port
  void stop();
  void start();  // again on the same port

 private:
  std::string state_dir_;
  // Held for as long as this lives: no other test's server takes it while anvil starts or is
  // stopped between runs.
  HeldPort port_hold_;
  int port_ = 0;
  int pid_ = -1;
};

// Creation bytecode ("0x...") of `contract` in the Solidity `source`, compiled once per process.
std::string compile_contract(const std::string& source, const std::string& contract);

// An ERC-20 whose deployer holds the supply (TestToken), and a contract that emits the
// native-receipt event with the amount it receives (NativeReceiver).
const std::string& test_contracts_source();

// Call data of transfer(to, amount).
std::string erc20_transfer_data(const std::string& to, std::uint64_t amount);

}  // namespace tidemark::test
