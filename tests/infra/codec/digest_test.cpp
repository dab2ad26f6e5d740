#include "infra/codec/digest.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <random>

#include "infra/codec/codec.hpp"

namespace tidemark::digest {
namespace {

std::string hex(const Digest32& d) { return codec::hex_encode(d); }

TEST(Digest, KnownValues) {
  EXPECT_EQ(hex(keccak256({})),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(hex(keccak256(codec::as_bytes("abc"))),
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  // Inputs around the 136-byte rate exercise the padding in both blocks.
  std::string long_input(136, 'a');
  EXPECT_EQ(hex(keccak256(codec::as_bytes(long_input))),
            "a6c4d403279fe3e0af03729caada8374b5ca54d8065329a3ebcaeb4b60aa386e");
  EXPECT_EQ(hex(sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// RFC 8032 section 5.1.3 decompression, written independently of the production test: compute a
// candidate root and check it, instead of using Euler's criterion.
bool reference_on_curve(const Digest32& in) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *d = BN_new(), *y = BN_new(), *u = BN_new(), *v = BN_new(),
         *t = BN_new(), *x = BN_new(), *e = BN_new(), *vx2 = BN_new(), *negu = BN_new();
  BN_set_bit(p, 255);
  BN_sub_word(p, 19);
  BN_set_word(t, 121666);
  BN_mod_inverse(t, t, p, ctx);
  BN_set_word(d, 121665);
  BN_mod_mul(d, d, t, p, ctx);
  BN_sub(d, p, d);  // d = -121665/121666
  Digest32 le = in;
  le[31] &= 0x7f;
  BN_lebin2bn(le.data(), 32, y);
  BN_nnmod(y, y, p, ctx);
  BN_mod_sqr(u, y, p, ctx);
  BN_mod_mul(v, d, u, p, ctx);
  BN_add_word(v, 1);
  BN_nnmod(v, v, p, ctx);
  BN_sub_word(u, 1);
  BN_nnmod(u, u, p, ctx);  // u = y^2 - 1 (mod p)
  // x = u v^3 (u v^7)^((p-5)/8)
  BIGNUM *v3 = BN_new(), *v7 = BN_new();
  BN_mod_sqr(v3, v, p, ctx);
  BN_mod_mul(v3, v3, v, p, ctx);
  BN_mod_sqr(v7, v3, p, ctx);
  BN_mod_mul(v7, v7, v, p, ctx);
  BN_mod_mul(t, u, v7, p, ctx);
  BN_copy(e, p);
  BN_sub_word(e, 5);
  BN_rshift(e, e, 3);
  BN_mod_exp(t, t, e, p, ctx);
  BN_mod_mul(x, u, v3, p, ctx);
  BN_mod_mul(x, x, t, p, ctx);
  BN_mod_sqr(vx2, x, p, ctx);
  BN_mod_mul(vx2, vx2, v, p, ctx);
  BN_sub(negu, p, u);
  BN_nnmod(negu, negu, p, ctx);
  bool ok = BN_cmp(vx2, u) == 0 || BN_cmp(vx2, negu) == 0;
  for (BIGNUM* b : {p, d, y, u, v, t, x, e, vx2, negu, v3, v7}) BN_free(b);
  BN_CTX_free(ctx);
  return ok;
}

TEST(Ed25519, KnownPoints) {
  Digest32 zero{};
  EXPECT_TRUE(is_on_ed25519_curve(zero));
  Digest32 identity{};
  identity[0] = 1;
  EXPECT_TRUE(is_on_ed25519_curve(identity));
  auto base = codec::hex_decode("5866666666666666666666666666666666666666666666666666666666666666");
  Digest32 bp;
  std::copy(base->begin(), base->end(), bp.begin());
  EXPECT_TRUE(is_on_ed25519_curve(bp));
  Digest32 bp_sign = bp;
  bp_sign[31] |= 0x80;  // the sign bit plays no part
  EXPECT_TRUE(is_on_ed25519_curve(bp_sign));
  // y = p + 1 is taken mod p, giving the identity.
  auto p1 = codec::hex_decode("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  Digest32 y_p1;
  std::copy(p1->begin(), p1->end(), y_p1.begin());
  EXPECT_TRUE(is_on_ed25519_curve(y_p1));
  // y = 2 is not on the curve.
  Digest32 two{};
  two[0] = 2;
  EXPECT_EQ(is_on_ed25519_curve(two), reference_on_curve(two));
}

TEST(Ed25519, AgreesWithReferenceOnRandomInputs) {
  std::mt19937_64 rng(2024);
  int on = 0;
  for (int n = 0; n < 4000; ++n) {
    Digest32 b;
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    bool got = is_on_ed25519_curve(b);
    ASSERT_EQ(got, reference_on_curve(b)) << codec::hex_encode(b);
    on += got;
  }
  EXPECT_GT(on, 1500);  // about half of all encodings are points
  EXPECT_LT(on, 2500);
}

}  // namespace
}  // namespace tidemark::digest
