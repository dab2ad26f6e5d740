/*
 * Assembles Sui JSON by plain string formatting, with filler made from SHA-256 hashes of a salt
 * and a number, so the same plan gives the same text each time. A transaction's digest is reduced
 * to one number from which its other filler follows, and the page function joins finished
 * transaction texts into a reply. Nothing is escaped, so strings passed in must already be fit to
 * stand inside JSON.
 */
#include "support/sui_json.hpp"

#include <fmt/format.h>

#include <array>

#include "infra/codec/codec.hpp"
#include "infra/codec/digest.hpp"

namespace tidemark::test {

namespace {

// The salt keeps fields apart that share a number: "gas" with 5 hashes the text gas:5, "sender"
// with 5 hashes sender:5.
digest::Digest32 bytes_of(std::string_view salt, std::uint64_t n) {
  std::string seed = fmt::format("{}:{}", salt, n);
  return digest::sha256(codec::as_bytes(seed));
}

std::string hex64(std::string_view salt, std::uint64_t n) {
  return "0x" + codec::hex_encode(bytes_of(salt, n));
}

std::string b58(std::string_view salt, std::uint64_t n) {
  return codec::base58_encode(bytes_of(salt, n));
}

// Each block adds 32 bytes, so 3 blocks give 96 bytes or 128 base64 characters. The factor 31
// keeps neighbouring values of `n` from sharing blocks as long as there are at most 31 of them.
std::string b64(std::string_view salt, std::uint64_t n, int blocks) {
  std::vector<std::uint8_t> raw;
  for (int i = 0; i < blocks; ++i) {
    auto d = bytes_of(salt, n * 31 + static_cast<std::uint64_t>(i));
    raw.insert(raw.end(), d.begin(), d.end());
  }
  return codec::base64_encode(raw);
}

// Reads the first eight hash bytes as a big-endian number: 01 then 02 gives 0x0102. The digest's
// text is hashed rather than decoded, so it need not be valid base58.
std::uint64_t seed_of(const std::string& digest) {
  auto d = digest::sha256(codec::as_bytes(digest));
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | d[i];
  return v;
}

}  // namespace

std::string sui_digest(std::uint64_t n) { return codec::base58_encode(bytes_of("digest", n)); }
std::string sui_address(std::uint64_t n) { return hex64("address", n); }

std::string address_owner(const std::string& address) {
  // In fmt strings doubled braces stand for single literal ones, here and in the larger templates
  // below.
  return fmt::format(R"({{"AddressOwner":"{}"}})", address);
}

std::string sui_tx_json(const SuiTxPlan& plan) {
  const std::uint64_t s = seed_of(plan.digest);
  const std::string sender = hex64("sender", s);
  const std::string gas_coin = hex64("gas", s);
  // At most seven different packages arise, so transactions with different digests can share one.
  const std::string package = hex64("package", s % 7);
  std::string out;
  // Only an estimate that saves reallocations: two extras reserve 4600 bytes.
  out.reserve(2400 + 1100 * static_cast<std::size_t>(plan.extra));
  out += fmt::format(R"({{"digest":"{}",)", plan.digest);
  // Input: a transfer; with extras a pool swap as well.
  out += fmt::format(
      R"("transaction":{{"data":{{"messageVersion":"v1","transaction":{{"kind":"ProgrammableTransaction",)"
      R"("inputs":[{{"type":"pure","valueType":"u64","value":"{}"}},)"
      R"({{"type":"pure","valueType":"address","value":"{}"}}],"transactions":[)",
      1000 + s % 9000, sender);
  // The fragment may end in a comma because the split and transfer commands always follow it.
  if (plan.extra > 0)
    out += fmt::format(
        R"({{"MoveCall":{{"package":"{}","module":"pool","function":"swap","type_arguments":)"
        R"(["0x2::sui::SUI"],"arguments":["GasCoin",{{"Input":0}}]}}}},)",
        package);
  // The gas coin is spent at version 4000000 + s % 1000 and the effects show it one higher:
  // 4000123 becomes 4000124 when s % 1000 is 123.
  out += fmt::format(
      R"({{"SplitCoins":["GasCoin",[{{"Input":0}}]]}},{{"TransferObjects":[[{{"Result":0}}],{{"Input":1}}]}}]}},)"
      R"("sender":"{}","gasData":{{"payment":[{{"objectId":"{}","version":{},"digest":"{}"}}],)"
      R"("owner":"{}","price":"750","budget":"5000000"}}}},"txSignatures":["{}"]}},)",
      sender, gas_coin, 4000000 + s % 1000, b58("gasdigest", s), sender, b64("sig", s, 3));
  // Effects.
  out += fmt::format(
      R"("effects":{{"messageVersion":"v1","status":{{"status":"success"}},"executedEpoch":"512",)"
      R"("gasUsed":{{"computationCost":"750000","storageCost":"1976000","storageRebate":"978120",)"
      R"("nonRefundableStorageFee":"9880"}},"modifiedAtVersions":[{{"objectId":"{}","sequenceNumber":"{}"}}],)"
      R"("transactionDigest":"{}",)"
      R"("mutated":[{{"owner":{{"AddressOwner":"{}"}},"reference":{{"objectId":"{}","version":{},"digest":"{}"}}}}],)"
      R"("gasObject":{{"owner":{{"AddressOwner":"{}"}},"reference":{{"objectId":"{}","version":{},"digest":"{}"}}}},)"
      R"("dependencies":["{}"]}},)",
      gas_coin, 4000000 + s % 1000, plan.digest, sender, gas_coin, 4000001 + s % 1000,
      b58("mut", s), sender, gas_coin, 4000001 + s % 1000, b58("gasobj", s), b58("dep1", s));
  // Events: one per extra.
  out += R"("events":[)";
  for (int i = 0; i < plan.extra; ++i) {
    if (i) out += ',';
    // The amounts follow the index: event 2 has 1002 in, 992 out and a fee of 6.
    out += fmt::format(
        R"({{"id":{{"txDigest":"{}","eventSeq":"{}"}},"packageId":"{}","transactionModule":"pool",)"
        R"("sender":"{}","type":"{}::pool::SwapEvent","parsedJson":{{"amount_in":"{}","amount_out":"{}",)"
        R"("atob":true,"pool":"{}","fee_amount":"{}"}},"bcs":"{}"}})",
        plan.digest, i, package, sender, package, 1000 + i, 990 + i, hex64("pool", s % 11), i * 3,
        b58("bcs", s + static_cast<std::uint64_t>(i)));
  }
  out += "],";
  // Object changes: the gas coin, and one per extra.
  out += R"("objectChanges":[)";
  // Runs once more than `extra`, because index 0 is the gas coin; without extras the array still
  // has one entry.
  for (int i = 0; i <= plan.extra; ++i) {
    if (i) out += ',';
    out += fmt::format(
        R"({{"type":"mutated","sender":"{}","owner":{{"AddressOwner":"{}"}},)"
        R"("objectType":"0x2::coin::Coin<0x2::sui::SUI>","objectId":"{}","version":"{}",)"
        R"("previousVersion":"{}","digest":"{}"}})",
        sender, sender, i ? hex64("obj", s + static_cast<std::uint64_t>(i)) : gas_coin, 4000001 + i,
        4000000 + i, b58("objdig", s + static_cast<std::uint64_t>(i)));
  }
  out += "],";
  // An empty vector still writes the key, with an empty array; only a missing one leaves it out.
  if (plan.balance_changes) {
    out += R"("balanceChanges":[)";
    for (std::size_t i = 0; i < plan.balance_changes->size(); ++i) {
      const auto& c = (*plan.balance_changes)[i];
      if (i) out += ',';
      // The owner goes in without quotes because it is already JSON, either an object or a quoted
      // string.
      out += fmt::format(R"({{"owner":{},"coinType":"{}","amount":"{}"}})", c.owner_json,
                         c.coin_type, c.amount);
    }
    out += "],";
  }
  out += fmt::format(R"("timestampMs":"{}")", 1700000000000 + s % 1000000);
  // This last key brings its own leading comma, so leaving it out keeps the object valid.
  if (plan.checkpoint) out += fmt::format(R"(,"checkpoint":"{}")", *plan.checkpoint);
  out += '}';
  return out;
}

std::string sui_page_reply(const std::vector<std::string>& txs,
                           const std::optional<std::string>& next_cursor, bool has_next_page) {
  std::string out = R"({"jsonrpc":"2.0","id":1,"result":{"data":[)";
  for (std::size_t i = 0; i < txs.size(); ++i) {
    if (i) out += ',';
    out += txs[i];
  }
  // A present cursor is quoted here, a missing one becomes a bare null. The closing braces end the
  // result and then the reply.
  out += fmt::format(R"(],"nextCursor":{},"hasNextPage":{}}}}})",
                     next_cursor ? "\"" + *next_cursor + "\"" : std::string("null"),
                     has_next_page ? "true" : "false");
  return out;
}

}  // namespace tidemark::test
