/*
 * Carries one Sui payment from a transaction appended to the fake node to the relayer request and
 * the queue event it causes. One random number per run yields the coin type, deposit address and
 * digest, so seeding and depositing agree on them without further arguments. Seeding comes first,
 * and the transaction is held back until the service is seen paging.
 */
#include "support/sui_deposit.hpp"

#include <fmt/format.h>

#include <random>

#include "ledger/minter_program.hpp"
#include "ledger/pubkey.hpp"
#include "support/eventually.hpp"
#include "support/redis_admin.hpp"
#include "support/sui_json.hpp"

namespace tidemark::test {

using namespace std::chrono_literals;

SuiDepositLeg::SuiDepositLeg(std::string redis_url) : redis_url_(std::move(redis_url)) {
  std::random_device rd;
  // Two draws fill the high and low 32 bits, which makes it unlikely that runs sharing Redis pick
  // the same values.
  const std::uint64_t run = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  coin_type_ = sui_address(run) + "::tide::TIDE";
  // The next number gives an address different from the package address inside the coin type.
  deposit_address_ = sui_address(run + 1);
  digest_ = sui_digest(run);
}

std::string SuiDepositLeg::chain_config() const {
  return fmt::format("sui;{};{};;", node_.rpc_url(), node_.ws_url());
}

DepositScenario::Step SuiDepositLeg::seed(DepositScenario& s) {
  s.ledger().add_account({.pubkey = ::quorvia::Pubkey::new_unique().to_string(),
                          .lamports = 1,
                          .data = whitelist_record(coin_type_, 1),
                          .owner = ::quorvia::MINTER_PROGRAM_ID.to_string()});
  owner_ = ::quorvia::Pubkey::new_unique().to_string();
  RedisAdmin(redis_url_).add_owner("sui", deposit_address_, owner_);
  return std::nullopt;
}

DepositScenario::Step SuiDepositLeg::deposit(DepositScenario& s, std::uint64_t amount) {
  // The reader starts after the newest transaction: the deposit must come after its start query.
  const auto paging = [&] {
    // A descending query only looks up the newest transaction; the first ascending one shows that
    // the starting point is already settled.
    for (const auto& q : node_.queries())
      if (!q.descending) return true;
    return false;
  };
  if (!eventually(paging, 60s)) return "the service did not page through Sui";
  node_.append(digest_, sui_tx_json({.digest = digest_,
                                     .checkpoint = kCheckpoint,
                                     .balance_changes = {{{address_owner(deposit_address_),
                                                           coin_type_, std::to_string(amount)}}}}));
  // The digest picks out this payment's request.
  auto relayed = s.relayed_body(digest_, 60s);
  if (!relayed) return "the relayer received nothing for the Sui deposit";
  relayer_body_ = std::move(*relayed);
  auto event = s.next_event(30s);
  if (!event) return "no checkpoint event of the Sui deposit reached the queue";
  event_json_ = std::move(*event);
  return std::nullopt;
}

}  // namespace tidemark::test
