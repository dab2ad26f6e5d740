/*
 * Builds the JSON text of a large block and its receipts from random generators with fixed seeds,
 * so repeated calls give the same payload. The constructor draws the deposit addresses and tokens
 * once; make() then writes both replies side by side in one loop over the transactions. The two
 * replies share block hash, transaction hash, index and recipient, so a reader can join them.
 */
#include "support/base_block.hpp"

#include <random>

#include <fmt/format.h>

#include "infra/eth/eth_types.hpp"

namespace tidemark::test {

namespace {

std::string hex(std::mt19937_64& rng, int bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = "0x";
  // Takes one draw per digit, so 20 bytes cost 40 draws. Adding or removing a call shifts the
  // values drawn after it from the same generator.
  for (int i = 0; i < bytes * 2; ++i) out += digits[rng() & 15];
  return out;
}

std::string address_topic(const std::string& address) {
  // An indexed address fills a 32-byte topic: 24 zeros, then the 40 digits left after dropping
  // "0x".
  return "0x000000000000000000000000" + address.substr(2);
}

// Distinct for every block number and index; index 0 is the block's own.
std::string numbered_hash(std::uint64_t number, std::uint64_t index) {
  return fmt::format("0x{:016x}{:048x}", number, index);
}

}  // namespace

BaseBlockMaker::BaseBlockMaker() {
  // The fixed seed gives separate makers the same addresses and tokens, so a test may compare
  // blocks from one with the lists of another.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 10; ++i) deposit_addresses_.push_back(hex(rng, 20));
  for (int i = 0; i < 20; ++i) tokens_.push_back(hex(rng, 20));
}

BaseSizedBlock BaseBlockMaker::make(std::uint64_t number) const {
  // Seeded alike for every number, so that only the hashes differ.
  std::mt19937_64 rng(43);
  const std::string transfer =
      "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef";
  // Random bits, not computed from the logs, and repeated in the receipts of the block; filtering
  // by bloom would not find the Transfers.
  const std::string bloom = hex(rng, 256);
  const std::string block_hash = numbered_hash(number, 0);
  const std::string quantity = eth::to_quantity(number);

  std::string rj = R"({"jsonrpc":"2.0","id":1,"result":[)";
  std::string block = fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{{"number":"{}",)"
                                  R"("hash":"{}","transactions":[)",
                                  quantity, block_hash);
  rj.reserve(1 << 20);
  block.reserve(1 << 17);
  for (int t = 0; t < kTxs; ++t) {
    // The shift by one keeps index 0 free for the block's own hash.
    const std::string tx_hash = numbered_hash(number, static_cast<std::uint64_t>(t) + 1);
    // Transactions 0, 40, 80, 120 and 160 pay a deposit address. These are multiples of ten, so `t
    // % 10` is 0 and all five pay the first address.
    const std::string to = (t % 40 == 0) ? deposit_addresses_[t % 10] : hex(rng, 20);
    if (t) {
      rj += ',';
      block += ',';
    }
    block += fmt::format(
        R"({{"blockHash":"{}","blockNumber":"{}","from":"{}","gas":"0x5208",)"
        R"("gasPrice":"0x3b9aca00","hash":"{}","input":"{}","nonce":"0x1","to":"{}",)"
        R"("transactionIndex":"{}","value":"0xde0b6b3a7640000","type":"0x2","chainId":"0x2105",)"
        R"("v":"0x0","r":"{}","s":"{}"}})",
        block_hash, quantity, hex(rng, 20), tx_hash, hex(rng, 68), to, eth::to_quantity(t),
        hex(rng, 32), hex(rng, 32));
    // Gas adds up at 21000 per transaction: the receipt at index 1 shows 42000 (0xa410) as its
    // cumulative use.
    rj += fmt::format(
        R"({{"blockHash":"{}","blockNumber":"{}","contractAddress":null,)"
        R"("cumulativeGasUsed":"0x{:x}","effectiveGasPrice":"0x3b9aca00","from":"{}",)"
        R"("gasUsed":"0x5208","logsBloom":"{}","status":"0x1","to":"{}",)"
        R"("transactionHash":"{}","transactionIndex":"{}","type":"0x2","l1Fee":"0x1234",)"
        R"("l1GasPrice":"0x5","l1GasUsed":"0x640","logs":[)",
        block_hash, quantity, 21000 * (t + 1), hex(rng, 20), bloom, to, tx_hash,
        eth::to_quantity(t));
    for (int l = 0; l < kLogsPerTx; ++l) {
      // Logs 0, 2 and 4 of a transaction are Transfers, three of five, so a block holds 600.
      const bool is_transfer = l % 2 == 0;
      const std::string recipient =
          (t % 25 == 0 && l == 0) ? deposit_addresses_[(t / 25) % 10] : hex(rng, 20);
      const std::string address = is_transfer ? tokens_[(t + l) % tokens_.size()] : hex(rng, 20);
      const std::string topics =
          is_transfer ? fmt::format(R"("{}","{}","{}")", transfer, address_topic(hex(rng, 20)),
                                    address_topic(recipient))
                      : fmt::format(R"("{}","{}")", hex(rng, 32), hex(rng, 32));
      // Transfer amounts are 1000000, 1000002 and 1000004 by log position; a deposit is log 0 and
      // so carries 1000000.
      const std::string data = is_transfer ? fmt::format("0x{:064x}", 1000000 + l) : hex(rng, 160);
      if (l) rj += ',';
      // The log index runs through the whole block and does not restart per transaction: log 2 of
      // transaction 3 is 3 * 5 + 2 = 17.
      rj += fmt::format(
          R"({{"address":"{}","topics":[{}],"data":"{}","blockNumber":"{}",)"
          R"("transactionHash":"{}","transactionIndex":"{}","blockHash":"{}",)"
          R"("logIndex":"{}","removed":false}})",
          address, topics, data, quantity, tx_hash, eth::to_quantity(t), block_hash,
          eth::to_quantity(t * kLogsPerTx + l));
    }
    rj += "]}";
  }
  rj += "]}";
  // Closes the transaction list, the result object and the reply; the receipts need one brace less
  // because their result is the array itself.
  block += "]}}";
  return {std::move(block), std::move(rj)};
}

}  // namespace tidemark::test
