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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/error.hpp"
#include "infra/evm_address.hpp"
#include "infra/u256.hpp"

namespace tidemark::eth {

using H256 = std::array<std::uint8_t, 32>;
using Address = EvmAddress;
using Bytes = std::vector<std::uint8_t>;

struct H256Hash {
  std::size_t operator()(const H256& h) const noexcept {
    // Hashes are uniformly distributed already.
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

struct Log {
  Address address{};
  std::vector<H256> topics;
  Bytes data;
};

// A transaction receipt; members that nothing reads are checked for their form and dropped.
struct Receipt {
  H256 transaction_hash{};
  std::uint64_t transaction_index = 0;
  std::optional<std::uint64_t> block_number;
  std::vector<Log> logs;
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
// each; other members ignored. A JSON-RPC error reply has no `result` and is unreadable.
Result<std::vector<Receipt>> parse_block_receipts_response(std::string_view body);

// JSON-RPC replies as the HTTP transport reads them: an `error` member gives an error with the
// code and message; otherwise `result` is read.
Result<std::optional<Block>> parse_get_block_response(std::string_view body);
Result<std::uint64_t> parse_block_number_response(std::string_view body);

// A header object (the `result` of a `newHeads` notification).
Result<Header> parse_header(std::string_view json);

}  // namespace tidemark::eth
