#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "infra/json/json_any.hpp"
#include "ledger/pubkey.hpp"

namespace quorvia::rpc {

using Bytes = std::vector<std::uint8_t>;

// How a node encodes account data in a reply.
enum class UiAccountEncoding : std::uint8_t { Binary, Base58, Base64, JsonParsed, Base64Zstd };
// "binary", "base58", "base64", "jsonParsed", "base64+zstd".
std::string_view to_string(UiAccountEncoding e);
// `Binary`, `Base58`, `Base64`, `JsonParsed`, `Base64Zstd`.
std::string_view debug(UiAccountEncoding e);

// The node's structured reading of an account.
struct ParsedAccount {
  std::string program;
  tidemark::json::Any parsed;
  std::uint64_t space = 0;

  std::string debug() const;
  friend bool operator==(const ParsedAccount&, const ParsedAccount&) = default;
};

// Account data as a node sends it.
struct UiAccountData {
  struct LegacyBinary {
    std::string text;  // base58
    friend bool operator==(const LegacyBinary&, const LegacyBinary&) = default;
  };
  struct Json {
    ParsedAccount account;
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct Binary {
    std::string text;
    UiAccountEncoding encoding = UiAccountEncoding::Base64;
    friend bool operator==(const Binary&, const Binary&) = default;
  };

  std::variant<LegacyBinary, Json, Binary> value;

  // The bytes of the data, or none when they cannot be had: the parsed form, "binary" and
  // "jsonParsed" data, and text that does not decode (bad base58 or base64, a bad or cut
  // Zstandard stream).
  std::optional<Bytes> decode() const;
  std::string debug() const;
  friend bool operator==(const UiAccountData&, const UiAccountData&) = default;
};

struct UiAccount {
  std::uint64_t lamports = 0;
  UiAccountData data;
  std::string owner;  // base58
  bool executable = false;
  std::uint64_t rent_epoch = 0;
  std::optional<std::uint64_t> space;

  std::string debug() const;
  friend bool operator==(const UiAccount&, const UiAccount&) = default;
};

struct RpcKeyedAccount {
  std::string pubkey;  // base58
  UiAccount account;

  std::string debug() const;
};

// A node version by Semantic Versioning 2.0.0.
struct RpcApiVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers, without the "-"
  std::string build;  // build metadata, without the "+"

  static std::optional<RpcApiVersion> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const RpcApiVersion&, const RpcApiVersion&) = default;
};

struct RpcResponseContext {
  std::uint64_t slot = 0;
  std::optional<RpcApiVersion> api_version;
};

template <class T>
struct Response {
  RpcResponseContext context;
  T value;
};

// A reply that may come wrapped with its context, or bare.
template <class T>
using OptionalContext = std::variant<Response<T>, T>;

// The payload of either form; the context is dropped.
template <class T>
T take_value(OptionalContext<T>&& reply) {
  if (auto* r = std::get_if<Response<T>>(&reply)) return std::move(r->value);
  return std::move(std::get<T>(reply));
}

// A ledger account with its data decoded.
struct Account {
  std::uint64_t lamports = 0;
  Bytes data;
  Pubkey owner;
  bool executable = false;
  std::uint64_t rent_epoch = 0;

  friend bool operator==(const Account&, const Account&) = default;
};

}  // namespace quorvia::rpc
