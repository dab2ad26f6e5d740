#pragma once

// Deposits of one EVM transaction: ERC-20 Transfer logs to deposit addresses, the native-receipt
// event of deposit-address contracts, and plain native transfers. Shared by the Base and Arbitrum
// readers, which differ only in their EvmChainData.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "infra/containers/sharded_map.hpp"
#include "infra/eth/eth_types.hpp"
#include "ledger/minter_records.hpp"
#include "ledger/pubkey.hpp"
#include "tidemark/chains/evm/util.hpp"
#include "tidemark/chains/minter_lookup.hpp"
#include "tidemark/models/cross_chain_deposit.hpp"
#include "tidemark/quorvia/evm_owner_map.hpp"
#include "tidemark/quorvia/pass_owners.hpp"

namespace tidemark::chains::evm {

// The account cache's maps, as the extraction reads them; the owners as a pass found them.
using OwnerMap = EvmOwnerMap;
using Owners = OwnerLookup<eth::Address>;
using chains::UnifiedMintMaps;
using chains::WhitelistMap;

struct EvmChainData {
  std::uint32_t chain_id;
  // The chain's wrapped-native token, in EIP-55 form; native coin counts as this token.
  std::string_view wrapped_native;
};

inline constexpr EvmChainData kBaseChainData{8453, "0x4200000000000000000000000000000000000006"};
inline constexpr EvmChainData kArbChainData{42161, "0x82aF49447D8a07e3bd95BD0d56f35241523fBab1"};

// ERC-20 Transfer(address,address,uint256).
inline constexpr eth::H256 kTransferTopic = {
    0xdd, 0xf2, 0x52, 0xad, 0x1b, 0xe2, 0xc8, 0x9b, 0x69, 0xc2, 0xb0, 0x68, 0xfc, 0x37, 0x8d, 0xaa,
    0x95, 0x2b, 0xa7, 0xf1, 0x63, 0xc4, 0xa1, 0x16, 0x28, 0xf5, 0x5a, 0x4d, 0xf5, 0x23, 0xb3, 0xef};
// Emitted by deposit-address contracts when they receive native coin; data = the amount.
inline constexpr eth::H256 kNativeReceiptTopic = {
    0xdc, 0x58, 0x56, 0xb3, 0xd7, 0xb3, 0x10, 0x7a, 0xfc, 0x1a, 0x59, 0x86, 0x3f, 0x37, 0x74, 0x52,
    0xf2, 0x10, 0x53, 0x6a, 0x45, 0x52, 0x6c, 0x9b, 0x4e, 0xa9, 0xc9, 0xb0, 0x29, 0x80, 0xe6, 0xd6};

// Transaction hash -> its receipt, pointing into the block's receipt list.
using ReceiptIndex = boost::unordered_flat_map<eth::H256, const eth::Receipt*, eth::H256Hash>;

// The index of a block's receipts; of several receipts with one hash the last one wins.
ReceiptIndex build_receipt_index(std::span<const eth::Receipt> receipts);

inline const eth::Receipt* find_receipt(const ReceiptIndex& index, const eth::H256& tx_hash) {
  auto it = index.find(tx_hash);
  return it == index.end() ? nullptr : it->second;
}

// EIP-55 texts of the addresses of one transaction that may be deposit addresses: Transfer
// recipients and native-receipt emitters in log order, then `to`. Duplicates are kept.
std::vector<std::string> collect_candidate_deposit_addresses(const eth::Transaction& tx,
                                                             const eth::Receipt* receipt);

// The union of the candidates of every transaction of a block, each address once, in no
// particular order.
std::vector<eth::Address> collect_block_candidates(const std::vector<eth::Transaction>& txs,
                                                   const ReceiptIndex& index);

// The deposits of one transaction. Nothing when no sum exceeds its token's minimum; never an
// error. Reads the maps only; writes no log line.
models::ExtractionOutcome transform(const EvmChainData& chain, Owners evm_deposit_owners,
                                    const WhitelistMap& whitelisted_deposit_mints,
                                    const UnifiedMintMaps& unified_mint_maps,
                                    const eth::Transaction& tx, const eth::Receipt* receipt,
                                    std::int64_t detection_time_ms);

// One transaction's extraction step: its receipt from the index, `transform`, and only deposit
// data passed on.
std::optional<models::ExtractedDepositData> extract_transaction(
    const EvmChainData& chain, Owners evm_deposit_owners,
    const WhitelistMap& whitelisted_deposit_mints, const UnifiedMintMaps& unified_mint_maps,
    const eth::Transaction& tx, const ReceiptIndex& index, std::int64_t detection_time_ms);

// The extraction step over a whole block on the data-parallel pool; results in transaction order.
std::vector<models::ExtractedDepositData> extract_block(
    const EvmChainData& chain, Owners evm_deposit_owners,
    const WhitelistMap& whitelisted_deposit_mints, const UnifiedMintMaps& unified_mint_maps,
    const std::vector<eth::Transaction>& txs, const ReceiptIndex& index,
    std::int64_t detection_time_ms);

}  // namespace tidemark::chains::evm
