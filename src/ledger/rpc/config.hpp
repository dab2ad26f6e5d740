#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ledger/rpc/response.hpp"

namespace quorvia::rpc {

// The commitment level of a query.
enum class Commitment : std::uint8_t { Processed, Confirmed, Finalized };
// "processed", "confirmed", "finalized".
std::string_view to_string(Commitment c);

// The bytes a `Memcmp` compares, in one of three forms.
struct MemcmpEncodedBytes {
  struct Base58 {
    std::string text;
  };
  struct Base64 {
    std::string text;
  };
  struct Bytes {
    std::vector<std::uint8_t> bytes;
  };
  std::variant<Base58, Base64, Bytes> value;
};

struct Memcmp {
  std::uint64_t offset = 0;
  MemcmpEncodedBytes bytes;
};

// One account filter, applied by the node.
struct RpcFilterType {
  struct DataSize {
    std::uint64_t size = 0;
  };
  struct TokenAccountState {};
  std::variant<DataSize, Memcmp, TokenAccountState> value;
};

struct UiDataSliceConfig {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The options of the program-accounts query; unset ones are sent as null, except the
// commitment, which is then left out (the client always sets it).
struct RpcProgramAccountsConfig {
  std::optional<std::vector<RpcFilterType>> filters;
  std::optional<UiAccountEncoding> encoding;
  std::optional<UiDataSliceConfig> data_slice;
  std::optional<Commitment> commitment;
  std::optional<std::uint64_t> min_context_slot;
  std::optional<bool> with_context;
  std::optional<bool> sort_results;
};

}  // namespace quorvia::rpc
