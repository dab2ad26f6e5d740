/*
 * Computes 32-byte digests and tests whether 32 bytes decode to an Edwards25519 point. SHA-256 is
 * one OpenSSL call; Keccak-256 runs its own sponge around nettle's permutation. The curve test
 * works on OpenSSL big numbers, with field constants built on first use and shared by later calls.
 */
#include "infra/codec/digest.hpp"

#include <nettle/sha3.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

namespace tidemark::digest {

Digest32 sha256(std::span<const std::uint8_t> data) {
  Digest32 out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Digest32 keccak256(std::span<const std::uint8_t> data) {
  constexpr std::size_t kRate = 136;  // 1600 - 2 * 256 bits
  sha3_state st;
  std::memset(&st, 0, sizeof st);
  auto absorb = [&st](const std::uint8_t* block) {
    for (std::size_t i = 0; i < kRate / 8; ++i) {
      std::uint64_t lane = 0;
      // Lanes are little-endian: byte 7 is shifted in first and so ends up highest.
      for (int b = 7; b >= 0; --b) lane = lane << 8 | block[i * 8 + b];
      st.a[i] ^= lane;
    }
    sha3_permute(&st);
  };
  std::size_t off = 0;
  for (; off + kRate <= data.size(); off += kRate) absorb(data.data() + off);
  // The tail block is absorbed even when no data is left, since the padding needs a place: 300
  // bytes make two full blocks and a tail of 28, while 272 bytes make two and a tail of padding
  // alone.
  std::uint8_t last[kRate] = {};
  if (data.size() > off) std::memcpy(last, data.data() + off, data.size() - off);
  // XOR rather than assignment, because with 135 bytes left both padding marks fall in the last
  // byte and must combine to 0x81.
  last[data.size() - off] ^= 0x01;
  last[kRate - 1] ^= 0x80;
  absorb(last);
  Digest32 out;
  // The digest is the first four lanes, low byte first; 32 bytes fit within one rate block, so no
  // further permutation is needed.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(st.a[i / 8] >> (8 * (i % 8)));
  return out;
}

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Field constants, built once and only read afterwards.
struct Curve {
  Bn p{BN_new()}, d{BN_new()}, legendre_exp{BN_new()};
  std::unique_ptr<BN_MONT_CTX, BnFree> mont{BN_MONT_CTX_new()};

  Curve() {
    std::unique_ptr<BN_CTX, BnFree> ctx(BN_CTX_new());
    // A new BIGNUM is zero, so setting bit 255 and subtracting 19 gives p = 2^255 - 19.
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // d = -121665 / 121666 mod p
    Bn num(BN_new()), den(BN_new());
    BN_set_word(num.get(), 121665);
    // p - 121665 stands for -121665, keeping the numerator non-negative.
    BN_sub(num.get(), p.get(), num.get());
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
    BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
    // (p - 1) / 2
    BN_copy(legendre_exp.get(), p.get());
    BN_sub_word(legendre_exp.get(), 1);
    BN_rshift1(legendre_exp.get(), legendre_exp.get());
    BN_MONT_CTX_set(mont.get(), p.get(), ctx.get());
  }
};

// Initialisation of a local static is thread-safe, so concurrent first callers wait for one
// construction.
const Curve& curve() {
  static const Curve c;
  return c;
}

}  // namespace

bool is_on_ed25519_curve(const Digest32& bytes) {
  const Curve& c = curve();
  std::unique_ptr<BN_CTX, BnFree> ctx(BN_CTX_new());
  Digest32 le = bytes;
  le[31] &= 0x7f;
  Bn y(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
  Bn y2(BN_new()), u(BN_new()), v(BN_new()), w(BN_new());
  BN_mod_sqr(y2.get(), y.get(), c.p.get(), ctx.get());
  // u = y^2 - 1, v = d*y^2 + 1; x^2 = u/v has a root exactly when u*v is a square (or zero).
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), c.p.get(), ctx.get());
  BN_mod_mul(v.get(), c.d.get(), y2.get(), c.p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), c.p.get(), ctx.get());
  BN_mod_mul(w.get(), u.get(), v.get(), c.p.get(), ctx.get());
  // Zero must be accepted before the power test, which would yield 0 and not 1. For y = 1, u is 0
  // and x = 0 is a root.
  if (BN_is_zero(w.get())) return true;
  // Euler's criterion: w^((p-1)/2) mod p is 1 for a non-zero square and p - 1 for a non-square.
  BN_mod_exp_mont(w.get(), w.get(), c.legendre_exp.get(), c.p.get(), ctx.get(), c.mont.get());
  return BN_is_one(w.get());
}

}  // namespace tidemark::digest
