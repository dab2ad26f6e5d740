// The low-level SHA-256 interface is deprecated in OpenSSL 3 but is the one that streams without
// a heap-allocated context.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "ledger/hasher.hpp"

#include <openssl/sha.h>

namespace quorvia {

static_assert(sizeof(SHA256_CTX) <= 112);

namespace {
SHA256_CTX* ctx(std::array<std::uint8_t, 112>& s) { return reinterpret_cast<SHA256_CTX*>(s.data()); }
}  // namespace

Hasher::Hasher() { SHA256_Init(ctx(state_)); }

void Hasher::hash(std::span<const std::uint8_t> bytes) {
  SHA256_Update(ctx(state_), bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> Hasher::result() {
  std::array<std::uint8_t, 32> out{};
  SHA256_Final(out.data(), ctx(state_));
  return out;
}

}  // namespace quorvia
