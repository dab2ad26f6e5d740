/*
 * Carries one Solana payment from a played block to the relayer request and the queue event it
 * causes. A random byte drawn at construction fixes both the deposit address and the signature,
 * which ties the seeded owner, the block and the awaited relayer request together. Seeding comes
 * before the deposit, which relies on the registered address.
 */
#include "support/solana_deposit.hpp"

#include <fmt/format.h>

#include <random>

#include "infra/codec/codec.hpp"
#include "ledger/minter_program.hpp"
#include "ledger/pubkey.hpp"
#include "support/geyser_blocks.hpp"
#include "support/redis_admin.hpp"

namespace tidemark::test {

using namespace std::chrono_literals;

namespace {
constexpr const char* kWrappedSol = "So11111111111111111111111111111111111111112";
}

SolanaDepositLeg::SolanaDepositLeg(std::string redis_url) : redis_url_(std::move(redis_url)) {
  // A byte of the run in the deposit address and the signature: runs sharing Redis do not meet.
  run_ = static_cast<std::uint8_t>(0x10 + std::random_device{}() % 0xe0);
  // run_ lies between 0x10 and 0xef, since the remainder above is at most 0xdf.
  deposit_address_ = key_filled(run_).to_string();
  const auto sig = signature_of(run_);
  signature_ = codec::base58_encode(sig);
}

std::string SolanaDepositLeg::chain_config(const std::string& endpoint) {
  return fmt::format("solana;{};;11111111111111111111111111111111;yellowstone_token={}", endpoint,
                     kToken);
}

// The address is the run's own but the signature comes from the caller, so payments meant to be
// distinct need different `sig` values.
SolanaDepositLeg::Payment SolanaDepositLeg::payment(std::uint64_t slot, std::uint8_t sig,
                                                    std::uint64_t lamports) const {
  return {block_update(slot, {sol_transfer(sig, ::quorvia::Pubkey::new_unique(),
                                           key_filled(run_), lamports)}),
          codec::base58_encode(signature_of(sig))};
}

DepositScenario::Step SolanaDepositLeg::seed(DepositScenario& s) {
  s.ledger().add_account({.pubkey = ::quorvia::Pubkey::new_unique().to_string(),
                          .lamports = 1,
                          .data = whitelist_record(kWrappedSol, 1),
                          .owner = ::quorvia::MINTER_PROGRAM_ID.to_string()});
  owner_ = ::quorvia::Pubkey::new_unique().to_string();
  RedisAdmin(redis_url_).add_owner("svm", deposit_address_, owner_);
  return std::nullopt;
}

DepositScenario::Step SolanaDepositLeg::deposit(DepositScenario& s, std::uint64_t lamports) {
  // The reader has no catch-up: the block must come after its subscription.
  if (!server_.wait_for_requests(1, 60s)) return "the service did not subscribe to Geyser";
  // Flipping every bit gives a byte that always differs from run_, for example 0xd5 for 0x2a, so
  // payer and deposit address are filled from different bytes.
  const auto payer = key_filled(static_cast<std::uint8_t>(run_ ^ 0xff));
  if (!server_.play(FakeGeyser::Step::update(
          block_update(kSlot, {sol_transfer(run_, payer, key_filled(run_), lamports)}))))
    return "the Geyser stream closed before the block";
  auto relayed = s.relayed_body(signature_, 60s);
  if (!relayed) return "the relayer received nothing for the Solana deposit";
  // Stored before the event is awaited, so it remains readable when the next wait fails.
  relayer_body_ = std::move(*relayed);
  auto event = s.next_event(30s);
  if (!event) return "no checkpoint event of the Solana deposit reached the queue";
  event_json_ = std::move(*event);
  return std::nullopt;
}

}  // namespace tidemark::test
