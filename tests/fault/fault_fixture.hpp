#pragma once

// One fault-matrix row around a DepositScenario: deposits by transaction, what reached the
// relayer, the exchange and the query API, and a watcher that asks /health every 100 ms for as
// long as the row runs.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ledger/pubkey.hpp"
#include "support/amqp_probe.hpp"
#include "support/anvil.hpp"
#include "support/deposit_scenario.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/redis_admin.hpp"
#include "support/sui_deposit.hpp"
#include "tidemark/api/http_probe.hpp"

namespace tidemark::test {

// Asks /health of the port every 100 ms on a fresh connection; counts the answers that were
// not 200 and the longest wait for one.
class HealthWatch {
 public:
  explicit HealthWatch(std::uint16_t port) : port_(port) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        try {
          status = api::probe::request(port_, "GET", "/health").status;
        } catch (const std::exception&) {
        }
        const auto took = std::chrono::steady_clock::now() - start;
        {
          std::lock_guard lock(mutex_);
          ++asked_;
          if (status != 200) ++failed_;
          longest_ = std::max(longest_, took);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~HealthWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::size_t failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  std::chrono::milliseconds longest() const {
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
  }

 private:
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::size_t asked_ = 0, failed_ = 0;
  std::chrono::steady_clock::duration longest_{};
  std::thread thread_;
};

class FaultRow {
 public:
  explicit FaultRow(ScenarioPeers peers)
      : has_chain_(!peers.anvil_http_url.empty()), redis_url_(peers.redis_url), s(peers) {
    if (has_chain_) rpc_ = std::make_unique<EthRpc>(peers.anvil_http_url);
  }
  ~FaultRow() {
    if (health_) health_->stop();
  }

  static bool eventually(const std::function<bool()>& probe,
                         std::chrono::milliseconds timeout = test::kWaitLimit) {
    return test::eventually(probe, timeout);
  }
  static std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  bool seed() {
    if (auto e = s.seed()) {
      ADD_FAILURE() << *e;
      return false;
    }
    from_ = rpc_->accounts().at(0);
    return true;
  }
  // Starts the seeded service and the /health watcher.
  bool start_seeded(DepositScenario::Chain chain = DepositScenario::Chain::Followed) {
    if (auto e = s.start_service(TIDEMARK_BINARY, chain)) {
      ADD_FAILURE() << *e;
      return false;
    }
    health_ = std::make_unique<HealthWatch>(s.api_port());
    return true;
  }
  bool start(DepositScenario::Chain chain = DepositScenario::Chain::Followed) {
    if (has_chain_ && !seed()) return false;
    return start_seeded(chain);
  }

  EthRpc& rpc() { return *rpc_; }

  // Sends tokens to `to` (the scenario's deposit address when empty); the transaction hash.
  std::string send(std::uint64_t amount, std::string to = "") {
    if (to.empty()) to = s.deposit_address();
    return rpc_->send(from_, s.token(), "0x0", erc20_transfer_data(to, amount));
  }
  // A fresh deposit address with an owner in Redis: in the set the cache mirrors, or only under
  // its own key, which a block asks for.
  std::string register_evm_address(bool mirrored = true) {
    std::mt19937_64 rng(std::random_device{}());
    auto address =
        fmt::format("0x{:016x}{:016x}{:08x}", rng(), rng(), static_cast<std::uint32_t>(rng()));
    const auto owner = ::quorvia::Pubkey::new_unique().to_string();
    if (mirrored) {
      RedisAdmin(redis_url()).add_owner("evm", address, owner);
    } else {
      RedisAdmin(redis_url()).run({"SET", "deposit_address_owner:evm:" + address, owner});
    }
    return address;
  }

  bool relayed(const std::string& tx, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return s.relayed_body(tx, timeout).has_value();
  }
  // The relayer requests so far that name `tx`.
  std::size_t relayed_count(const std::string& tx) const {
    std::size_t n = 0;
    for (const auto& r : s.relayer().requests())
      if (r.body.find(tx) != std::string::npos) ++n;
    return n;
  }
  // Takes events off the queue until one names `tx`; the others are kept for later calls.
  bool event_for(const std::string& tx, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    for (auto it = seen_events_.begin(); it != seen_events_.end(); ++it)
      if (it->find(tx) != std::string::npos) return true;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto event = s.next_event(std::chrono::milliseconds(500));
      if (!event) continue;
      seen_events_.push_back(*event);
      if (event->find(tx) != std::string::npos) return true;
    }
    return false;
  }
  bool in_api(const std::string& tx, const std::string& chain = DepositScenario::kChainName) {
    return eventually([&] { return s.get(fmt::format("/txns/{}/{}", chain, tx)).status == 200; },
                      std::chrono::seconds(10));
  }
  // The relayer request, the event and the query-API entry of one deposit.
  void expect_everywhere(const std::string& tx, const std::string& when,
                         const std::string& chain = DepositScenario::kChainName) {
    ASSERT_FALSE(tx.empty()) << when;
    EXPECT_TRUE(relayed(tx)) << when << ": relayer\n" << dump();
    EXPECT_TRUE(event_for(tx)) << when << ": exchange\n" << dump();
    EXPECT_TRUE(in_api(tx, chain)) << when << ": query API\n" << dump();
  }

  // The service is still running and /health answered every time.
  void finish() {
    ASSERT_TRUE(s.service());
    EXPECT_LT(s.service()->wait(std::chrono::milliseconds(0)), 0) << "the service ended\n" << dump();
    if (health_) {
      health_->stop();
      EXPECT_GT(health_->asked(), 0u);
      EXPECT_EQ(health_->failed(), 0u) << "of " << health_->asked() << " /health requests";
      std::cout << "[ note ] /health: " << health_->asked() << " asked, longest "
                << health_->longest().count() << " ms\n";
    }
    EXPECT_EQ(s.stop_service(), 0) << dump();
    // TIDEMARK_FAULT_DUMP=1 shows the service's lines of a row that passed too.
    if (::testing::Test::HasFailure() || std::getenv("TIDEMARK_FAULT_DUMP")) std::cout << dump();
  }

  std::string dump() const { return s.dump(); }
  const std::string& redis_url() const { return redis_url_; }

 private:
  bool has_chain_;
  std::string redis_url_;
  std::unique_ptr<EthRpc> rpc_;
  std::string from_;
  std::vector<std::string> seen_events_;
  std::unique_ptr<HealthWatch> health_;

 public:
  DepositScenario s;
};

}  // namespace tidemark::test
