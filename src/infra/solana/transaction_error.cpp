/*
 * Decodes a transaction error from bytes in one forward pass. One cursor is shared by the outer
 * decoder and the instruction-error decoder, so the nested value is read from exactly where the
 * outer fields ended. Each step checks its result before the next one reads, and the first failure
 * is passed up unchanged.
 */
#include "infra/solana/transaction_error.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string>

namespace tidemark::solana {

namespace {

// A cursor over borrowed bytes, which must outlive it. Each read checks the length before moving,
// so a failed read leaves pos_ unchanged and pos_ never passes the end; remaining() therefore
// cannot wrap.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Result<std::uint8_t> u8() {
    if (remaining() < 1) return eof();
    return bytes_[pos_++];
  }
  Result<std::uint32_t> u32() {
    if (remaining() < 4) return eof();
    std::uint32_t v = 0;
    // Goes from the highest byte down, so the result doesn't depend on the host's byte order: 2C
    // 01 00 00 gives 300.
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes_[pos_ + i];
    pos_ += 4;
    return v;
  }
  Result<std::uint64_t> u64() {
    if (remaining() < 8) return eof();
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | bytes_[pos_ + i];
    pos_ += 8;
    return v;
  }
  Result<std::string> text(std::uint64_t len) {
    // Compared at 64 bits before anything is allocated, so a huge claimed length fails here.
    if (remaining() < len) return eof();
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), len);
    pos_ += len;
    return s;
  }
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  static std::unexpected<Error> eof() { return fail("io error: unexpected end of file"); }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

std::unexpected<Error> bad_tag(std::uint32_t tag, std::size_t count) {
  return fail(
      fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", tag, count));
}

Result<InstructionError> read_instruction_error(Reader& r) {
  using Kind = InstructionError::Kind;
  auto tag = r.u32();
  if (!tag) return std::unexpected(tag.error());
  // The range check must precede the cast, so that kind is always a declared variant.
  if (*tag >= InstructionError::kKindCount) return bad_tag(*tag, InstructionError::kKindCount);
  auto kind = static_cast<Kind>(*tag);
  if (kind == Kind::Custom) {
    auto code = r.u32();
    if (!code) return std::unexpected(code.error());
    return InstructionError::custom(*code);
  }
  if (kind == Kind::BorshIoError) {
    // The instruction error ends the bytes, so a length that follows can only be the text of
    // the older form.
    if (r.remaining() < 8) return InstructionError::borsh_io_error("");
    // Cannot fail, since eight bytes are known to remain; the text after it still can.
    auto len = r.u64();
    auto text = r.text(*len);
    if (!text) return std::unexpected(text.error());
    return InstructionError::borsh_io_error(std::move(*text));
  }
  return InstructionError(kind);
}

}  // namespace

Result<TransactionError> decode_transaction_error(std::span<const std::uint8_t> bytes) {
  using Kind = TransactionError::Kind;
  Reader r(bytes);
  auto tag = r.u32();
  if (!tag) return std::unexpected(tag.error());
  if (*tag >= TransactionError::kKindCount) return bad_tag(*tag, TransactionError::kKindCount);
  auto kind = static_cast<Kind>(*tag);
  switch (kind) {
    // For example, 02, then the tag of Custom, then 01 00 00 00 is custom error 1 at instruction
    // 2.
    case Kind::InstructionError: {
      auto index = r.u8();
      if (!index) return std::unexpected(index.error());
      auto inner = read_instruction_error(r);
      if (!inner) return std::unexpected(inner.error());
      return TransactionError::instruction_error(*index, std::move(*inner));
    }
    case Kind::DuplicateInstruction:
    case Kind::InsufficientFundsForRent:
    case Kind::ProgramExecutionTemporarilyRestricted: {
      auto index = r.u8();
      if (!index) return std::unexpected(index.error());
      if (kind == Kind::DuplicateInstruction)
        return TransactionError::duplicate_instruction(*index);
      if (kind == Kind::InsufficientFundsForRent)
        return TransactionError::insufficient_funds_for_rent(*index);
      return TransactionError::program_execution_temporarily_restricted(*index);
    }
    // The remaining kinds are built from the tag alone; no further bytes are read.
    default:
      return TransactionError(kind);
  }
}

}  // namespace tidemark::solana
