/*
 * Keeps in-memory maps from deposit addresses to owners, and from mints to their records, in step
 * with Redis and the minter program's accounts. A periodic refresh loads the full owner sets,
 * brings the shared maps in line with them, wakes the registered watches and posts the EVM
 * addresses to an HTTP API, then reads two kinds of mint accounts over RPC. Between refreshes the
 * look-up methods answer from the maps and can ask Redis for addresses the maps lack, storing what
 * they find. The maps are held by shared pointers, so copies of the cache see the same content.
 */
#include "tidemark/quorvia/cache.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <ranges>
#include <utility>

#include "infra/async/spawn.hpp"
#include "infra/async/ticker.hpp"
#include "infra/codec/utf8.hpp"
#include "infra/log.hpp"
#include "infra/net/http_client.hpp"
#include "infra/net/http_status.hpp"
#include "infra/net/url.hpp"
#include "ledger/minter_program.hpp"
#include "ledger/rpc/rpc_client.hpp"
#include "tidemark/config/verifier_config.hpp"
#include "tidemark/quorvia/evm_address.hpp"

namespace tidemark::quorvia {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tidemark::quorvia::cache";
constexpr std::string_view kSetPrefix = "deposit_address_owner_keys:";
constexpr std::string_view kKeyPrefix = "deposit_address_owner:";

// Kind "svm" and address "abc" give "deposit_address_owner:svm:abc". With an empty address the
// result ends in the colon and serves load_owners as the prefix to strip.
std::string owner_key(std::string_view kind, std::string_view address) {
  std::string k;
  k.reserve(kKeyPrefix.size() + kind.size() + 1 + address.size());
  k.append(kKeyPrefix).append(kind).append(":").append(address);
  return k;
}

// Header values may hold visible ASCII, space, tab and bytes of 128 or more.
bool valid_header_value(std::string_view v) {
  // The bytes must be read as unsigned: where char is signed, a byte of 128 or more would be
  // negative and fail the test against 0x20.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Writes the fresh entries that are new or changed. Every map operation locks one shard only, so
// the work is spread over the data-parallel pool.
template <class Shared, class Fresh>
void upsert_changed(Shared& shared, const Fresh& fresh) {
  // A hash map has no index to split a range by, so the work goes over pointers to its entries.
  // They stay valid because fresh is not changed meanwhile.
  std::vector<const typename Fresh::value_type*> entries;
  entries.reserve(fresh.size());
  for (const auto& e : fresh) entries.push_back(&e);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size(), 2048), [&](const auto& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const auto& [key, owner] = *entries[i];
      // Comparing first means that an unchanged entry costs a read and no write, which is the
      // usual case between two refreshes.
      auto current = shared.get(key);
      if (!current || *current != owner) shared.insert_or_assign(key, owner);
    }
  });
}

// Makes shared hold what fresh holds. The fresh map is taken as the whole truth: a key that a
// look-up inserted in the meantime and that fresh lacks is removed, and has to be found again.
template <class Shared, class Fresh>
void sync_map(Shared& shared, const Fresh& fresh) {
  // Upserts first, so an address that stays is never missing while the sync runs.
  upsert_changed(shared, fresh);
  // Stale keys are collected shard by shard, then removed, so no shard changes while it is read.
  std::vector<std::vector<typename Fresh::key_type>> stale(Shared::shard_count());
  // Each shard number is handled by one task, so stale[s] has a single writer and needs no lock.
  tbb::parallel_for(std::size_t{0}, Shared::shard_count(), [&](std::size_t s) {
    shared.for_each_in_shard(s, [&](const auto& key, const Pubkey&) {
      if (!fresh.contains(key)) stale[s].push_back(key);
    });
    for (const auto& key : stale[s]) shared.erase(key);
  });
}

}  // namespace

// Fails only when the Redis pool cannot be made. The maps start empty, so until the first refresh
// owners are found only by look-ups that ask Redis.
Result<QuorviaAccountCache> QuorviaAccountCache::create(asio::any_io_executor executor,
                                                         std::string rpc_url,
                                                         const config::VerifierConfig& config,
                                                         redis::Timeouts redis_timeouts) {
  log::info(kTarget, "Initializing QuorviaAccountCache with URL: {}", redact_url(rpc_url));
  auto pool = redis::Pool::create(executor, config.redis_url, redis::Pool::default_size(),
                                  redis_timeouts);
  if (!pool) return fail("Failed to create Redis pool", std::move(pool.error()));
  return QuorviaAccountCache{
      .svm_deposit_owners = std::make_shared<PubkeyOwnerMap>(),
      .evm_deposit_owners = std::make_shared<EvmOwnerMap>(),
      .sui_deposit_owners = std::make_shared<SuiOwnerMap>(),
      .whitelisted_deposit_mints = std::make_shared<WhitelistedMintMap>(),
      .unified_mint_maps = std::make_shared<UnifiedMintRecordMap>(),
      .rpc_url = std::move(rpc_url),
      .zelkor_api_base_url = config.zelkor_api_base_url,
      .zelkor_authorization_token = config.zelkor_authorization_token,
      .quorvia_network_name = config.quorvia_network_name,
      .redis_pool = std::move(*pool),
  };
}

// The returned pointer is the registration: the list keeps only a weak reference, so a caller that
// drops the pointer is no longer called, and one that ignores it was never registered in effect.
// Entries that have expired are cleared out at the next call here.
std::shared_ptr<const OwnerRefreshWatchers::Watch> OwnerRefreshWatchers::watch(Watch watch) {
  auto held = std::make_shared<const Watch>(std::move(watch));
  std::lock_guard lock(mutex_);
  std::erase_if(watches_, [](const auto& w) { return w.expired(); });
  watches_.push_back(held);
  return held;
}

// Collects the live watches under the lock and calls them after releasing it, so a watch may
// itself register another without deadlock. As live holds a reference, a watch can still be called
// once just after its owner dropped it.
void OwnerRefreshWatchers::notify() const {
  std::vector<std::shared_ptr<const Watch>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : watches_)
      if (auto held = w.lock()) live.push_back(std::move(held));
  }
  for (const auto& watch : live) (*watch)();
}

// Stops at the first failure. If the owners load but the whitelisted mints fail, the new owners
// stay in place, and both mint maps keep their old records until a later round.
asio::awaitable<Result<void>> QuorviaAccountCache::refresh_once() const {
  if (auto r = co_await update_deposit_addresses(); !r) co_return r;
  if (auto r = co_await update_whitelisted_deposit_mints(); !r) co_return r;
  co_return co_await update_unified_mints_map();
}

// Takes the cache by value so that the coroutine's own frame keeps the maps and the pool alive for
// as long as it runs.
asio::awaitable<void> QuorviaAccountCache::start(QuorviaAccountCache cache,
                                                 std::chrono::steady_clock::duration period) {
  // A failed round is logged and ends there; the next period tries again, and the maps keep
  // serving what they hold. The lambda is a named variable because the coroutines it makes refer
  // to its capture.
  auto refresh = [&cache]() -> asio::awaitable<void> {
    if (auto r = co_await cache.refresh_once(); !r) {
      log::warn(kTarget, "Failed to refresh Quorvia account cache: {}", r.error().describe());
    }
  };
  co_await run_fixed_rate(period, refresh);
}

namespace {

// SMEMBERS of the kind's set, MGET of the members, and each owner with the key `address_of`
// makes of the member's text after the prefix (none: skipped), in list order.
template <class Key, class AddressOf>
asio::awaitable<Result<std::vector<std::pair<Key, Pubkey>>>> load_owners(
    const redis::Pool& pool, std::string_view kind, AddressOf address_of) {
  using Pairs = std::vector<std::pair<Key, Pubkey>>;
  const std::string set_key = std::string(kSetPrefix) + std::string(kind);
  // The one connection serves both commands and goes back when this coroutine ends, so it is also
  // held while the entries are parsed.
  auto lease = co_await pool.get();
  if (!lease) co_return fail("Failed to get Redis connection", std::move(lease.error()));
  auto members = co_await lease->smembers(set_key);
  if (!members) {
    co_return fail(fmt::format("Failed to read Redis set '{}'", set_key), std::move(members.error()));
  }
  // Redis refuses an MGET without keys, and an empty set is a valid answer: it leads the sync to
  // empty the map.
  if (members->empty()) co_return Pairs{};
  // The set's members are themselves complete Redis keys, so they are passed on unchanged. The
  // reply holds one value per key in the same order, and nothing for a key that does not exist.
  auto values = co_await lease->mget(*members);
  if (!values) {
    co_return fail(fmt::format("Failed to read Redis keys for '{}'", set_key),
                   std::move(values.error()));
  }

  const std::string prefix = owner_key(kind, "");
  const std::size_t n = members->size();
  // The base58 owners and the member texts are read on the data-parallel pool.
  std::vector<std::optional<std::pair<Key, Pubkey>>> entries(n);
  // Each index is written by one task only, and the slots keep the set's order whatever order the
  // tasks finish in. Callers rely on that order when two members name the same address.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      const std::string& member = (*members)[i];
      const auto& value = (*values)[i];
      // Skips a member of another form, and one whose key is gone although the set still lists it.
      if (!member.starts_with(prefix) || !value) continue;
      auto owner = Pubkey::from_str(*value);
      if (!owner) {
        log::warn(kTarget, "Skipping malformed owner pubkey in Redis key '{}': {}", member,
                  ::quorvia::to_string(owner.error()));
        // One bad owner costs its own entry, not the refresh of all the others.
        continue;
      }
      // The prefix is cut off before parsing: for kind "svm", "deposit_address_owner:svm:abc"
      // hands "abc" to address_of.
      if (auto key = address_of(std::string_view(member).substr(prefix.size())))
        entries[i].emplace(std::move(*key), *owner);
    }
  });
  Pairs out;
  out.reserve(n);
  for (auto& e : entries)
    if (e) out.push_back(std::move(*e));
  co_return out;
}

}  // namespace

// Keeps the text after the prefix exactly as Redis spells it, with no check that it is an address.
asio::awaitable<Result<std::vector<std::pair<std::string, Pubkey>>>>
QuorviaAccountCache::load_reverse_owner_map(std::string_view kind) const {
  return load_owners<std::string>(redis_pool, kind, [](std::string_view text) {
    return std::optional<std::string>(text);
  });
}

asio::awaitable<Result<std::vector<std::pair<Pubkey, Pubkey>>>>
QuorviaAccountCache::load_svm_owner_map() const {
  // Members whose text is no base58 key are skipped.
  return load_owners<Pubkey>(redis_pool, "svm", [](std::string_view text) {
    auto key = Pubkey::from_str(text);
    return key ? std::optional<Pubkey>(*key) : std::nullopt;
  });
}

asio::awaitable<Result<std::vector<std::pair<EvmAddress, Pubkey>>>>
QuorviaAccountCache::load_evm_owner_map() const {
  // Members whose text is no EVM address are skipped.
  return load_owners<EvmAddress>(redis_pool, "evm", [](std::string_view text) {
    auto bytes = quorvia::parse_evm_address(text);
    return bytes ? std::optional<EvmAddress>(*bytes) : std::nullopt;
  });
}

void QuorviaAccountCache::sync_pubkey_map(PubkeyOwnerMap& shared,
                                          const std::unordered_map<Pubkey, Pubkey>& fresh) {
  sync_map(shared, fresh);
}

void QuorviaAccountCache::sync_string_map(SuiOwnerMap& shared,
                                          const std::unordered_map<std::string, Pubkey>& fresh) {
  sync_map(shared, fresh);
}

void QuorviaAccountCache::sync_evm_map(EvmOwnerMap& shared, const FreshEvmOwners& fresh) {
  // Upserts first, as in sync_map; an address already held with its owner costs one lookup by
  // bytes, and only new or changed ones form their EIP-55 text.
  upsert_changed(shared, fresh);
  // A text key stays when its address is fresh and the text is that address's EIP-55 form; the
  // form needs checking only when the map holds texts in other forms.
  const bool canonical = shared.texts_all_canonical();
  std::vector<std::vector<std::string>> stale(EvmOwnerMap::shard_count());
  tbb::parallel_for(std::size_t{0}, EvmOwnerMap::shard_count(), [&](std::size_t s) {
    shared.for_each_in_shard(s, [&](const std::string& key, const Pubkey&) {
      // Text that does not parse as an address cannot be in fresh, so it counts as stale.
      auto address = quorvia::parse_evm_address(key);
      // The cheap tests come first, and the checksum text is formed only for maps that hold other
      // spellings. There a lower-case spelling of a fresh address is dropped, since its text
      // differs from the EIP-55 form.
      if (!address || !fresh.contains(*address) ||
          (!canonical && to_checksum_address(*address) != key))
        stale[s].push_back(key);
    });
    for (const auto& key : stale[s]) shared.erase(key);
  });
}

// Loads all three kinds before it touches any map, so a failed read of one kind leaves all three
// maps as they were.
asio::awaitable<Result<void>> QuorviaAccountCache::update_deposit_addresses() const {
  auto svm = co_await load_svm_owner_map();
  if (!svm) co_return fail("Failed to load SVM deposit addresses from Redis", std::move(svm.error()));
  auto evm = co_await load_evm_owner_map();
  if (!evm) co_return fail("Failed to load EVM deposit addresses from Redis", std::move(evm.error()));
  auto sui = co_await load_reverse_owner_map("sui");
  if (!sui) co_return fail("Failed to load Sui deposit addresses from Redis", std::move(sui.error()));

  std::unordered_map<Pubkey, Pubkey> fresh_svm;
  fresh_svm.reserve(svm->size());
  for (const auto& [key, owner] : *svm) fresh_svm.insert_or_assign(key, owner);

  // Keyed by bytes, in list order so that the last of several spellings of one address wins.
  FreshEvmOwners fresh_evm;
  fresh_evm.reserve(evm->size());
  for (const auto& [address, owner] : *evm) fresh_evm.insert_or_assign(address, owner);

  // This is "0x" and 64 zeros, the full-length form. It is left out of the fresh map, so the sync
  // below also removes it from the shared one if it is there.
  const std::string sui_zero = "0x" + std::string(64, '0');
  std::unordered_map<std::string, Pubkey> fresh_sui;
  fresh_sui.reserve(sui->size());
  for (auto& [address, owner] : *sui) {
    if (address != sui_zero) fresh_sui.insert_or_assign(std::move(address), owner);
  }

  sync_pubkey_map(*svm_deposit_owners, fresh_svm);
  sync_evm_map(*evm_deposit_owners, fresh_evm);
  sync_string_map(*sui_deposit_owners, fresh_sui);
  // Comes after all three syncs so that a woken watch finds every map up to date. It runs on each
  // successful load, also when nothing changed.
  owner_refreshes->notify();
  log::debug(kTarget, "Updated account cache with {} accounts from Redis", svm_deposit_owners->size());
  log::debug(kTarget, "Updated evm deposit account cache with {} accounts from Redis",
             evm_deposit_owners->size());
  log::debug(kTarget, "Updated sui deposit account cache with {} accounts from Redis",
             sui_deposit_owners->size());

  // Without a Zelkor address the posts do nothing: the list is not built.
  std::vector<std::string> addresses;
  if (zelkor_api_base_url.empty()) co_return Result<void>{};
  addresses.reserve(evm_deposit_owners->size());
  // The list comes from the shared map and not from fresh_evm, so it carries the map's text keys,
  // including owners that look-ups have just added.
  evm_deposit_owners->for_each([&](const std::string& k, const Pubkey&) { addresses.push_back(k); });
  using namespace asio::experimental::awaitable_operators;
  // Both chains get the same list, and && runs the two posts side by side and waits for both. They
  // log failed requests themselves and return nothing, so a refused post does not fail the
  // refresh.
  co_await (post_dpeosit_addresses_to_zelkor("base", addresses) &&
            post_dpeosit_addresses_to_zelkor("arbitrum", addresses));
  co_return Result<void>{};
}

// answer[i] belongs to keys[i]. An empty entry stands for a missing key as well as for a value
// that is no valid public key, so callers cannot tell the two apart.
asio::awaitable<Result<std::vector<std::optional<Pubkey>>>>
QuorviaAccountCache::get_owner_pubkeys_by_keys(const std::vector<std::string>& keys) const {
  using Answers = std::vector<std::optional<Pubkey>>;
  if (keys.empty()) co_return Answers{};
  auto lease = co_await redis_pool.get();
  if (!lease) co_return fail("Failed to get Redis connection", std::move(lease.error()));
  auto values = co_await lease->mget(keys);
  if (!values) co_return fail("Failed to read Redis keys", std::move(values.error()));
  Answers out;
  out.reserve(values->size());
  for (const auto& v : *values) {
    std::optional<Pubkey> owner;
    if (v) {
      if (auto k = Pubkey::from_str(*v)) owner = *k;
    }
    out.push_back(owner);
  }
  co_return out;
}

namespace {

// The candidates the map lacks, with their Redis keys ("deposit_address_owner:<kind>:<text>").
template <class Map, class Range, class KeyText>
auto absent_from(const Map& map, const Range& candidates, std::string_view kind, KeyText key_text) {
  using Key = std::ranges::range_value_t<Range>;
  // Two lists in step: second[i] is the Redis key of first[i]. load_missing pairs its answers by
  // that position.
  std::pair<std::vector<Key>, std::vector<std::string>> out;
  for (const auto& c : candidates) {
    if (map.contains(c)) continue;
    out.first.push_back(c);
    out.second.push_back(owner_key(kind, key_text(c)));
  }
  return out;
}

// Loads the owners of the missing map keys and inserts those found.
template <class Map, class Key>
asio::awaitable<Result<void>> load_missing(
    const QuorviaAccountCache& cache, Map& map,
    std::pair<std::vector<Key>, std::vector<std::string>> absent) {
  // The pair was taken by value, so it lives in this frame across the wait below; cache and map
  // are references and must outlive the call.
  auto& [missing, redis_keys] = absent;
  if (missing.empty()) co_return Result<void>{};
  auto answers = co_await cache.get_owner_pubkeys_by_keys(redis_keys);
  if (!answers) co_return std::unexpected(std::move(answers.error()));
  for (std::size_t i = 0; i < missing.size() && i < answers->size(); ++i) {
    // A key that Redis does not know leaves no trace in the map, so the next call asks for it
    // again.
    if ((*answers)[i]) map.insert_or_assign(std::move(missing[i]), *(*answers)[i]);
  }
  co_return Result<void>{};
}

// Each candidate looked up once in `map`, and with `ask` the misses asked of Redis; `text(key)`
// is a key's text in its Redis key.
template <class Owners, class Map, class Key, class KeyText>
asio::awaitable<PassLookup<Owners>> look_up(const QuorviaAccountCache& cache, Map& map,
                                            const std::vector<Key>& candidates, bool may_repeat,
                                            bool ask, std::string_view kind, KeyText text) {
  // Starts as a success without owners. loaded turns into an error only if the question to Redis
  // fails.
  PassLookup<Owners> out{{}, Result<void>{}};
  // Without ask the misses are not collected, which is what the null pointer says, and the answer
  // holds only what the map knows.
  if (!ask) {
    find_owners(
        map, [&](const auto& f) { std::ranges::for_each(candidates, f); }, out.owners, nullptr,
        may_repeat);
    co_return out;
  }
  // Owners found in the map go straight into out.owners, and only the misses come back. When there
  // are none, no connection is taken from the pool.
  auto missing = find_owners(map, candidates, out.owners, may_repeat);
  if (missing.empty()) co_return out;
  std::vector<std::string> redis_keys;
  redis_keys.reserve(missing.size());
  for (const auto& m : missing) redis_keys.push_back(owner_key(kind, text(m)));
  auto answers = co_await cache.get_owner_pubkeys_by_keys(redis_keys);
  if (!answers) {
    // The owners already found in the map are returned along with the error, so a caller must
    // check loaded before it reads an absent owner as unknown.
    out.loaded = std::unexpected(std::move(answers.error()));
    co_return out;
  }
  for (std::size_t i = 0; i < missing.size() && i < answers->size(); ++i) {
    if (const auto& owner = (*answers)[i]) {
      // Stored in the shared map for later passes and added to this pass's own answer, which was
      // filled before Redis replied.
      map.insert_or_assign(missing[i], *owner);
      out.owners.add(missing[i], *owner);
    }
  }
  co_return out;
}

}  // namespace

asio::awaitable<PassLookup<EvmPassOwners>> QuorviaAccountCache::look_up_evm_owners(
    const std::vector<EvmAddress>& candidates, bool ask_redis) const {
  // Misses stay bytes: only an owner found in Redis needs the EIP-55 text, formed on insert.
  co_return co_await look_up<EvmPassOwners>(*this, *evm_deposit_owners, candidates, false,
                                             ask_redis, "evm", [](const EvmAddress& a) {
                                               // Redis is asked for the lower-case text, while the
                                               // map keys its entries by EIP-55 text. An owner kept
                                               // under another spelling is found by the full
                                               // refresh, which parses the members.
                                               return to_lower_address(a);
                                             });
}

asio::awaitable<PassLookup<SvmPassOwners>> QuorviaAccountCache::look_up_svm_owners(
    const std::vector<Pubkey>& candidates, bool ask_redis) const {
  // A block names the same programs and payers many times: each key is looked up, and asked
  // for when missing, once.
  co_return co_await look_up<SvmPassOwners>(
      *this, *svm_deposit_owners, candidates, true, ask_redis, "svm",
      [](const Pubkey& k) { return k.to_string(); });
}

asio::awaitable<PassLookup<SuiPassOwners>> QuorviaAccountCache::look_up_sui_owners(
    const std::vector<sui::SuiAddress>& candidates, bool ask_redis) const {
  // The text made here must match the spelling of the Redis keys exactly, because neither the
  // set's members nor the map's keys are normalized.
  co_return co_await look_up<SuiPassOwners>(
      *this, *sui_deposit_owners, candidates, true, ask_redis, "sui",
      [](const sui::SuiAddress& a) { return sui::address_text(a).str(); });
}

// Turns the texts into bytes and leaves out those that are no EVM address, without an error. Two
// spellings of one address become the same bytes.
asio::awaitable<Result<void>> QuorviaAccountCache::ensure_evm_addresses_cached(
    std::unordered_set<std::string> candidates) const {
  std::vector<EvmAddress> addresses;
  addresses.reserve(candidates.size());
  for (const auto& c : candidates) {
    if (auto bytes = parse_evm_address(c)) addresses.push_back(*bytes);
  }
  co_return co_await ensure_evm_address_bytes_cached(std::move(addresses));
}

asio::awaitable<Result<void>> QuorviaAccountCache::ensure_evm_address_bytes_cached(
    const std::vector<EvmAddress>& candidates) const {
  // The owners found are thrown away: the purpose is to fill the shared map, and the result tells
  // only whether Redis could be asked.
  co_return (co_await look_up_evm_owners(candidates)).loaded;
}

asio::awaitable<Result<void>> QuorviaAccountCache::ensure_svm_addresses_cached(
    const std::vector<Pubkey>& candidates) const {
  co_return (co_await look_up_svm_owners(candidates)).loaded;
}

// Compares the candidates as text, so they must be spelled as in the map. An address in a shorter
// form would miss there and ask for a different Redis key.
asio::awaitable<Result<void>> QuorviaAccountCache::ensure_sui_addresses_cached(
    const std::unordered_set<std::string>& candidates) const {
  auto absent = absent_from(*sui_deposit_owners, candidates, "sui",
                            [](const std::string& text) { return text; });
  co_return co_await load_missing(*this, *sui_deposit_owners, std::move(absent));
}

Result<EvmAddress> QuorviaAccountCache::parse_evm_address(std::string_view text) {
  return quorvia::parse_evm_address(text);
}

// Adds and replaces records but erases none, so a mint whose account has disappeared stays in the
// map. A failed query returns before the map is touched.
asio::awaitable<Result<void>> QuorviaAccountCache::update_whitelisted_deposit_mints() const {
  auto accounts = co_await query_minter_accounts(WhitelistedDepositMint::kAccountType);
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));
  for (const auto& [address, data] : *accounts) {
    // The exact length is what the copy below relies on, and it is compared before the first byte
    // is read. Accounts of another size or type are passed over silently.
    if (data.size() != WhitelistedDepositMint::kLen || data[0] != WhitelistedDepositMint::kAccountType)
      continue;
    WhitelistedDepositMint record;
    std::copy(data.begin(), data.end(), record.data.begin());
    // The origin address becomes a string key that others read as text, so a record with invalid
    // UTF-8 is logged and left out while the rest go on.
    if (auto bad = utf8_error(record.origin_address())) {
      log::error(kTarget,
                 "Failed to parse origin address of whitelisted deposit mint pda to string: {}",
                 *bad);
      continue;
    }
    // Keyed by the outside token's address with its NUL bytes stripped, so it can be found by the
    // plain text.
    whitelisted_deposit_mints->insert_or_assign(::quorvia::strip_nuls(record.origin_address()),
                                                record);
  }
  log::debug(kTarget, "Updated whitelisted deposit mint cache with {} accounts",
             whitelisted_deposit_mints->size());
  co_return Result<void>{};
}

// Works like update_whitelisted_deposit_mints, but keys each record by the address of its account,
// so no text has to be checked. It also never erases.
asio::awaitable<Result<void>> QuorviaAccountCache::update_unified_mints_map() const {
  auto accounts = co_await query_minter_accounts(UnifiedMintMap::kAccountType);
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));
  for (const auto& [address, data] : *accounts) {
    if (data.size() != UnifiedMintMap::kLen || data[0] != UnifiedMintMap::kAccountType) continue;
    UnifiedMintMap record;
    std::copy(data.begin(), data.end(), record.data.begin());
    unified_mint_maps->insert_or_assign(address.to_string(), record);
  }
  log::debug(kTarget, "Updated unified mints map cache with {} accounts", unified_mint_maps->size());
  co_return Result<void>{};
}

// Posts the addresses in chunks, one request after another. A chunk that fails is logged and the
// next is still sent; nothing is repeated here, as each refresh posts the whole list again.
asio::awaitable<void> QuorviaAccountCache::post_dpeosit_addresses_to_zelkor(
    std::string chain, std::vector<std::string> addresses) const {
  if (zelkor_api_base_url.empty()) co_return;
  const std::size_t n = addresses.size();
  if (n == 0) {
    log::info(kTarget, "Skipping Zelkor publish for chain {} because there are no deposit addresses",
              chain);
    co_return;
  }
  // Division rounded up: with a chunk size of 100, 250 addresses give (250 + 99) / 100 = 3 chunks,
  // of 100, 100 and 50.
  const std::size_t m = (n + kZelkorChunkSize - 1) / kZelkorChunkSize;
  http::Client client(co_await asio::this_coro::executor);
  const std::string url = zelkor_api_base_url + "/" + chain + "/addresses";
  const std::string user_agent = quorvia_network_name + "-tidemark";
  // The token and the network name come from the configuration and are the same in each request,
  // so one check before the loop covers them all.
  const bool headers_ok =
      valid_header_value(zelkor_authorization_token) && valid_header_value(user_agent);
  for (std::size_t i = 1; i <= m; ++i) {
    const std::size_t begin = (i - 1) * kZelkorChunkSize;
    // The last chunk takes what is left. i counts from 1 for the log lines, hence the i - 1 in the
    // offset.
    const std::size_t k = std::min(kZelkorChunkSize, n - begin);
    // Nothing is sent with a bad header, yet each chunk still gets its error line, so the log
    // accounts for all the addresses.
    if (!headers_ok) {
      log::error(kTarget,
                 "Failed to publish {} deposit addresses to Zelkor API for chain {} (chunk {}/{}) "
                 "due to: invalid HTTP header value in the Zelkor token or network name",
                 k, chain, i, m);
      continue;
    }
    boost::json::array list;
    list.reserve(k);
    for (std::size_t j = begin; j < begin + k; ++j) list.emplace_back(addresses[j]);
    boost::json::object body;
    body["addresses"] = std::move(list);
    // The status alone decides the outcome, so the response body is not read. The two timeouts
    // bound the connect and a stalled transfer; without them one hanging server would hold up the
    // whole refresh.
    http::Request req{
        .method = "POST",
        .url = url,
        .headers = {{"x-authorization", zelkor_authorization_token},
                    {"User-Agent", user_agent},
                    {"content-type", "application/json"}},
        .body = boost::json::serialize(body),
        .connect_timeout = zelkor_connect_timeout,
        .stall_timeout = zelkor_stall_timeout,
        .read_body = false,
    };
    auto res = co_await client.send(std::move(req));
    if (!res) {
      log::error(kTarget,
                 "Failed to publish {} deposit addresses to Zelkor API for chain {} (chunk {}/{}) "
                 "due to: {}",
                 k, chain, i, m, res.error().describe());
    } else if (res->status >= 200 && res->status <= 299) {
      log::info(kTarget, "Published {} deposit addresses to Zelkor API for chain {} (chunk {}/{})",
                k, chain, i, m);
    } else {
      log::error(kTarget,
                 "Zelkor API returned status {} while publishing {} deposit addresses for chain {} "
                 "(chunk {}/{})",
                 http::status_text(res->status), k, chain, i, m);
    }
  }
  // The totals are of what was attempted; failed chunks have their own lines above.
  log::info(kTarget, "Finished publishing {} deposit addresses to Zelkor API for chain {} across {} chunks",
            n, chain, m);
}

// Returns address and raw data of the minter program's accounts whose first byte is account_type.
// The filter looks at nothing else, so callers must check the length themselves.
asio::awaitable<Result<std::vector<std::pair<Pubkey, std::vector<std::uint8_t>>>>>
QuorviaAccountCache::query_minter_accounts(std::uint8_t account_type) const {
  namespace rpc = ::quorvia::rpc;
  // The blocking client holds a pool thread, never a runtime worker, for the whole query; a new
  // client per query, so no connection is reused.
  auto query = [url = rpc_url, account_type] {
    auto client = rpc::RpcClient::new_with_commitment(url, rpc::Commitment::Confirmed);
    rpc::RpcProgramAccountsConfig config;
    // One byte is compared at offset 0: for type 5 the node returns the accounts whose data begins
    // with 5, which spares fetching the others.
    config.filters = std::vector<rpc::RpcFilterType>{rpc::RpcFilterType{rpc::Memcmp{
        .offset = 0, .bytes = {rpc::MemcmpEncodedBytes::Bytes{{account_type}}}}}};
    config.encoding = rpc::UiAccountEncoding::Base64;
    config.commitment = rpc::Commitment::Processed;
    return client.get_program_accounts_with_config(::quorvia::MINTER_PROGRAM_ID, std::move(config));
  };
  // The closure holds its own copy of the URL, so the pool thread does not touch the cache object.
  auto result = co_await run_blocking(query);
  if (!result) co_return std::unexpected(result.error().to_error());
  std::vector<std::pair<Pubkey, std::vector<std::uint8_t>>> out;
  out.reserve(result->size());
  // The data is moved out of the reply rather than copied, and the accounts' other fields are
  // dropped.
  for (auto& [address, account] : *result) out.emplace_back(address, std::move(account.data));
  co_return out;
}

}  // namespace tidemark::quorvia
