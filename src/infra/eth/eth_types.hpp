#pragma once

// The parts of Ethereum JSON-RPC objects this service reads, and their strict readers.
//
// Quantities are "0x" and hex digits without leading zeros ("0x0" for zero); byte strings are
// "0x" and an even number of hex digits; hashes and addresses have their fixed length. Digits of
// either case are accepted. Anything else, a required member missing, a member given twice or a
// member of another form is an error of the whole reply, never a crash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/codec/u256.hpp"
#include "infra/error.hpp"
#include "infra/eth/evm_address.hpp"

namespace tidemark::eth {

using H256 = std::array<std::uint8_t, 32>;
using Address = EvmAddress;
using Bytes = std::vector<std::uint8_t>;

struct H256Hash {
  std::size_t operator()(const H256& h) const noexcept {
    // Keccak outputs are uniform already; folding all four words keeps a peer's hashes that
    // share a prefix from landing in one bucket.
    std::uint64_t w[4];
    std::memcpy(w, h.data(), sizeof w);
    return static_cast<std::size_t>(w[0] ^ w[1] ^ w[2] ^ w[3]);
  }
};

// A log's topics: the EVM's LOG0..LOG4 give at most four words, kept in place.
class Topics {
 public:
  static constexpr std::size_t kMax = 4;
  Topics() = default;
  Topics(std::initializer_list<H256> words) {
    for (const auto& w : words) push_back(w);
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const H256& operator[](std::size_t i) const { return words_[i]; }
  const H256* begin() const { return words_.data(); }
  const H256* end() const { return words_.data() + count_; }
  // Callers check size() < kMax first.
  void push_back(const H256& w) { words_[count_++] = w; }

 private:
  std::array<H256, kMax> words_{};
  std::uint8_t count_ = 0;
};

using ByteView = std::span<const std::uint8_t>;

// `data` views bytes owned by the log's BlockReceipts (or by whoever built the log).
struct Log {
  Address address{};
  Topics topics;
  ByteView data;
};

// A transaction receipt; members that nothing reads are checked for their form and dropped.
// `logs` views the logs owned by its BlockReceipts.
struct Receipt {
  H256 transaction_hash{};
  std::uint64_t transaction_index = 0;
  std::optional<std::uint64_t> block_number;
  std::span<const Log> logs;
};

// The receipts of one block with the storage their views point into: all logs in one array and
// all log data in one arena. Move-only, since the views point into its own buffers.
struct BlockReceipts {
  std::vector<Receipt> receipts;
  std::vector<Log> logs;
  std::vector<std::uint8_t> bytes;

  BlockReceipts() = default;
  BlockReceipts(BlockReceipts&&) = default;
  BlockReceipts& operator=(BlockReceipts&&) = default;
  BlockReceipts(const BlockReceipts&) = delete;
  BlockReceipts& operator=(const BlockReceipts&) = delete;

  std::size_t size() const { return receipts.size(); }
  bool empty() const { return receipts.empty(); }
  const Receipt& operator[](std::size_t i) const { return receipts[i]; }
  auto begin() const { return receipts.begin(); }
  auto end() const { return receipts.end(); }
};

// A transaction as delivered in a block with full transaction objects.
struct Transaction {
  H256 hash{};
  std::optional<Address> to;  // none for a contract creation
  U256 value;
};

struct Block {
  std::optional<std::uint64_t> number;
  std::vector<Transaction> transactions;
};

// A `newHeads` notification's header.
struct Header {
  std::optional<std::uint64_t> number;
};

// A JSON-RPC error object of a reply.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
};

// "0x" and lower-case hex without leading zeros, as JSON-RPC writes quantities.
std::string to_quantity(std::uint64_t n);
std::string to_hex_bytes(const std::uint8_t* data, std::size_t size);
inline std::string to_hex_hash(const H256& h) { return to_hex_bytes(h.data(), h.size()); }

// Strict scalar readers (exposed for tests and for the other readers).
Result<std::uint64_t> parse_u64_quantity(std::string_view text);
Result<U256> parse_u256_quantity(std::string_view text);
Result<H256> parse_h256(std::string_view text);
Result<Address> parse_address(std::string_view text);
Result<Bytes> parse_bytes(std::string_view text);

// The reply to `eth_getBlockReceipts` read as a `BlockReceiptsRpcResponse`: members `id`
// (0..2^32-1), `jsonrpc` (text) and `result` (array of receipts) required, in any order, once
// each; other members ignored. A JSON-RPC error reply has no `result` and is unreadable. A log
// with more than four topics is unreadable too (no EVM writes one).
Result<BlockReceipts> parse_block_receipts_response(std::string_view body);
// The same without a copy: the body's capacity is grown to the parser's padding when short.
Result<BlockReceipts> parse_block_receipts_response(std::string& body);

// JSON-RPC replies as the HTTP transport reads them: an `error` member gives an error with the
// code and message; otherwise `result` is read.
Result<std::optional<Block>> parse_get_block_response(std::string_view body);
Result<std::uint64_t> parse_block_number_response(std::string_view body);

// A header object (the `result` of a `newHeads` notification).
Result<Header> parse_header(std::string_view json);

}  // namespace tidemark::eth
