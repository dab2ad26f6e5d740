/*
 * Turns an instruction error into its sentence or its debug form, by using the kind as an index
 * into a text table and adding the payload of the two kinds that carry one.
 */
#include "infra/svm/errors.hpp"

namespace tidemark::svm {

namespace dbg = tidemark::debug;

namespace {

#define TIDEMARK_ERR_TEXT(name, text) {#name, text},
// Expanded from the same list as the enum, so entry i describes the enumerator with value i.
constexpr std::array<VariantText, InstructionError::kKindCount> kInstruction = {
    {TIDEMARK_INSTRUCTION_ERRORS(TIDEMARK_ERR_TEXT)}};
#undef TIDEMARK_ERR_TEXT

const VariantText& entry(InstructionError::Kind kind) {
  return kInstruction[static_cast<std::size_t>(kind)];
}

}  // namespace

InstructionError InstructionError::custom(std::uint32_t code) {
  InstructionError e(Kind::Custom);
  e.code_ = code;
  return e;
}

InstructionError InstructionError::borsh_io_error(std::string text) {
  InstructionError e(Kind::BorshIoError);
  e.text_ = std::move(text);
  return e;
}

std::string_view InstructionError::name(Kind kind) { return entry(kind).name; }

std::string InstructionError::to_string() const {
  const auto& t = entry(kind_);
  switch (kind_) {
    case Kind::Custom:
      // The code is written in hex with its prefix: custom(1) gives "custom program error: 0x1".
      return fmt::format("{}{:#x}", t.text, code_);
    case Kind::BorshIoError:
      return std::string(t.text) + text_;
    default:
      return std::string(t.text);
  }
}

std::string InstructionError::debug() const {
  auto n = name(kind_);
  switch (kind_) {
    case Kind::Custom:
      return dbg::tuple(n, {dbg::of(code_)});
    case Kind::BorshIoError:
      return dbg::tuple(n, {dbg::quote(text_)});
    default:
      return std::string(n);
  }
}

}  // namespace tidemark::svm
