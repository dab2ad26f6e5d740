#pragma once

// The Sui values this service reads from a full node: addresses, transaction digests, object
// owners, Move type tags, signed 128-bit amounts, and the slim record of a transaction block
// (digest, checkpoint, balance changes) that the page reader builds.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/error.hpp"

namespace tidemark::sui {

using Int128 = __int128;

struct SuiAddress {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const SuiAddress&, const SuiAddress&) = default;
};

// "0x" and the 64 lower-case hex digits, in a fixed buffer (no allocation).
struct AddressText {
  char text[66];
  std::string_view view() const { return {text, sizeof text}; }
  std::string str() const { return std::string(view()); }
};

AddressText address_text(const SuiAddress& address);

// "0x" and 1 to 64 hex digits of either case; shorter forms are zero-extended on the left, as
// Move writes the system addresses ("0x2").
Result<SuiAddress> parse_address(std::string_view text);

// Base58 (Bitcoin alphabet) of exactly 32 bytes.
struct TransactionDigest {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const TransactionDigest&, const TransactionDigest&) = default;
};

Result<TransactionDigest> parse_digest(std::string_view text);
std::string digest_text(const TransactionDigest& digest);

// Owner of an object or of a balance, as the node writes it: {"AddressOwner": "0x.."},
// {"ObjectOwner": "0x.."}, {"Shared": {"initial_shared_version": n}}, "Immutable",
// {"ConsensusAddressOwner": {"start_version": n, "owner": "0x.."}}; any other form is Unknown.
struct Owner {
  enum class Kind : std::uint8_t {
    AddressOwner,
    ObjectOwner,
    Shared,
    Immutable,
    ConsensusAddressOwner,
    Unknown
  };
  Kind kind = Kind::Unknown;
  SuiAddress address;  // AddressOwner, ObjectOwner, ConsensusAddressOwner
  std::uint64_t version =
      0;  // Shared: initial_shared_version; ConsensusAddressOwner: start_version

  // The address of an address, object or consensus address owner; an error for the others.
  Result<SuiAddress> get_owner_address() const;
};

// A Move type tag: a primitive, vector<T>, or a struct address::module::name<T, ...>.
struct TypeTag {
  enum class Kind : std::uint8_t {
    Bool,
    U8,
    U16,
    U32,
    U64,
    U128,
    U256,
    Address,
    Signer,
    Vector,
    Struct
  };
  Kind kind = Kind::Bool;
  SuiAddress address;         // Struct
  std::string module;         // Struct
  std::string name;           // Struct
  std::vector<TypeTag> args;  // Vector: its one element type; Struct: its type arguments

  bool is_struct() const { return kind == Kind::Struct; }

  // Every address as "0x" and 64 lower-case hex digits, type arguments in the same form inside
  // angle brackets, separated by "," without space: "0x00..02::sui::SUI".
  std::string to_canonical_string() const;
};

// Reads a type tag text in the short ("0x2::sui::SUI") or the long form, with optional blanks
// between tokens. Nesting deeper than 64 levels is refused.
Result<TypeTag> parse_type_tag(std::string_view text);

// A decimal text with an optional sign, within the signed 128-bit range.
Result<Int128> parse_i128(std::string_view text);

struct BalanceChange {
  Owner owner;
  TypeTag coin_type;
  Int128 amount = 0;
};

// What the service reads of one transaction block response; the node's input, effects, events
// and object changes are passed over.
struct SuiTransaction {
  TransactionDigest digest;
  std::string digest_text;  // as the node wrote it (base58 round-trips exactly)
  std::optional<std::uint64_t> checkpoint;
  std::optional<std::vector<BalanceChange>> balance_changes;
};

// One reply page of "suix_queryTransactionBlocks".
struct TransactionPage {
  std::vector<SuiTransaction> data;
  std::optional<TransactionDigest> next_cursor;
  bool has_next_page = false;
};

}  // namespace tidemark::sui
