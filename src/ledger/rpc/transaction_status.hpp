/*
 * Plain value types for the instructions and return data of a transaction status, filled by the
 * JSON readers and rendered by debug(). A group of inner instructions holds instructions that are
 * compiled or parsed, and a parsed one is fully or partially decoded.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "infra/json/json_any.hpp"

namespace quorvia::rpc {

// Refers to its program and accounts by one-byte numbers, where the partially decoded form holds
// strings.
struct UiCompiledInstruction {
  std::uint8_t program_id_index = 0;
  std::vector<std::uint8_t> accounts;
  std::string data;
  // Empty means no height was given, which stays distinct from a height of 0.
  std::optional<std::uint32_t> stack_height;

  std::string debug() const;
};

struct ParsedInstruction {
  std::string program;
  std::string program_id;
  tidemark::json::Any parsed;
  std::optional<std::uint32_t> stack_height;

  std::string debug() const;
};

struct UiPartiallyDecodedInstruction {
  std::string program_id;
  std::vector<std::string> accounts;
  std::string data;
  std::optional<std::uint32_t> stack_height;

  std::string debug() const;
};

// `Parsed` or `PartiallyDecoded`.
struct UiParsedInstruction {
  std::variant<ParsedInstruction, UiPartiallyDecodedInstruction> value;
  std::string debug() const;
};

// `Compiled` or `Parsed`.
struct UiInstruction {
  std::variant<UiCompiledInstruction, UiParsedInstruction> value;
  std::string debug() const;
};

struct UiInnerInstructions {
  std::uint8_t index = 0;
  std::vector<UiInstruction> instructions;

  std::string debug() const;
};

enum class UiReturnDataEncoding : std::uint8_t { Base64 };

struct UiTransactionReturnData {
  std::string program_id;
  std::pair<std::string, UiReturnDataEncoding> data;

  std::string debug() const;
};

}  // namespace quorvia::rpc
