#pragma once

// Solana's transaction-status records: the confirmed block with its versioned transactions and
// status metas, and its encoding with JSON-parsed transactions, which is what the deposit
// extraction reads. Records only: they are never written out as JSON text. Byte strings (keys,
// signatures, instruction data) stay bytes; their base58 texts are formed when asked for.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "infra/solana/transaction_error.hpp"

namespace tidemark::solana {

using Key = std::array<std::uint8_t, 32>;
using Hash = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

std::string base58_text(const Key& key);
std::string base58_text(const Signature& signature);

// ---- The confirmed block ----

struct MessageHeader {
  std::uint8_t num_required_signatures = 0;
  std::uint8_t num_readonly_signed_accounts = 0;
  std::uint8_t num_readonly_unsigned_accounts = 0;
};

struct CompiledInstruction {
  std::uint8_t program_id_index = 0;
  std::string accounts;  // one byte per account index
  std::string data;
};

struct MessageAddressTableLookup {
  Key account_key{};
  std::string writable_indexes;  // one byte per index
  std::string readonly_indexes;
};

struct LegacyMessage {
  MessageHeader header;
  std::vector<Key> account_keys;
  Hash recent_blockhash{};
  std::vector<CompiledInstruction> instructions;
};

// A version-0 message: a legacy message plus the address-table lookups.
struct V0Message {
  MessageHeader header;
  std::vector<Key> account_keys;
  Hash recent_blockhash{};
  std::vector<CompiledInstruction> instructions;
  std::vector<MessageAddressTableLookup> address_table_lookups;
};

using VersionedMessage = std::variant<LegacyMessage, V0Message>;

struct VersionedTransaction {
  std::vector<Signature> signatures;
  VersionedMessage message;
};

struct InnerInstruction {
  CompiledInstruction instruction;
  std::optional<std::uint32_t> stack_height;
};

struct InnerInstructions {
  std::uint8_t index = 0;  // of the top-level instruction
  std::vector<InnerInstruction> instructions;
};

struct UiTokenAmount {
  std::optional<double> ui_amount;
  std::uint8_t decimals = 0;
  std::string amount;  // raw integer amount, decimal
  std::string ui_amount_string;
};

// One type for both forms: in the confirmed block owner and program id are always present,
// possibly empty; the encoded block leaves out an empty one.
struct TransactionTokenBalance {
  std::uint8_t account_index = 0;
  std::string mint;
  UiTokenAmount ui_token_amount;
  std::optional<std::string> owner;
  std::optional<std::string> program_id;
};

enum class RewardType : std::uint8_t { Fee, Rent, Staking, Voting };

struct Reward {
  std::string pubkey;
  std::int64_t lamports = 0;
  std::uint64_t post_balance = 0;
  std::optional<RewardType> reward_type;
  std::optional<std::uint8_t> commission;
};

struct LoadedAddresses {
  std::vector<Key> writable;
  std::vector<Key> readonly;
};

struct TransactionReturnData {
  Key program_id{};
  std::string data;
};

struct TransactionStatusMeta {
  std::optional<TransactionError> err;  // absent: the transaction succeeded
  std::uint64_t fee = 0;
  std::vector<std::uint64_t> pre_balances;
  std::vector<std::uint64_t> post_balances;
  std::optional<std::vector<InnerInstructions>> inner_instructions;
  std::optional<std::vector<std::string>> log_messages;
  std::optional<std::vector<TransactionTokenBalance>> pre_token_balances;
  std::optional<std::vector<TransactionTokenBalance>> post_token_balances;
  std::optional<std::vector<Reward>> rewards;
  LoadedAddresses loaded_addresses;
  std::optional<TransactionReturnData> return_data;
  std::optional<std::uint64_t> compute_units_consumed;
};

struct VersionedTransactionWithStatusMeta {
  VersionedTransaction transaction;
  TransactionStatusMeta meta;
};

struct VersionedConfirmedBlock {
  std::string previous_blockhash;
  std::string blockhash;
  std::uint64_t parent_slot = 0;
  std::vector<VersionedTransactionWithStatusMeta> transactions;
  std::vector<Reward> rewards;
  std::optional<std::uint64_t> num_partitions;
  std::optional<std::int64_t> block_time;
  std::optional<std::uint64_t> block_height;
};

// ---- The encoded block (JSON-parsed transactions) ----

enum class ParsedAccountSource : std::uint8_t { Transaction, LookupTable };

// One entry of a parsed message's account keys; position i is account index i.
struct ParsedAccount {
  Key pubkey{};
  bool writable = false;
  bool signer = false;
  std::optional<ParsedAccountSource> source;

  std::string pubkey_text() const { return base58_text(pubkey); }
};

// Instructions are carried in their compiled form (indexes into the account keys and the raw
// data): no program-specific parser is applied.
struct UiParsedMessage {
  std::vector<ParsedAccount> account_keys;
  Hash recent_blockhash{};
  std::vector<CompiledInstruction> instructions;
  std::optional<std::vector<MessageAddressTableLookup>> address_table_lookups;  // version 0 only
};

// A message in its raw form: static keys only.
struct UiRawMessage {
  MessageHeader header;
  std::vector<Key> account_keys;
  Hash recent_blockhash{};
  std::vector<CompiledInstruction> instructions;
  std::optional<std::vector<MessageAddressTableLookup>> address_table_lookups;
};

using UiMessage = std::variant<UiParsedMessage, UiRawMessage>;

struct UiTransaction {
  std::vector<Signature> signatures;
  UiMessage message;
};

// A transaction in one of the binary encodings (base58 or base64 text).
struct EncodedBinaryTransaction {
  std::string data;
  std::string encoding;
};

using EncodedTransaction = std::variant<UiTransaction, EncodedBinaryTransaction>;

using UiInnerInstructions = InnerInstructions;
using UiTransactionTokenBalance = TransactionTokenBalance;
using UiTransactionReturnData = TransactionReturnData;

// The loaded addresses are not listed: a parsed message has them among its account keys.
struct UiTransactionStatusMeta {
  std::optional<TransactionError> err;
  std::uint64_t fee = 0;
  std::vector<std::uint64_t> pre_balances;
  std::vector<std::uint64_t> post_balances;
  std::optional<std::vector<UiInnerInstructions>> inner_instructions;
  std::optional<std::vector<std::string>> log_messages;
  std::optional<std::vector<UiTransactionTokenBalance>> pre_token_balances;
  std::optional<std::vector<UiTransactionTokenBalance>> post_token_balances;
  std::optional<std::vector<Reward>> rewards;
  std::optional<UiTransactionReturnData> return_data;
  std::optional<std::uint64_t> compute_units_consumed;
};

enum class TransactionVersion : std::uint8_t { Legacy, V0 };

struct EncodedTransactionWithStatusMeta {
  EncodedTransaction transaction;
  std::optional<UiTransactionStatusMeta> meta;
  std::optional<TransactionVersion> version;
};

struct UiConfirmedBlock {
  std::string previous_blockhash;
  std::string blockhash;
  std::uint64_t parent_slot = 0;
  std::optional<std::vector<EncodedTransactionWithStatusMeta>> transactions;
  std::optional<std::vector<std::string>> signatures;
  std::optional<std::vector<Reward>> rewards;
  std::optional<std::uint64_t> num_reward_partitions;
  std::optional<std::int64_t> block_time;
  std::optional<std::uint64_t> block_height;
};

// Encodes a confirmed block with JSON-parsed transactions, full transaction details and rewards
// not shown, accepting transactions up to version 0: the only versions a message can have here,
// so it does not fail in practice. Consumes the block.
Result<UiConfirmedBlock> encode_block_json_parsed(VersionedConfirmedBlock&& block);

}  // namespace tidemark::solana
