#pragma once

// Small builders of EVM transactions, receipts and logs, and of the account cache's maps.

#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/codec/codec.hpp"
#include "infra/eth/eth_types.hpp"
#include "tidemark/chains/evm/extraction.hpp"
#include "tidemark/chains/minter_fixtures.hpp"

namespace tidemark::chains::evm::testing {

using eth::Address;
using eth::H256;

inline Address address_of(std::uint8_t b) {
  Address a;
  a.fill(b);
  a[0] = 0xc0;  // letters in the text, so EIP-55 and lower case differ
  return a;
}

inline quorvia::Pubkey key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> k;
  k.fill(b);
  return quorvia::Pubkey(k);
}

inline H256 word_of(std::uint8_t b) {
  H256 w;
  w.fill(b);
  return w;
}

inline H256 address_word(const Address& a) {
  H256 w{};
  std::memcpy(w.data() + 12, a.data(), 20);
  return w;
}

// Logs view their data and receipts their logs; the fixtures keep both for the program's life.
inline eth::ByteView kept(eth::Bytes bytes) {
  static std::deque<eth::Bytes> store;
  return store.emplace_back(std::move(bytes));
}
inline std::span<const eth::Log> kept(std::vector<eth::Log> logs) {
  static std::deque<std::vector<eth::Log>> store;
  return store.emplace_back(std::move(logs));
}

inline eth::ByteView word(std::uint64_t amount) {
  eth::Bytes w(32, 0);
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(amount >> (8 * i));
  return kept(std::move(w));
}

inline std::string hex_repeat(std::uint8_t b, std::size_t n) {
  std::vector<std::uint8_t> bytes(n, b);
  return codec::hex_encode(bytes);
}

inline Address parse_hex_address(std::string_view text) {
  Address a{};
  (void)codec::hex_decode_into(text.substr(2), a);
  return a;
}

inline eth::Transaction transaction(std::uint8_t hash_byte, const Address& to,
                                    std::uint64_t value = 0) {
  return eth::Transaction{word_of(hash_byte), to, value};
}
inline eth::Transaction creation(std::uint8_t hash_byte, std::uint64_t value) {
  return eth::Transaction{word_of(hash_byte), std::nullopt, value};
}

inline eth::Receipt receipt_for(const eth::Transaction& tx, std::vector<eth::Log> logs) {
  eth::Receipt r;
  r.transaction_hash = tx.hash;
  r.logs = kept(std::move(logs));
  return r;
}

inline eth::Log transfer_log(const Address& token, const Address& from, const Address& to,
                             std::uint64_t amount) {
  return eth::Log{token, {kTransferTopic, address_word(from), address_word(to)}, word(amount)};
}

// The layout with only topic 0: sender, recipient and amount as three data words, padded or cut
// to `size` bytes.
inline eth::Log transfer_log_in_data(const Address& token, const Address& from, const Address& to,
                                     std::uint64_t amount, std::size_t size) {
  eth::Bytes data;
  auto f = address_word(from), t = address_word(to);
  data.insert(data.end(), f.begin(), f.end());
  data.insert(data.end(), t.begin(), t.end());
  auto a = word(amount);
  data.insert(data.end(), a.begin(), a.end());
  data.resize(size, 0);
  return eth::Log{token, {kTransferTopic}, kept(std::move(data))};
}

// The same log with one more topic after those it has.
inline eth::Log with_topic(eth::Log log, const H256& topic) {
  log.topics.push_back(topic);
  return log;
}

inline eth::Log nft_transfer_log(const Address& token, const Address& from, const Address& to) {
  return eth::Log{token, {kTransferTopic, address_word(from), address_word(to), word_of(0x07)}, {}};
}

inline eth::Log native_receipt_log(const Address& emitter, std::uint64_t amount) {
  return eth::Log{emitter, {kNativeReceiptTopic, word_of(0x09)}, word(amount)};
}

inline eth::Log with_data_size(eth::Log log, std::size_t n) {
  eth::Bytes data(log.data.begin(), log.data.end());
  data.resize(n, 0);
  log.data = kept(std::move(data));
  return log;
}

// The cache's three maps, filled by the test.
struct Maps {
  OwnerMap owners;
  WhitelistMap whitelisted;
  UnifiedMintMaps unified;

  void whitelist(const std::string& origin, std::uint64_t minimum) {
    chains::testing::add_whitelisted(whitelisted, origin, minimum);
  }

  // A unified-mint record for `token`, at the address derived from its seeds.
  void unify(const std::string& token, std::uint32_t chain, const quorvia::Pubkey& ledger_mint,
             const std::string& origin) {
    chains::testing::add_unified(unified, token, chain, ledger_mint, origin);
  }
};

}  // namespace tidemark::chains::evm::testing
