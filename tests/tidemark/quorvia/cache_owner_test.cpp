/*
 * Checks how a QuorviaAccountCache mirrors deposit address owners from Redis, by full sync and by
 * on-demand load. For svm, evm and sui, Redis holds a set of owner-key names and a key for each
 * owner; a sync follows the set, while an on-demand load reads owner keys directly, whether or not
 * the set names them. Tests write keys through RedisAdmin, run a cache coroutine, then read the
 * owner maps. EVM owners can be found by EIP-55 text and by address bytes, and both views must
 * agree. Tests that stop Redis start a process of their own.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "infra/async/spawn.hpp"
#include "infra/log.hpp"
#include "support/redis_admin.hpp"
#include "support/redis_process.hpp"
#include "support/run.hpp"
#include "tidemark/config/verifier_config.hpp"
#include "tidemark/quorvia/cache.hpp"
#include "tidemark/quorvia/evm_address.hpp"

namespace tidemark::quorvia {
namespace {

namespace asio = boost::asio;
using test::run;

// One byte repeated 32 times, so different arguments give different keys and expected values stay
// short.
Pubkey key(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return Pubkey(bytes);
}

// Holds lines as level, target and message, so a test can pin the target as well. The mutex lets
// matching run while another thread logs.
struct LogCapture {
  std::vector<std::string> lines;
  std::mutex m;
  LogCapture() {
    log::set_filter("debug");
    log::set_observer([this](log::Level l, std::string_view t, std::string_view msg) {
      std::lock_guard lock(m);
      lines.push_back(std::string(log::level_name(l)) + " " + std::string(t) + " " + std::string(msg));
    });
  }
  ~LogCapture() {
    log::set_observer(nullptr);
    log::set_filter("info");
  }
  std::vector<std::string> matching(std::string_view needle) {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
};

class CacheOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override { use(test::fresh_redis_db_url()); }
  // The ledger address needs no listener, because the owner sync works from Redis. A failed
  // assertion here is fatal within SetUp, so the test body does not run and never dereferences an
  // empty cache_.
  void use(const std::string& url) {
    admin_ = std::make_unique<test::RedisAdmin>(url);
    config::VerifierConfig cfg;
    cfg.redis_url = url;
    auto c = QuorviaAccountCache::create(io_.get_executor(), "http://127.0.0.1:1", cfg);
    ASSERT_TRUE(c.has_value()) << c.error().describe();
    cache_.emplace(std::move(*c));
  }
  // A sync finds an owner through the set of key names. With member false just the owner key is
  // written, a state that an on-demand load can read and a sync must ignore.
  void owner(std::string_view kind, const std::string& address, const std::string& value,
             bool member = true) {
    if (member) {
      admin_->add_owner(std::string(kind), address, value);
    } else {
      admin_->run({"SET", "deposit_address_owner:" + std::string(kind) + ":" + address, value});
    }
  }
  Result<void> update() { return run(io_, cache_->update_deposit_addresses()); }

  asio::io_context io_;
  std::unique_ptr<test::RedisAdmin> admin_;
  std::optional<QuorviaAccountCache> cache_;
};

TEST_F(CacheOwnerTest, MembersBecomeOwnersAndBadEntriesAreSkipped) {
  LogCapture logs;
  const Pubkey sol = key(7), alice = key(1), bob = key(2);
  owner("svm", sol.to_string(), alice.to_string());
  owner("svm", "not-base58-0OIl", alice.to_string());   // address does not parse: silent
  // A member whose prefix names another chain kind is passed over, so an evm key does not enter
  // the svm map.
  admin_->run({"SADD", "deposit_address_owner_keys:svm", "deposit_address_owner:evm:0xabc"});
  owner("svm", key(8).to_string(), "garbage!");           // bad owner: WARN
  // The set and its keys can part ways: here the set names a key with no value, and the entry is
  // left out without failing the sync.
  admin_->run({"SADD", "deposit_address_owner_keys:svm",
               "deposit_address_owner:svm:" + key(9).to_string()});  // no owner key: silent

  const std::string lower = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
  // Forty hex digits with no prefix are accepted, while a "0X" prefix, 39 digits or a letter g are
  // not, so five evm members leave 2 entries.
  const std::string upper = "FB6916095CA1DF60BB79CE92CE3EA74C37C5D359";
  owner("evm", lower, alice.to_string());
  owner("evm", upper, bob.to_string());
  owner("evm", "0X" + std::string(40, 'a'), bob.to_string());
  owner("evm", "0x" + std::string(39, 'a'), bob.to_string());
  owner("evm", "0x" + std::string(39, 'a') + "g", bob.to_string());

  // The full-length zero address is dropped, yet the short "0x0" is kept as it stands, so three
  // sui members leave 2 entries.
  owner("sui", "0x" + std::string(64, '0'), alice.to_string());
  owner("sui", "0x0", bob.to_string());
  owner("sui", "0x" + std::string(64, 'b'), bob.to_string());

  auto r = update();
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(cache_->svm_deposit_owners->size(), 1u);
  EXPECT_EQ(cache_->svm_deposit_owners->get(sol), alice);
  EXPECT_EQ(cache_->evm_deposit_owners->size(), 2u);
  EXPECT_EQ(cache_->evm_deposit_owners->get("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"), alice);
  EXPECT_EQ(cache_->evm_deposit_owners->get("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359"), bob);
  EXPECT_EQ(cache_->sui_deposit_owners->size(), 2u);
  EXPECT_FALSE(cache_->sui_deposit_owners->contains("0x" + std::string(64, '0')));
  EXPECT_EQ(cache_->sui_deposit_owners->get("0x0"), bob);

  auto warns = logs.matching("Skipping malformed owner pubkey");
  // Five svm members give one warning: a bad address, a foreign prefix and a missing owner pass
  // quietly, and just the unreadable owner value is reported.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "WARN tidemark::quorvia::cache Skipping malformed owner pubkey in Redis key "
                      "'deposit_address_owner:svm:" + key(8).to_string() +
                      "': Invalid Base58 string");
  EXPECT_EQ(logs.matching("Updated evm deposit account cache with 2 accounts from Redis").size(), 1u);
}

TEST_F(CacheOwnerTest, SyncReplacesInPlaceRemovesStaleAndEmptiesOnEmptySet) {
  const Pubkey alice = key(1), bob = key(2);
  const std::string sui = "0x" + std::string(64, 'c');
  owner("sui", sui, alice.to_string());
  owner("sui", "0xgone", alice.to_string());
  ASSERT_TRUE(update().has_value());
  EXPECT_EQ(cache_->sui_deposit_owners->size(), 2u);
  // This entry is in the map but not in the Redis set, so the next sync must take it out.
  cache_->sui_deposit_owners->insert_or_assign("0xloaded-on-demand", bob);

  owner("sui", sui, bob.to_string());
  // Leaving the set is enough to lose the entry; SREM does not delete the owner key itself.
  admin_->run({"SREM", "deposit_address_owner_keys:sui", "deposit_address_owner:sui:0xgone"});
  ASSERT_TRUE(update().has_value());
  EXPECT_EQ(cache_->sui_deposit_owners->size(), 1u);
  EXPECT_EQ(cache_->sui_deposit_owners->get(sui), bob);

  // Redis reads a missing set as an empty one, so deleting it must empty the map and not count as
  // a failed load.
  admin_->run({"DEL", "deposit_address_owner_keys:sui"});
  ASSERT_TRUE(update().has_value());
  EXPECT_EQ(cache_->sui_deposit_owners->size(), 0u);
}

// Guards the in-place sync. One that cleared the map and filled it again would let the reader
// thread miss addresses that never left the set.
TEST_F(CacheOwnerTest, AnAddressThatStaysIsNeverMissingDuringSyncs) {
  std::vector<std::string> addresses;
  // The four-digit counter makes 2000 distinct addresses, each with 64 digits after "0x".
  for (int i = 0; i < 2000; ++i) {
    std::string a = "0x" + std::string(60, 'd') + fmt::format("{:04}", i);
    addresses.push_back(a);
    owner("sui", a, key(1).to_string());
  }
  ASSERT_TRUE(update().has_value());
  std::atomic<bool> done{false};
  std::atomic<long> misses{0};
  std::thread reader([&] {
    while (!done) {
      for (const auto& a : addresses)
        if (!cache_->sui_deposit_owners->contains(a)) ++misses;
    }
  });
  // Each round rewrites the owner of every seventh address, 286 of the 2000, with key 2 on even
  // rounds and key 3 on odd ones. Round 5 is the last, so index 0 ends with key 3.
  for (int round = 0; round < 6; ++round) {
    // Alternate every owner, and add and drop an unrelated address.
    for (std::size_t i = 0; i < addresses.size(); i += 7)
      owner("sui", addresses[i], key(static_cast<std::uint8_t>(2 + round % 2)).to_string());
    ASSERT_TRUE(update().has_value());
  }
  // Stopping and joining the reader first makes the miss count final before it is checked.
  done = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(cache_->sui_deposit_owners->get(addresses[0]), key(3));
}

// The readers look owners up by address bytes; that index must follow every change of the text
// map: refresh inserts, replacements and removals, and on-demand loads.
TEST_F(CacheOwnerTest, EvmByteLookupsFollowRefreshesAndOnDemandLoads) {
  const std::string a = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  const std::string b = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359";
  const std::string c = "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB";
  // The dereference needs text that parses, so give these helpers well-formed addresses. Redis
  // keys below are written in lower case, while the map is asked in EIP-55 form.
  const auto bytes = [](const std::string& text) { return *parse_evm_address(text); };
  const auto lower = [&](const std::string& text) { return to_lower_address(bytes(text)); };
  auto& map = *cache_->evm_deposit_owners;
  // Asks by text and by bytes, so that a change reaching one index and not the other shows up.
  const auto agree = [&](const std::string& text, std::optional<Pubkey> owner) {
    EXPECT_EQ(map.get(text), owner) << text;
    EXPECT_EQ(map.get(bytes(text)), owner) << text;
  };

  owner("evm", lower(a), key(1).to_string());
  owner("evm", lower(b), key(2).to_string());
  ASSERT_TRUE(update().has_value());
  agree(a, key(1));
  agree(b, key(2));

  // A's owner changes, B leaves the set, C's owner key exists outside the set.
  owner("evm", lower(a), key(3).to_string());
  admin_->run({"SREM", "deposit_address_owner_keys:evm", "deposit_address_owner:evm:" + lower(b)});
  owner("evm", lower(c), key(4).to_string(), /*member=*/false);
  ASSERT_TRUE(update().has_value());
  agree(a, key(3));
  agree(b, std::nullopt);
  agree(c, std::nullopt);

  auto loaded = run(io_, cache_->ensure_evm_address_bytes_cached({bytes(b), bytes(c)}));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().describe();
  agree(b, key(2));  // its owner key still exists outside the set
  agree(c, key(4));
  // Entries loaded on demand last until the next sync: B and C are outside the set, so A alone
  // remains.
  ASSERT_TRUE(update().has_value());
  agree(b, std::nullopt);
  agree(c, std::nullopt);
  EXPECT_EQ(map.size(), 1u);
}

TEST(EvmOwnerMap, OnlyEip55TextKeysAreFoundByBytes) {
  const std::string eip55 = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  const std::string lower = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
  const auto address = *parse_evm_address(eip55);
  EvmOwnerMap map;
  // Text that is not in EIP-55 form is stored as it stands and gets no entry by bytes.
  map.insert_or_assign(lower, key(1));
  EXPECT_EQ(map.get(lower), key(1));
  EXPECT_FALSE(map.contains(address));

  map.insert_or_assign(eip55, key(2));
  // Both spellings name one address. Erasing the lower-case one must leave the byte entry that
  // belongs to the EIP-55 one.
  map.erase(lower);
  EXPECT_EQ(map.get(address), key(2));
  // Writing by bytes replaces the owner under the EIP-55 text and adds no second entry, so the
  // size stays 1.
  map.insert_or_assign(address, key(3));
  EXPECT_EQ(map.get(eip55), key(3));
  EXPECT_EQ(map.size(), 1u);
  map.erase(eip55);
  EXPECT_FALSE(map.contains(address));
  EXPECT_EQ(map.size(), 0u);
}

// The sync by bytes keeps unchanged entries, replaces changed owners, adds new ones and drops
// stale ones, and texts in another form than EIP-55 go even when their address stays.
TEST(EvmOwnerMap, SyncByBytes) {
  const std::string kept = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  const std::string changed = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359";
  const std::string added = "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB";
  const std::string stale = "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb";
  EvmOwnerMap map;
  map.insert_or_assign(kept, key(1));
  map.insert_or_assign(changed, key(1));
  map.insert_or_assign(stale, key(1));
  // The wanted state, as address bytes with owners. Against the map above it leaves one entry
  // alone, changes one, adds one and, by omission, drops one.
  QuorviaAccountCache::FreshEvmOwners fresh = {
      {*parse_evm_address(kept), key(1)},
      {*parse_evm_address(changed), key(2)},
      {*parse_evm_address(added), key(3)}};
  // The first round makes the real changes. The second starts from the synced map plus a
  // lower-case copy of an address that is in fresh, so four entries must go back to three.
  for (bool odd_text : {false, true}) {
    std::string lower = kept;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (odd_text) map.insert_or_assign(lower, key(1));
    QuorviaAccountCache::sync_evm_map(map, fresh);
    EXPECT_EQ(map.size(), 3u) << odd_text;
    EXPECT_EQ(map.get(kept), key(1));
    EXPECT_EQ(map.get(changed), key(2));
    EXPECT_EQ(map.get(added), key(3));
    EXPECT_EQ(map.get(*parse_evm_address(added)), key(3));
    EXPECT_FALSE(map.contains(stale));
    EXPECT_FALSE(map.contains(*parse_evm_address(stale)));
    EXPECT_FALSE(map.contains(lower));
  }
}

TEST(CacheRedisOutage, FailedLoadsChangeNothingAndTheCacheRecovers) {
  LogCapture logs;
  test::RedisProcess redis;
  asio::io_context io;
  config::VerifierConfig cfg;
  cfg.redis_url = redis.url();
  auto cache = QuorviaAccountCache::create(io.get_executor(), "http://127.0.0.1:1", cfg);
  ASSERT_TRUE(cache.has_value());
  test::RedisAdmin admin(redis.url());
  const std::string address = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
  admin.add_owner("evm", address, key(1).to_string());
  ASSERT_TRUE(run(io, cache->update_deposit_addresses()).has_value());
  ASSERT_EQ(cache->evm_deposit_owners->size(), 1u);

  // Both refreshes fail with the same error: the SVM load ends the refresh, and the owner loaded
  // before the outage stays in the map.
  redis.stop();
  for (int i = 0; i < 2; ++i) {
    auto r = run(io, cache->refresh_once());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().describe().starts_with(
        "Failed to load SVM deposit addresses from Redis: Failed to get Redis connection: "))
        << r.error().describe();
  }
  EXPECT_EQ(cache->evm_deposit_owners->size(), 1u);

  {
    // The loop's line carries the whole chain of causes, down to the connection's own error.
    // The loop never ends, so it runs on a context of its own for a while.
    asio::io_context loop_io;
    // The executor is fixed at create, so the loop needs a cache of its own. With a 20 ms
    // interval, 200 ms leaves room for several failed rounds; the test asks for at least one,
    // since timing decides the number.
    auto looping = QuorviaAccountCache::create(loop_io.get_executor(), "http://127.0.0.1:1", cfg);
    ASSERT_TRUE(looping.has_value());
    spawn(loop_io.get_executor(),
          QuorviaAccountCache::start(*looping, std::chrono::milliseconds(20)));
    loop_io.run_for(std::chrono::milliseconds(200));
    auto warns = logs.matching("Failed to refresh Quorvia account cache: ");
    ASSERT_FALSE(warns.empty());
    for (const auto& w : warns) {
      EXPECT_TRUE(
          w.starts_with("WARN tidemark::quorvia::cache Failed to refresh Quorvia account "
                        "cache: Failed to load SVM deposit addresses from Redis: Failed to "
                        "get Redis connection: failed to connect to 127.0.0.1:"))
          << w;
    }
  }

  redis.start();
  // The admin is new because the old one was made for the stopped process. The cache is still the
  // one from before the outage and has to reconnect by itself.
  test::RedisAdmin again(redis.url());
  again.add_owner("evm", address, key(2).to_string());
  ASSERT_TRUE(run(io, cache->update_deposit_addresses()).has_value());
  EXPECT_EQ(cache->evm_deposit_owners->get("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"), key(2));
}

TEST(CacheOnDemand, LoadsOnlyMissesInOneMget) {
  // A private Redis process keeps the MGET count free of other tests' commands. The owner keys
  // written below are in no set, which an on-demand load does not mind.
  test::RedisProcess redis;
  asio::io_context io;
  config::VerifierConfig cfg;
  cfg.redis_url = redis.url();
  auto cache = QuorviaAccountCache::create(io.get_executor(), "http://127.0.0.1:1", cfg);
  ASSERT_TRUE(cache.has_value());
  test::RedisAdmin admin(redis.url());
  const std::string eip55 = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  const std::string known = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359";
  admin.run({"SET", "deposit_address_owner:evm:0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed",
             key(1).to_string()});
  admin.run({"SET", "deposit_address_owner:sui:0xs2", key(4).to_string()});
  admin.run({"SET", "deposit_address_owner:sui:0xs3", "not a key"});
  admin.run({"SET", "deposit_address_owner:svm:" + key(5).to_string(), key(6).to_string()});
  // This owner is in the map and not in Redis, so finding it has to be a hit in the map.
  cache->evm_deposit_owners->insert_or_assign(known, key(9));

  auto ok = [&](auto aw) {
    auto r = run(io, std::move(aw));
    EXPECT_TRUE(r.has_value()) << r.error().describe();
  };
  // An empty list, or one with nothing missing, must not reach Redis.
  ok(cache->ensure_evm_addresses_cached({}));
  ok(cache->ensure_evm_addresses_cached({known}));
  EXPECT_EQ(redis.calls("mget"), 0);
  // One miss, one hit and two texts that are not addresses: the bad texts are left out, the call
  // still succeeds, and a single MGET is sent.
  ok(cache->ensure_evm_addresses_cached({eip55, known, "0x1234", "not hex"}));
  EXPECT_EQ(redis.calls("mget"), 1);
  EXPECT_EQ(cache->evm_deposit_owners->get(eip55), key(1));  // read by lower-case key

  // A missing key and an unreadable owner both stay uncached without an error, so just "0xs2" is
  // added.
  ok(cache->ensure_sui_addresses_cached({"0xs1", "0xs2", "0xs3"}));
  EXPECT_EQ(redis.calls("mget"), 2);
  EXPECT_EQ(cache->sui_deposit_owners->size(), 1u);
  EXPECT_EQ(cache->sui_deposit_owners->get("0xs2"), key(4));

  ok(cache->ensure_svm_addresses_cached({key(5), key(7)}));
  EXPECT_EQ(cache->svm_deposit_owners->get(key(5)), key(6));
  EXPECT_FALSE(cache->svm_deposit_owners->contains(key(7)));

  redis.stop();
  // The address has to be a new one: a cached address would be answered without a connection, and
  // the outage would not show.
  auto down = run(io, cache->ensure_sui_addresses_cached({"0xs9"}));
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().describe().starts_with("Failed to get Redis connection: "));
}

}  // namespace
}  // namespace tidemark::quorvia
