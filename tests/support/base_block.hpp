#pragma once

// A Base-sized block as a node serves it: 200 transactions, 1,000 logs (every other one an ERC-20
// Transfer of one of 20 tokens) and about 890 KB of receipts JSON. Transactions 0, 40, 80, ...
// pay a deposit address natively and the first log of transactions 0, 25, 50, ... pays one by
// Transfer. The body is the same for every block number; the block and transaction hashes carry
// the number, so blocks of distinct numbers share no hash.

#include <cstdint>
#include <string>
#include <vector>

namespace tidemark::test {

struct BaseSizedBlock {
  std::string block_reply;     // eth_getBlockByNumber with transactions, as a JSON-RPC reply
  std::string receipts_reply;  // eth_getBlockReceipts, as a JSON-RPC reply
};

class BaseBlockMaker {
 public:
  static constexpr int kTxs = 200;
  static constexpr int kLogsPerTx = 5;

  BaseBlockMaker();

  BaseSizedBlock make(std::uint64_t number) const;

  // The ten addresses paid, lower-case "0x" text.
  const std::vector<std::string>& deposit_addresses() const { return deposit_addresses_; }
  // The tokens the Transfers come from; deposits are of the first five.
  const std::vector<std::string>& tokens() const { return tokens_; }

 private:
  std::vector<std::string> deposit_addresses_;
  std::vector<std::string> tokens_;
};

}  // namespace tidemark::test
