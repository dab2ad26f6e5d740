#pragma once

// Deposits of one Sui transaction block: the positive balance changes owned by deposit
// addresses, in whitelisted coin types, above the coin's minimum.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "infra/sui/types.hpp"
#include "ledger/pubkey.hpp"
#include "tidemark/chains/minter_lookup.hpp"
#include "tidemark/chains/sui/owed_page.hpp"
#include "tidemark/models/cross_chain_deposit.hpp"
#include "tidemark/quorvia/pass_owners.hpp"
#include "tidemark/quorvia/sui_owner_map.hpp"

namespace tidemark::chains::sui {

inline constexpr std::string_view kTarget = "tidemark::chains::sui::sui_reader";
inline constexpr std::uint32_t kSuiChainId = 101;

// Sui address text ("0x" and 64 lower-case hex digits) -> owning ledger account, also by bytes.
using OwnerMap = SuiOwnerMap;
// The owners as a pass found them, or a map as it stands.
using Owners = OwnerLookup<tidemark::sui::SuiAddress>;

// The deposits of one transaction, one per qualifying balance change, in list order. Nothing when
// none qualifies; never an error. Reads the maps only; its one log line is the WARN of a balance
// change whose owner has no address.
models::ExtractionOutcome transform(Owners sui_deposit_owners,
                                    const WhitelistMap& whitelisted_deposit_mints,
                                    const UnifiedMintMaps& unified_mint_maps,
                                    const tidemark::sui::SuiTransaction& tx,
                                    std::int64_t detection_time_ms);

// The address texts of the transaction's balance-change owners that have an address.
std::unordered_set<std::string> collect_candidate_deposit_addresses(
    const tidemark::sui::SuiTransaction& tx);
// Their union over a page's transactions.
std::unordered_set<std::string> collect_candidate_deposit_addresses(
    const std::vector<const tidemark::sui::SuiTransaction*>& txs);
// The addresses themselves, repeats included, for a pass's owner lookup.
std::vector<tidemark::sui::SuiAddress> collect_candidate_addresses(
    const std::vector<const tidemark::sui::SuiTransaction*>& txs);

// `transform` of every transaction on the data-parallel pool; the deposit data in the order of
// `txs`. With `owed`, the positive balance changes to addresses without an owner that would be
// deposits once an owner is known are added to it.
std::vector<models::ExtractedDepositData> extract_transactions(
    Owners sui_deposit_owners, const WhitelistMap& whitelisted_deposit_mints,
    const UnifiedMintMaps& unified_mint_maps,
    const std::vector<const tidemark::sui::SuiTransaction*>& txs, std::int64_t detection_time_ms,
    OwedPage* owed = nullptr);

// The deposit data of the owed gains whose address has an owner in `owners`, in the
// transactions' order, each made as `transform` makes it.
std::vector<models::ExtractedDepositData> settle(const OwedPage& owed, Owners owners,
                                                 const WhitelistMap& whitelisted_deposit_mints,
                                                 const UnifiedMintMaps& unified_mint_maps,
                                                 std::int64_t detection_time_ms);

}  // namespace tidemark::chains::sui
