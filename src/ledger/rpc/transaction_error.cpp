/*
 * Turns signing failures into text in three shapes: a display message, a debug form and a list of
 * causes. The methods take the name and message of a kind from one table, then add the text or
 * nested error that the kind carries.
 */
#include "ledger/rpc/transaction_error.hpp"

#include <fmt/format.h>

#include <array>

#include "infra/codec/debug_text.hpp"

namespace quorvia::rpc {

namespace dbg = tidemark::debug;

namespace {

using tidemark::svm::VariantText;

#define QUORVIA_ERR_TEXT(name, text) {#name, text},
// Rows and enumerators expand the same list, so a kind's numeric value is its row: NoDeviceFound
// is 7 and finds row 7.
constexpr std::array<VariantText, SignerError::kKindCount> kSigner = {
    {QUORVIA_SIGNER_ERRORS(QUORVIA_ERR_TEXT)}};
#undef QUORVIA_ERR_TEXT

// The index is not range-checked, so kind must be a declared enumerator.
template <class K, std::size_t N>
const VariantText& entry(const std::array<VariantText, N>& table, K kind) {
  return table[static_cast<std::size_t>(kind)];
}

}  // namespace

// ---- PresignerError, SignerError ----

std::string_view to_string(PresignerError) { return "pre-generated signature cannot verify data"; }
std::string_view debug(PresignerError) { return "VerificationFailure"; }

std::string_view SignerError::name(Kind kind) { return entry(kSigner, kind).name; }

std::string SignerError::to_string() const {
  const auto& t = entry(kSigner, kind_);
  switch (kind_) {
    case Kind::Custom:
    case Kind::Connection:
    case Kind::InvalidInput:
    case Kind::Protocol:
    case Kind::UserCancel:
      // The table text is a prefix here: Custom with text "x" gives "custom error: x".
      return std::string(t.text) + text_;
    default:
      return std::string(t.text);
  }
}

std::string SignerError::debug() const {
  auto n = name(kind_);
  switch (kind_) {
    case Kind::TransactionError:
      return dbg::tuple(n, {transaction_.debug()});
    case Kind::PresignerError:
      return dbg::tuple(n, {rpc::debug(presigner_)});
    case Kind::Custom:
    case Kind::Connection:
    case Kind::InvalidInput:
    case Kind::Protocol:
    case Kind::UserCancel:
      return dbg::tuple(n, {dbg::quote(text_)});
    default:
      return std::string(n);
  }
}

// At most one entry, since the display text leaves the nested error out.
std::vector<std::string> SignerError::causes() const {
  if (kind_ == Kind::TransactionError) return {transaction_.to_string()};
  if (kind_ == Kind::PresignerError) return {std::string(rpc::to_string(presigner_))};
  return {};
}

}  // namespace quorvia::rpc
