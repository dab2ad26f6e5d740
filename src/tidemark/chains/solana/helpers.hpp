#pragma once

// Decoding of Geyser block updates into the confirmed block and its JSON-parsed encoding. Each
// decoder consumes its message: byte strings, texts and lists move into the result.

#include <cstdint>
#include <string>
#include <string_view>

#include "infra/error.hpp"
#include "infra/solana/transaction_status.hpp"

namespace geyser {
class SubscribeUpdateBlock;
}
namespace solana::storage::ConfirmedBlock {
class Transaction;
class TransactionStatusMeta;
class TokenBalance;
class Reward;
class MessageAddressTableLookup;
}  // namespace solana::storage::ConfirmedBlock

namespace tidemark::chains::solana {

namespace pb = ::solana::storage::ConfirmedBlock;
using namespace ::tidemark::solana;

inline constexpr std::string_view kHelpersTarget = "tidemark::chains::solana::helpers";

// The block's transactions decoded on the data-parallel pool (an entry that fails is left out
// with an ERROR line, the others keep their order), then encoded with JSON-parsed transactions.
Result<UiConfirmedBlock> decode_block(geyser::SubscribeUpdateBlock&& block);

Result<VersionedTransaction> decode_transaction(pb::Transaction&& tx);
Result<TransactionStatusMeta> decode_transaction_meta(pb::TransactionStatusMeta&& meta);
TransactionTokenBalance decode_token_balance(pb::TokenBalance&& balance);
Reward decode_reward(pb::Reward&& reward);
Result<MessageAddressTableLookup> decode_message_address_lookup(
    pb::MessageAddressTableLookup&& lookup);

// The UI amount text of a raw amount with `decimals` decimals: 1500000 with 6 gives "1.5". An
// amount that is not an unsigned 64-bit decimal counts as 0.
std::string ui_amount_text(std::string_view amount, std::uint8_t decimals);

}  // namespace tidemark::chains::solana
