/*
 * Turns short transaction plans into the protobuf messages of a Geyser block stream. The plan
 * makers fill in keys, balances and token balances; make_entry() writes one plan out as a
 * transaction with its metadata, make_block() numbers the entries, and block_update() wraps the
 * block as a subscriber receives it. Lamport balances match the keys by position and token
 * balances name theirs by index, so whoever adds a key to a plan must add a balance before and
 * after as well.
 */
#include "support/geyser_blocks.hpp"

namespace tidemark::test {

namespace {

// The raw 32 bytes, not base58 text; the explicit length keeps zero bytes inside the key.
std::string bytes_of(const quorvia::Pubkey& k) {
  return std::string(reinterpret_cast<const char*>(k.bytes().data()), 32);
}

// Mint, owner and amount are text, the amount being a decimal string in the token's smallest unit.
void fill_balance(solana::storage::ConfirmedBlock::TokenBalance& out, const TokenBalancePlan& b) {
  out.set_account_index(b.account_index);
  out.set_mint(b.mint);
  out.set_owner(b.owner);
  out.set_program_id("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA");
  auto& ui = *out.mutable_ui_token_amount();
  ui.set_amount(b.amount);
  ui.set_decimals(b.decimals);
}

}  // namespace

std::array<std::uint8_t, 64> signature_of(std::uint8_t b) {
  std::array<std::uint8_t, 64> s;
  s.fill(b);
  return s;
}

quorvia::Pubkey key_filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> k;
  k.fill(b);
  return quorvia::Pubkey(k);
}

// The payer loses the amount plus the 5000 fee that make_entry() reports. Sending 1'000'000 takes
// it from 10'000'000'000 to 9'998'995'000 and the receiver from 1'000 to 1'001'000. Amounts above
// 9'999'995'000 would wrap the unsigned balance.
SolanaTxPlan sol_transfer(std::uint8_t sig, const quorvia::Pubkey& payer, const quorvia::Pubkey& to,
                          std::uint64_t lamports) {
  SolanaTxPlan t;
  t.signature = signature_of(sig);
  t.keys = {payer, to, key_filled(0)};  // the system program
  t.pre_balances = {10'000'000'000, 1'000, 1};
  t.post_balances = {10'000'000'000 - lamports - 5000, 1'000 + lamports, 1};
  return t;
}

// The owner appears only in the token balances, not among the keys. The payer's token account
// takes the other side, so the sum is kept: going from 0 to 5'000 leaves it 999'995'000, and a
// falling balance raises it instead.
SolanaTxPlan token_transfer(std::uint8_t sig, const std::string& mint, const quorvia::Pubkey& owner,
                            std::uint64_t before, std::uint64_t after) {
  SolanaTxPlan t;
  t.signature = signature_of(sig);
  const auto payer = key_filled(0x99);
  t.keys = {payer, key_filled(0xa1), key_filled(0xa2), key_filled(0x06)};
  t.pre_balances = {5'000'000, 2'039'280, 2'039'280, 1};
  t.post_balances = {4'995'000, 2'039'280, 2'039'280, 1};
  const std::string payer_text = payer.to_string();
  t.pre_tokens = {{1, mint, std::to_string(before), owner.to_string()},
                  {2, mint, "1000000000", payer_text}};
  t.post_tokens = {{1, mint, std::to_string(after), owner.to_string()},
                   {2, mint, std::to_string(1'000'000'000 + before - after), payer_text}};
  return t;
}

// The first plan credits one address with 5'000 of wrapped SOL and 2'000 native lamports. The
// second credits one owner with the same mint through two token accounts, 300 at index 1 and 400
// at index 4. It uses signatures sig and sig + 1, so the caller must keep both free.
std::vector<SolanaTxPlan> two_deposits_per_pair(std::uint8_t sig,
                                                const quorvia::Pubkey& sol_and_wsol,
                                                const quorvia::Pubkey& two_accounts,
                                                const std::string& mint) {
  auto a =
      token_transfer(sig, "So11111111111111111111111111111111111111112", sol_and_wsol, 0, 5'000);
  a.keys.push_back(sol_and_wsol);
  a.pre_balances.push_back(1'000);
  a.post_balances.push_back(3'000);
  auto b = token_transfer(static_cast<std::uint8_t>(sig + 1), mint, two_accounts, 0, 300);
  // token_transfer() fills indexes 0 to 3, so this key gets index 4, which the token balances
  // below refer to.
  b.keys.push_back(key_filled(0xa3));
  b.pre_balances.push_back(0);
  b.post_balances.push_back(0);
  b.pre_tokens.push_back({4, mint, "0", two_accounts.to_string()});
  b.post_tokens.push_back({4, mint, "400", two_accounts.to_string()});
  return {a, b};
}

geyser::SubscribeUpdateTransactionInfo make_entry(const SolanaTxPlan& plan, std::uint64_t index) {
  geyser::SubscribeUpdateTransactionInfo e;
  const std::string sig(reinterpret_cast<const char*>(plan.signature.data()), 64);
  e.set_signature(sig);
  e.set_index(index);
  auto& tx = *e.mutable_transaction();
  tx.add_signatures(sig);
  auto& m = *tx.mutable_message();
  m.mutable_header()->set_num_required_signatures(1);
  m.mutable_header()->set_num_readonly_unsigned_accounts(1);
  for (const auto& k : plan.keys) m.add_account_keys(bytes_of(k));
  m.set_recent_blockhash(std::string(32, '\x42'));
  auto& ix = *m.add_instructions();
  // The last key stands as the program, so a plan needs at least one key; with three keys the
  // index is 2.
  ix.set_program_id_index(static_cast<std::uint32_t>(plan.keys.size() - 1));
  // The lengths are given because these strings contain zero bytes, at which a plain C string
  // would end.
  ix.set_accounts(std::string("\x00\x01", 2));
  ix.set_data(std::string("\x02\x00\x00\x00", 4));
  // Loaded addresses exist only in versioned transactions. Solana numbers accounts as static keys,
  // then loaded writable, then loaded readonly, so a plan's balances and token indexes must follow
  // that order.
  const bool v0 = !plan.loaded_writable.empty() || !plan.loaded_readonly.empty();
  m.set_versioned(v0);

  auto& meta = *e.mutable_meta();
  // Touching the field would create it, so it is left absent for a transaction that succeeded.
  if (plan.err) meta.mutable_err()->set_err(*plan.err);
  meta.set_fee(5000);
  for (auto b : plan.pre_balances) meta.add_pre_balances(b);
  for (auto b : plan.post_balances) meta.add_post_balances(b);
  for (const auto& b : plan.pre_tokens) fill_balance(*meta.add_pre_token_balances(), b);
  for (const auto& b : plan.post_tokens) fill_balance(*meta.add_post_token_balances(), b);
  for (const auto& k : plan.loaded_writable) meta.add_loaded_writable_addresses(bytes_of(k));
  for (const auto& k : plan.loaded_readonly) meta.add_loaded_readonly_addresses(bytes_of(k));
  for (const auto& line : plan.log_messages) meta.add_log_messages(line);
  meta.set_compute_units_consumed(150);
  return e;
}

// The slot must be at least 10, or the unsigned height wraps: slot 100 gives parent 99 and height
// 90.
geyser::SubscribeUpdateBlock make_block(std::uint64_t slot, const std::vector<SolanaTxPlan>& txs) {
  geyser::SubscribeUpdateBlock b;
  b.set_slot(slot);
  b.set_parent_slot(slot - 1);
  b.set_blockhash("5eykt4UsFv8P8NJdTREpY1vzqKqZKvdpKuc147dw2N9d");
  b.set_parent_blockhash("4sGjMW1sUnHzSxGspuhpqLDx6wiyjNtZAMdL4VZHirAn");
  b.mutable_block_time()->set_timestamp(1'700'000'000);
  b.mutable_block_height()->set_block_height(slot - 10);
  b.set_executed_transaction_count(txs.size());
  for (std::size_t i = 0; i < txs.size(); ++i) *b.add_transactions() = make_entry(txs[i], i);
  return b;
}

geyser::SubscribeUpdate block_update(std::uint64_t slot, const std::vector<SolanaTxPlan>& txs) {
  geyser::SubscribeUpdate u;
  u.add_filters("client");
  *u.mutable_block() = make_block(slot, txs);
  return u;
}

quorvia::Pubkey random_key(std::mt19937_64& rng) {
  std::array<std::uint8_t, 32> k;
  for (auto& b : k) b = static_cast<std::uint8_t>(rng());
  return quorvia::Pubkey(k);
}

// Out of every three entries, two are small vote-like ones and the third is a larger token
// transfer. All variation comes from rng, so the same seed, count and addresses give the same
// plans.
std::vector<SolanaTxPlan> mainnet_like_entries(std::mt19937_64& rng, int entries,
                                               std::span<const quorvia::Pubkey> deposit_addresses) {
  const auto vote_program = random_key(rng);
  std::vector<SolanaTxPlan> txs;
  txs.reserve(static_cast<std::size_t>(entries));
  for (int i = 0; i < entries; ++i) {
    SolanaTxPlan t;
    for (auto& b : t.signature) b = static_cast<std::uint8_t>(rng());
    if (i % 3 != 2) {
      t.keys = {random_key(rng), random_key(rng), vote_program};
      t.pre_balances = {1'000'000'000, 27'000'000, 1};
      t.post_balances = {999'995'000, 27'000'000, 1};
      t.log_messages = {"Program Vote111111111111111111111111111111111111111 invoke [1]",
                        "Program Vote111111111111111111111111111111111111111 success"};
    } else {
      // Between 8 and 20 keys; the lower bound matters for the token indexes below.
      const int nkeys = 8 + static_cast<int>(rng() % 13);
      for (int k = 0; k < nkeys; ++k) t.keys.push_back(random_key(rng));
      // One entry in nine pays a deposit address: 2, 11, 20 and so on. The emptiness check also
      // keeps the modulo below from dividing by zero.
      const bool to_deposit = !deposit_addresses.empty() && i % 9 == 2;
      const auto owner =
          to_deposit ? deposit_addresses[rng() % deposit_addresses.size()] : random_key(rng);
      // Even entries such as 2 and 20 also put the address at index 1, the key that gains
      // 5'000'000 lamports below, so they carry a native deposit too; 11 and 29 carry only the
      // token one.
      if (to_deposit && i % 2 == 0) t.keys[1] = owner;
      for (int k = 0; k < nkeys; ++k) {
        t.pre_balances.push_back(2'039'280 + k);
        t.post_balances.push_back(2'039'280 + k + (k == 1 ? 5'000'000 : 0));
      }
      const int nbal = 2 + static_cast<int>(rng() % 5);
      for (int b = 0; b < nbal; ++b) {
        // At most 6 balances are spread over at least 6 keys from index 2 on, so no index repeats
        // or runs past the keys.
        const auto idx = static_cast<std::uint32_t>(2 + b % (nkeys - 2));
        // Only the first balance belongs to the chosen owner; each one rises by 1'000'000.
        const std::string who = (b == 0 ? owner : random_key(rng)).to_string();
        t.pre_tokens.push_back({idx, kUsdcMint, std::to_string(1'000'000 + b), who});
        t.post_tokens.push_back({idx, kUsdcMint, std::to_string(2'000'000 + b), who});
      }
      for (int l = 0; l < 8; ++l)
        t.log_messages.push_back("Program log: Instruction: Transfer " + std::to_string(rng()));
    }
    txs.push_back(std::move(t));
  }
  return txs;
}

}  // namespace tidemark::test
