#pragma once

// Sui transaction block responses as a full node writes them with every option shown (input,
// effects, events, object changes, balance changes), for the fake node, the tests and the
// benchmark. Values other than the ones given are filler derived from the digest.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tidemark::test {

// Base58 of 32 bytes derived from `n`; distinct for distinct `n`.
std::string sui_digest(std::uint64_t n);
// "0x" and 64 lower-case hex digits derived from `n`.
std::string sui_address(std::uint64_t n);

std::string address_owner(const std::string& address);  // {"AddressOwner":"0x.."}

struct SuiChange {
  std::string owner_json;  // as written, e.g. address_owner(...) or "\"Immutable\""
  std::string coin_type;
  std::string amount;  // decimal text
};

struct SuiTxPlan {
  std::string digest;
  std::optional<std::uint64_t> checkpoint;                // none: the key is left out
  std::optional<std::vector<SuiChange>> balance_changes;  // none: the key is left out
  int extra = 0;  // a swap call with this many events and object changes (about 1 KB each)
};

std::string sui_tx_json(const SuiTxPlan& plan);

// A JSON-RPC reply holding one page of these transaction texts.
std::string sui_page_reply(const std::vector<std::string>& txs,
                           const std::optional<std::string>& next_cursor, bool has_next_page);

}  // namespace tidemark::test
