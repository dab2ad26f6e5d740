#pragma once

// Builders of Geyser block updates for tests and benchmarks: transactions described by their
// keys and balances, made into the protobuf messages the feed receives.

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "geyser.pb.h"
#include "ledger/pubkey.hpp"

namespace tidemark::test {

struct TokenBalancePlan {
  std::uint32_t account_index = 0;
  std::string mint;
  std::string amount;
  std::string owner;  // base58, or empty
  std::uint32_t decimals = 6;
};

struct SolanaTxPlan {
  std::array<std::uint8_t, 64> signature{};
  std::vector<quorvia::Pubkey> keys;  // static account keys; the first pays the fee
  std::vector<std::uint64_t> pre_balances;
  std::vector<std::uint64_t> post_balances;
  std::vector<TokenBalancePlan> pre_tokens;
  std::vector<TokenBalancePlan> post_tokens;
  std::optional<std::string> err;  // the error's bytes; absent for a successful transaction
  std::vector<quorvia::Pubkey> loaded_writable;  // makes a version-0 message
  std::vector<quorvia::Pubkey> loaded_readonly;
  std::vector<std::string> log_messages;
};

// A signature whose 64 bytes are all `b`.
std::array<std::uint8_t, 64> signature_of(std::uint8_t b);
// A key whose 32 bytes are all `b`.
quorvia::Pubkey key_filled(std::uint8_t b);

// `payer` sends `lamports` to `to` and pays a 5000-lamport fee.
SolanaTxPlan sol_transfer(std::uint8_t sig, const quorvia::Pubkey& payer, const quorvia::Pubkey& to,
                          std::uint64_t lamports);

// The token account at index 1 (owned by `owner`) of `mint` goes from `before` to `after`; another
// account of the transaction keeps a balance so that the pre list is never empty.
SolanaTxPlan token_transfer(std::uint8_t sig, const std::string& mint, const quorvia::Pubkey& owner,
                            std::uint64_t before, std::uint64_t after);

// Two transactions with four deposits, two per (transaction, deposit address), signed `sig` and
// `sig + 1`: `sol_and_wsol` gains 2,000 lamports and 5,000 of wrapped SOL on a token account it
// owns; `two_accounts` owns two token accounts of `mint` that gain 300 and 400.
std::vector<SolanaTxPlan> two_deposits_per_pair(std::uint8_t sig,
                                                const quorvia::Pubkey& sol_and_wsol,
                                                const quorvia::Pubkey& two_accounts,
                                                const std::string& mint);

geyser::SubscribeUpdateTransactionInfo make_entry(const SolanaTxPlan& plan, std::uint64_t index);
geyser::SubscribeUpdateBlock make_block(std::uint64_t slot, const std::vector<SolanaTxPlan>& txs);
// A random key.
quorvia::Pubkey random_key(std::mt19937_64& rng);

inline const std::string kUsdcMint = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";

// `entries` transactions shaped like a mainnet block's: two thirds vote-like (3 keys, no token
// balances, two log lines), the rest with 8-20 keys, 2-6 USDC token balances and 8 log lines.
// With deposit addresses given, every third of those others pays one of them: in SOL (as key 1)
// on even positions, and always as the owner of its first token balance.
std::vector<SolanaTxPlan> mainnet_like_entries(std::mt19937_64& rng, int entries,
                                               std::span<const quorvia::Pubkey> deposit_addresses);

// The update carrying the block.
geyser::SubscribeUpdate block_update(std::uint64_t slot, const std::vector<SolanaTxPlan>& txs);

}  // namespace tidemark::test
