#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "infra/containers/sharded_map.hpp"
#include "infra/error.hpp"
#include "infra/eth/evm_address.hpp"
#include "infra/redis/redis.hpp"
#include "ledger/minter_records.hpp"
#include "ledger/pubkey.hpp"
#include "tidemark/quorvia/evm_owner_map.hpp"
#include "tidemark/quorvia/pass_owners.hpp"
#include "tidemark/quorvia/sui_owner_map.hpp"

namespace tidemark::config {
struct VerifierConfig;
}

namespace tidemark::quorvia {

using ::quorvia::Pubkey;
using ::quorvia::UnifiedMintMap;
using ::quorvia::WhitelistedDepositMint;

using PubkeyOwnerMap =
    ShardedMap<Pubkey, Pubkey, std::hash<Pubkey>, std::equal_to<>, 64, boost::unordered_flat_map>;
using WhitelistedMintMap = ShardedMap<std::string, WhitelistedDepositMint, TextHash>;
using UnifiedMintRecordMap = ShardedMap<std::string, UnifiedMintMap, TextHash>;

inline constexpr std::chrono::milliseconds kRefreshInterval{500};
inline constexpr std::size_t kZelkorChunkSize = 20000;
// A Zelkor service that never answers must not hold the refresh (and the start-up's warm-up).
inline constexpr std::chrono::milliseconds kZelkorConnectTimeout{10000};
inline constexpr std::chrono::seconds kZelkorStallTimeout{30};

// Those told after each refresh of the owner maps from Redis that succeeded: the readers' work
// that waits for Redis to answer goes on at once.
class OwnerRefreshWatchers {
 public:
  using Watch = std::function<void()>;
  // Calls `watch` (on the refresh's thread) after every successful owner refresh for as long as
  // the returned handle lives.
  [[nodiscard]] std::shared_ptr<const Watch> watch(Watch watch);
  void notify() const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::weak_ptr<const Watch>> watches_;
};

// The in-memory view of the deposit-address owners (from Redis) and the minter program's records
// (from the ledger). A cheap handle: copies share every map and the Redis pool.
class QuorviaAccountCache {
 public:
  std::shared_ptr<PubkeyOwnerMap> svm_deposit_owners;
  std::shared_ptr<EvmOwnerMap> evm_deposit_owners;
  std::shared_ptr<SuiOwnerMap> sui_deposit_owners;
  std::shared_ptr<WhitelistedMintMap> whitelisted_deposit_mints;
  std::shared_ptr<UnifiedMintRecordMap> unified_mint_maps;
  std::string rpc_url;
  std::string zelkor_api_base_url;
  std::string zelkor_authorization_token;
  std::string quorvia_network_name;
  redis::Pool redis_pool;
  std::shared_ptr<OwnerRefreshWatchers> owner_refreshes = std::make_shared<OwnerRefreshWatchers>();
  // Each Zelkor post: the longest wait for its connection, and for any byte of its exchange.
  std::chrono::milliseconds zelkor_connect_timeout = kZelkorConnectTimeout;
  std::chrono::seconds zelkor_stall_timeout = kZelkorStallTimeout;

  // Opens no connection; fails only when the Redis URL cannot be used.
  static Result<QuorviaAccountCache> create(boost::asio::any_io_executor executor,
                                            std::string rpc_url,
                                            const config::VerifierConfig& config,
                                            redis::Timeouts redis_timeouts = {});

  // One full refresh: the three Redis owner sets, the Zelkor posts, then both minter queries.
  boost::asio::awaitable<Result<void>> refresh_once() const;
  // Refreshes on a fixed-rate schedule without end.
  static boost::asio::awaitable<void> start(QuorviaAccountCache cache,
                                            std::chrono::steady_clock::duration period =
                                                kRefreshInterval);

  boost::asio::awaitable<Result<void>> update_deposit_addresses() const;
  boost::asio::awaitable<Result<std::vector<std::pair<std::string, Pubkey>>>>
  load_reverse_owner_map(std::string_view kind) const;
  // The same for "svm" and "evm", read straight into key and address bytes.
  boost::asio::awaitable<Result<std::vector<std::pair<Pubkey, Pubkey>>>> load_svm_owner_map()
      const;
  boost::asio::awaitable<Result<std::vector<std::pair<EvmAddress, Pubkey>>>> load_evm_owner_map()
      const;
  static void sync_pubkey_map(PubkeyOwnerMap& shared,
                              const std::unordered_map<Pubkey, Pubkey>& fresh);
  static void sync_string_map(SuiOwnerMap& shared,
                              const std::unordered_map<std::string, Pubkey>& fresh);
  // The same with the fresh entries by address bytes: unchanged entries need no EIP-55 text.
  using FreshEvmOwners = boost::unordered_flat_map<EvmAddress, Pubkey, EvmAddressHash>;
  static void sync_evm_map(EvmOwnerMap& shared,
                           const FreshEvmOwners& fresh);

  boost::asio::awaitable<Result<std::vector<std::optional<Pubkey>>>> get_owner_pubkeys_by_keys(
      const std::vector<std::string>& keys) const;
  boost::asio::awaitable<Result<void>> ensure_evm_addresses_cached(
      std::unordered_set<std::string> candidates) const;
  // The same for candidates already read into bytes; each should occur once.
  boost::asio::awaitable<Result<void>> ensure_evm_address_bytes_cached(
      const std::vector<EvmAddress>& candidates) const;
  // Candidates may repeat; each key is asked of Redis once.
  boost::asio::awaitable<Result<void>> ensure_svm_addresses_cached(
      const std::vector<Pubkey>& candidates) const;
  boost::asio::awaitable<Result<void>> ensure_sui_addresses_cached(
      const std::unordered_set<std::string>& candidates) const;

  // A pass's owners of its candidates: each looked up once in the map and, with `ask_redis`,
  // those the map lacks asked of Redis in one MGET (the owners found go into the map too). The
  // owners found hold for the pass whatever the map does afterwards. EVM candidates should occur
  // once; the others may repeat, and each key is then asked once.
  boost::asio::awaitable<PassLookup<EvmPassOwners>> look_up_evm_owners(
      const std::vector<EvmAddress>& candidates, bool ask_redis = true) const;
  boost::asio::awaitable<PassLookup<SvmPassOwners>> look_up_svm_owners(
      const std::vector<Pubkey>& candidates, bool ask_redis = true) const;
  boost::asio::awaitable<PassLookup<SuiPassOwners>> look_up_sui_owners(
      const std::vector<sui::SuiAddress>& candidates, bool ask_redis = true) const;

  static Result<EvmAddress> parse_evm_address(std::string_view text);

  boost::asio::awaitable<Result<void>> update_whitelisted_deposit_mints() const;
  boost::asio::awaitable<Result<void>> update_unified_mints_map() const;

  boost::asio::awaitable<void> post_dpeosit_addresses_to_zelkor(
      std::string chain, std::vector<std::string> addresses) const;

 private:
  boost::asio::awaitable<Result<std::vector<std::pair<Pubkey, std::vector<std::uint8_t>>>>>
  query_minter_accounts(std::uint8_t account_type) const;
};

}  // namespace tidemark::quorvia
