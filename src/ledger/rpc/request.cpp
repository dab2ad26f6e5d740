/*
 * Turns a request kind into its method text for the wire or its name for debug output, both by
 * looking the kind up as an index in one table.
 */
#include "ledger/rpc/request.hpp"

#include <array>

#include "infra/codec/debug_text.hpp"

namespace quorvia::rpc {

namespace {

struct KindText {
  std::string_view name;
  std::string_view method;
};

// The row order must equal the Kind order; both expand the same list behind a leading Custom,
// whose row here only keeps the indexes aligned.
constexpr std::array<KindText, RpcRequest::kKindCount> kKinds = {
    {{"Custom", ""},
#define QUORVIA_RPC_KIND_TEXT(name, method) {#name, method},
     QUORVIA_RPC_REQUEST_KINDS(QUORVIA_RPC_KIND_TEXT)
#undef QUORVIA_RPC_KIND_TEXT
    }};

}  // namespace

std::string_view RpcRequest::method() const {
  if (kind_ == Kind::Custom) return custom_;
  return kKinds[static_cast<std::size_t>(kind_)].method;
}

std::string RpcRequest::debug() const {
  if (kind_ == Kind::Custom) {
    return tidemark::debug::Struct("Custom")
        .field("method", tidemark::debug::quote(custom_))
        .finish();
  }
  return std::string(kKinds[static_cast<std::size_t>(kind_)].name);
}

std::ostream& operator<<(std::ostream& os, const RpcRequest& r) { return os << r.method(); }

}  // namespace quorvia::rpc
