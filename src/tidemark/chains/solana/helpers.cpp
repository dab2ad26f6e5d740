/*
 * Turns one Geyser block update into a confirmed block with JSON-parsed transactions. The entries
 * are decoded in parallel, each one's transaction first and its status meta second; the survivors
 * are then gathered in order and handed to the encoder. The decoders move strings and lists out of
 * the protobuf messages, so a message can be decoded only once. A key or hash of the wrong length,
 * or a required part that is absent, fails its transaction, and that failure ends as a log line
 * and a dropped entry rather than as a failed block.
 */
#include "tidemark/chains/solana/helpers.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "geyser.pb.h"
#include "infra/codec/decimal.hpp"
#include "infra/log.hpp"

namespace tidemark::chains::solana {

namespace {

// The low 8 bits: the protocol widens these counts and indexes to 32 bits.
std::uint8_t low8(std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xff); }

// Bytes as decimal numbers for an error text: the bytes 1, 2, 255 give "[1, 2, 255]". The cast to
// unsigned char matters because plain char may be signed, and 255 would then print as -1.
std::string byte_list(const std::string& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
  return out;
}

// N comes from the target array, so the length check always fits the copy. On a mismatch `out` is
// left as it was, and the caller decides between an error and a filler value.
template <std::size_t N>
bool copy_exact(const std::string& bytes, std::array<std::uint8_t, N>& out) {
  if (bytes.size() != N) return false;
  std::memcpy(out.data(), bytes.data(), N);
  return true;
}

// The text states 32 bytes whatever the caller's target is, so use it only for 32-byte fields.
std::unexpected<Error> wrong_length(std::string_view what, std::size_t size) {
  return fail(fmt::format("{} must be 32 bytes, got {}", what, size));
}

// Instructions refer to accounts by position, so the keys keep their list order and one key of a
// wrong length fails the whole list instead of being skipped, which would shift the later ones.
Result<std::vector<Key>> decode_keys(google::protobuf::RepeatedPtrField<std::string>& list,
                                     std::string_view what) {
  std::vector<Key> keys(static_cast<std::size_t>(list.size()));
  for (int i = 0; i < list.size(); ++i)
    if (!copy_exact(list.Get(i), keys[i])) return wrong_length(what, list.Get(i).size());
  return keys;
}

// Account indexes and data stay byte strings and are moved, which leaves the protobuf list in
// place with emptied instructions.
std::vector<CompiledInstruction> decode_instructions(
    google::protobuf::RepeatedPtrField<pb::CompiledInstruction>& list) {
  std::vector<CompiledInstruction> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  for (auto& ix : list)
    out.push_back({low8(ix.program_id_index()), std::move(*ix.mutable_accounts()),
                   std::move(*ix.mutable_data())});
  return out;
}

// T has to be named by the caller, as it cannot be deduced. Each item reaches `decode` as an
// rvalue, so the list is spent afterwards; the result has its order and length.
template <class T, class F>
std::vector<T> decode_each(auto& list, F decode) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  for (auto& item : list) out.push_back(decode(std::move(item)));
  return out;
}

// The first signature is a Solana transaction's id. The placeholder covers an empty list, on which
// front() would be undefined.
std::string signature_text(const VersionedTransaction& tx) {
  if (tx.signatures.empty()) return "<no signature>";
  return base58_text(tx.signatures.front());
}

// One entry of the update: the transaction with its status meta, or nothing (logged).
std::optional<VersionedTransactionWithStatusMeta> decode_entry(
    geyser::SubscribeUpdateTransactionInfo& entry, std::size_t position) {
  // Until the transaction is decoded there is no signature to name it by, so these failures are
  // logged with the entry's position in the update.
  auto entry_failed = [&](const Error& e) {
    log::error(kHelpersTarget, "Failed to decode transaction entry {} of the block: {}", position,
               e.describe());
    return std::nullopt;
  };
  if (!entry.has_transaction()) return entry_failed(Error("transaction is required"));
  auto tx = decode_transaction(std::move(*entry.mutable_transaction()));
  if (!tx) return entry_failed(tx.error());
  if (!entry.has_meta()) return entry_failed(Error("meta is required"));
  // The transaction is already decoded here, so a failure from this point on can name its
  // signature. `*tx` must not be moved from before that log line.
  auto meta = decode_transaction_meta(std::move(*entry.mutable_meta()));
  if (!meta) {
    log::error(kHelpersTarget, "Failed to decode transaction meta for transaction: {} due to: {}",
               signature_text(*tx), meta.error().describe());
    return std::nullopt;
  }
  return VersionedTransactionWithStatusMeta{std::move(*tx), std::move(*meta)};
}

}  // namespace

// Works on digits rather than floating point, so no precision is lost. With 6 decimals, "5" is
// padded to "0000005", gets its point as "0.000005" and stays so; "10000000" becomes "10.000000",
// then "10." and finally "10".
std::string ui_amount_text(std::string_view amount, std::uint8_t decimals) {
  auto value = parse_unsigned_decimal<std::uint64_t>(amount).value_or(0);
  std::string digits = std::to_string(value);
  if (decimals == 0) return digits;
  // Pads to at least one digit more than the decimals, so that a digit always stands before the
  // point and the subtraction below cannot wrap.
  if (digits.size() < std::size_t{decimals} + 1)
    digits.insert(0, std::size_t{decimals} + 1 - digits.size(), '0');
  digits.insert(digits.size() - decimals, 1, '.');
  while (digits.back() == '0') digits.pop_back();
  // The point stops the stripping of zeros, so zeros of the whole part survive; a point left at
  // the end goes too. An amount of 0 ends as "0".
  if (digits.back() == '.') digits.pop_back();
  return digits;
}

Result<MessageAddressTableLookup> decode_message_address_lookup(
    pb::MessageAddressTableLookup&& lookup) {
  MessageAddressTableLookup out;
  if (!copy_exact(lookup.account_key(), out.account_key))
    return wrong_length("address table lookup key", lookup.account_key().size());
  out.writable_indexes = std::move(*lookup.mutable_writable_indexes());
  out.readonly_indexes = std::move(*lookup.mutable_readonly_indexes());
  return out;
}

// Decodes signatures, then the message parts shared by both formats, and last picks the format
// from the `versioned` flag. Any error returns at once and the half-built transaction is
// discarded.
Result<VersionedTransaction> decode_transaction(pb::Transaction&& tx) {
  VersionedTransaction out;
  out.signatures.resize(static_cast<std::size_t>(tx.signatures_size()));
  for (int i = 0; i < tx.signatures_size(); ++i) {
    // A signature of another length stands as all zeros, so count and order stay.
    if (!copy_exact(tx.signatures(i), out.signatures[i])) out.signatures[i].fill(0);
  }
  if (!tx.has_message()) return fail("message is required");
  auto& m = *tx.mutable_message();
  // An absent protobuf message reads as defaults, so without this check a missing header would
  // pass as one with zero signers.
  if (!m.has_header()) return fail("header is required");
  MessageHeader header{low8(m.header().num_required_signatures()),
                       low8(m.header().num_readonly_signed_accounts()),
                       low8(m.header().num_readonly_unsigned_accounts())};
  auto keys = decode_keys(*m.mutable_account_keys(), "account key");
  if (!keys) return std::unexpected(std::move(keys.error()));
  Hash blockhash{};
  if (!copy_exact(m.recent_blockhash(), blockhash))
    return wrong_length("recent blockhash", m.recent_blockhash().size());
  auto instructions = decode_instructions(*m.mutable_instructions());
  // A legacy message has no place for address table lookups, so it returns before they are read;
  // lookups sent with one are ignored.
  if (!m.versioned()) {
    out.message = LegacyMessage{header, std::move(*keys), blockhash, std::move(instructions)};
    return out;
  }
  std::vector<MessageAddressTableLookup> lookups;
  lookups.reserve(static_cast<std::size_t>(m.address_table_lookups_size()));
  for (auto& l : *m.mutable_address_table_lookups()) {
    auto lookup = decode_message_address_lookup(std::move(l));
    if (!lookup) return std::unexpected(std::move(lookup.error()));
    lookups.push_back(std::move(*lookup));
  }
  out.message =
      V0Message{header, std::move(*keys), blockhash, std::move(instructions), std::move(lookups)};
  return out;
}

TransactionTokenBalance decode_token_balance(pb::TokenBalance&& balance) {
  TransactionTokenBalance out;
  out.account_index = low8(balance.account_index());
  out.mint = std::move(*balance.mutable_mint());
  auto& ui = *balance.mutable_ui_token_amount();  // an absent message reads as all defaults
  const double amount = ui.ui_amount();
  // A protobuf double that was not sent reads as 0, so a zero amount and an absent one look alike;
  // both leave the optional `ui_amount` unset, while 1.5 is kept.
  if (std::fabs(amount) > std::numeric_limits<double>::epsilon())
    out.ui_token_amount.ui_amount = amount;
  // Decimals and raw amount have to be in `out` before the text below, since its fallback computes
  // from them when the update carries no amount text.
  out.ui_token_amount.decimals = low8(ui.decimals());
  out.ui_token_amount.amount = std::move(*ui.mutable_amount());
  out.ui_token_amount.ui_amount_string =
      ui.ui_amount_string().empty()
          ? ui_amount_text(out.ui_token_amount.amount, out.ui_token_amount.decimals)
          : std::move(*ui.mutable_ui_amount_string());
  out.owner = std::move(*balance.mutable_owner());
  out.program_id = std::move(*balance.mutable_program_id());
  return out;
}

Reward decode_reward(pb::Reward&& reward) {
  Reward out;
  out.pubkey = std::move(*reward.mutable_pubkey());
  out.lamports = reward.lamports();
  out.post_balance = reward.post_balance();
  switch (reward.reward_type()) {
    case pb::Fee:
      out.reward_type = RewardType::Fee;
      break;
    case pb::Rent:
      out.reward_type = RewardType::Rent;
      break;
    case pb::Staking:
      out.reward_type = RewardType::Staking;
      break;
    case pb::Voting:
      out.reward_type = RewardType::Voting;
      break;
    // Any other reward type leaves `reward_type` as a fresh Reward has it, and the reward itself
    // is kept.
    default:
      break;
  }
  // The commission arrives as text. It must fit 8 bits: "7" gives 7, while an empty text or "256"
  // gives no commission.
  out.commission = parse_unsigned_decimal<std::uint8_t>(reward.commission());
  return out;
}

Result<TransactionStatusMeta> decode_transaction_meta(pb::TransactionStatusMeta&& meta) {
  TransactionStatusMeta out;
  // The error arrives as serialized bytes. If they cannot be decoded the whole meta fails, so a
  // failed transaction cannot pass for one without an error.
  if (meta.has_err()) {
    const auto& bytes = meta.err().err();
    auto err = decode_transaction_error(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!err) return std::unexpected(std::move(err.error()));
    out.err = std::move(*err);
  }
  // Both address lists are checked before any is decoded: the results of decode_keys are
  // dereferenced below without a test, and the errors here show the offending bytes, not just
  // their count.
  for (int i = 0; i < meta.loaded_writable_addresses_size(); ++i) {
    const auto& a = meta.loaded_writable_addresses(i);
    if (a.size() != 32) return fail("Invalid writable address: " + byte_list(a));
  }
  for (int i = 0; i < meta.loaded_readonly_addresses_size(); ++i) {
    const auto& a = meta.loaded_readonly_addresses(i);
    if (a.size() != 32) return fail("Invalid readonly address: " + byte_list(a));
  }
  // Lengths were checked above.
  out.loaded_addresses.writable = *decode_keys(*meta.mutable_loaded_writable_addresses(), "");
  out.loaded_addresses.readonly = *decode_keys(*meta.mutable_loaded_readonly_addresses(), "");

  out.fee = meta.fee();
  out.pre_balances.assign(meta.pre_balances().begin(), meta.pre_balances().end());
  out.post_balances.assign(meta.post_balances().begin(), meta.post_balances().end());
  // A repeated protobuf field cannot tell "not recorded" from "empty", so a separate flag does.
  // With the flag set the optional stays empty; otherwise it holds a list, possibly of length
  // zero. Log messages follow the same rule.
  if (!meta.inner_instructions_none()) {
    auto& list = out.inner_instructions.emplace();
    list.reserve(static_cast<std::size_t>(meta.inner_instructions_size()));
    for (auto& inner : *meta.mutable_inner_instructions()) {
      InnerInstructions decoded{low8(inner.index()), {}};
      decoded.instructions.reserve(static_cast<std::size_t>(inner.instructions_size()));
      for (auto& ix : *inner.mutable_instructions())
        decoded.instructions.push_back(
            {{low8(ix.program_id_index()), std::move(*ix.mutable_accounts()),
              std::move(*ix.mutable_data())},
             std::nullopt});
      list.push_back(std::move(decoded));
    }
  }
  if (!meta.log_messages_none()) {
    auto& logs = out.log_messages.emplace();
    logs.reserve(static_cast<std::size_t>(meta.log_messages_size()));
    for (auto& line : *meta.mutable_log_messages()) logs.push_back(std::move(line));
  }
  out.pre_token_balances = decode_each<TransactionTokenBalance>(
      *meta.mutable_pre_token_balances(),
      [](auto&& b) { return decode_token_balance(std::move(b)); });
  out.post_token_balances = decode_each<TransactionTokenBalance>(
      *meta.mutable_post_token_balances(),
      [](auto&& b) { return decode_token_balance(std::move(b)); });
  out.rewards = decode_each<Reward>(*meta.mutable_rewards(),
                                    [](auto&& r) { return decode_reward(std::move(r)); });
  // Return data needs both the flag clear and the message present; a program id that is not 32
  // bytes fails the whole meta.
  if (!meta.return_data_none() && meta.has_return_data()) {
    auto& rd = *meta.mutable_return_data();
    TransactionReturnData data;
    if (!copy_exact(rd.program_id(), data.program_id))
      return wrong_length("return data program id", rd.program_id().size());
    data.data = std::move(*rd.mutable_data());
    out.return_data = std::move(data);
  }
  if (meta.has_compute_units_consumed()) out.compute_units_consumed = meta.compute_units_consumed();
  return out;
}

Result<UiConfirmedBlock> decode_block(geyser::SubscribeUpdateBlock&& block) {
  auto& entries = *block.mutable_transactions();
  // One slot per entry, sized before the loop, lets the workers write without a lock: each index
  // is touched by one worker, which also consumes only the entry of that index.
  std::vector<std::optional<VersionedTransactionWithStatusMeta>> slots(
      static_cast<std::size_t>(entries.size()));
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slots.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i)
                        slots[i] = decode_entry(entries[static_cast<int>(i)], i);
                    });

  VersionedConfirmedBlock confirmed;
  confirmed.previous_blockhash = std::move(*block.mutable_parent_blockhash());
  confirmed.blockhash = std::move(*block.mutable_blockhash());
  confirmed.parent_slot = block.parent_slot();
  if (block.has_block_time()) confirmed.block_time = block.block_time().timestamp();
  if (block.has_block_height()) confirmed.block_height = block.block_height().block_height();
  // Gathers the slots in index order, whichever worker finished first. Empty slots close up: if
  // entry 1 of 0, 1, 2 failed, entry 2 becomes the second transaction, so positions here can
  // differ from those in the log lines.
  confirmed.transactions.reserve(slots.size());
  for (auto& slot : slots)
    if (slot) confirmed.transactions.push_back(std::move(*slot));
  return encode_block_json_parsed(std::move(confirmed));
}

}  // namespace tidemark::chains::solana
