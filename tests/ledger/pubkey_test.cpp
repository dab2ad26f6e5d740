#include "ledger/pubkey.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "infra/codec/codec.hpp"
#include "ledger/aligned_u256.hpp"
#include "ledger/hasher.hpp"
#include "ledger/minter_program.hpp"

namespace quorvia {
namespace {

using E = ParsePubkeyError;

TEST(Pubkey, ParseChecksLengthBeforeAlphabet) {
  const std::string key43 = "So11111111111111111111111111111111111111112";
  const std::string key44 = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
  struct Case {
    std::string text;
    std::optional<E> err;
  } cases[] = {
      {std::string(32, '1'), std::nullopt},
      {std::string(31, '1'), E::WrongSize},
      {std::string(33, '1'), E::Invalid},
      {"", E::WrongSize},
      {std::string(45, '2'), E::WrongSize},
      {std::string(44, 'z'), E::Invalid},  // needs 33 bytes
      {key43, std::nullopt},
      {key44, std::nullopt},
      {key43 + "\n", E::Invalid},
      {key44 + "\n", E::WrongSize},
      {"0" + key43.substr(1), E::Invalid},
      {"O" + key43.substr(1), E::Invalid},
      {"I" + key43.substr(1), E::Invalid},
      {"l" + key43.substr(1), E::Invalid},
      {" " + key43.substr(1), E::Invalid},
      {"\xc3\xa9" + key43.substr(2), E::Invalid},
      {"2", E::WrongSize},
  };
  for (const auto& c : cases) {
    auto r = Pubkey::from_str(c.text);
    if (!c.err) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->to_string(), c.text);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), *c.err) << c.text;
    }
  }
  EXPECT_EQ(to_string(E::WrongSize), "String is the wrong size");
  EXPECT_EQ(to_string(E::Invalid), "Invalid Base58 string");
}

TEST(Pubkey, TextRoundTripsAndLimits) {
  EXPECT_EQ(Pubkey().to_string(), std::string(32, '1'));
  std::array<std::uint8_t, 32> ff;
  ff.fill(0xff);
  EXPECT_EQ(Pubkey(ff).to_string().size(), 44u);
  auto minter = MINTER_PROGRAM_ID.to_string();
  EXPECT_EQ(minter, "uRHiYVz9vgen1231wKsxbzHjvR9XJj7rAc9JPu8us61");
  EXPECT_EQ(Pubkey::from_str(minter), MINTER_PROGRAM_ID);
  std::mt19937 rng(1);
  for (int n = 0; n < 500; ++n) {
    std::array<std::uint8_t, 32> b;
    for (auto& x : b) x = static_cast<std::uint8_t>(n % 4 == 0 && x < 8 ? 0 : rng());
    Pubkey k(b);
    auto text = k.to_string();
    ASSERT_LE(text.size(), 44u);
    EXPECT_EQ(Pubkey::from_str(text), k);
  }
  std::ostringstream os;
  os << MINTER_PROGRAM_ID;
  EXPECT_EQ(os.str(), minter);
}

TEST(Pubkey, NewUniqueIsIncreasing) {
  auto a = Pubkey::new_unique();
  auto b = Pubkey::new_unique();
  EXPECT_LT(a, b);
  EXPECT_EQ(std::count(b.bytes().begin() + 8, b.bytes().end(), 0), 24);
}

Seed seed(std::string_view s) { return tidemark::codec::as_bytes(s); }

TEST(ProgramAddress, SeedLimits) {
  std::array<std::uint8_t, 32> s32{};
  std::array<std::uint8_t, 33> s33{};
  std::vector<Seed> sixteen(16, Seed(s32));
  EXPECT_TRUE(Pubkey::create_program_address(sixteen, MINTER_PROGRAM_ID).has_value() ||
              Pubkey::create_program_address(sixteen, MINTER_PROGRAM_ID).error() ==
                  PubkeyError::InvalidSeeds);
  std::vector<Seed> seventeen(17, Seed(s32));
  EXPECT_EQ(Pubkey::create_program_address(seventeen, MINTER_PROGRAM_ID).error(),
            PubkeyError::MaxSeedLengthExceeded);
  const Seed long_seed[] = {Seed(s33)};
  EXPECT_EQ(Pubkey::create_program_address(long_seed, MINTER_PROGRAM_ID).error(),
            PubkeyError::MaxSeedLengthExceeded);

  // 16 caller seeds plus the bump make 17: no address, and the search reports why.
  EXPECT_FALSE(Pubkey::try_find_program_address(sixteen, MINTER_PROGRAM_ID).has_value());
  auto r = Pubkey::find_program_address(sixteen, MINTER_PROGRAM_ID);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "Unable to find a viable program address bump seed");
}

TEST(ProgramAddress, EmptySeedsHashOnlyProgramAndMarker) {
  Hasher h;
  h.hash(MINTER_PROGRAM_ID.bytes());
  h.hash(seed("ProgramDerivedAddress"));
  auto digest = h.result();
  auto r = Pubkey::create_program_address({}, MINTER_PROGRAM_ID);
  if (r) EXPECT_EQ(r->bytes(), digest);
  else EXPECT_EQ(r.error(), PubkeyError::InvalidSeeds);
}

TEST(ProgramAddress, BumpIsValidAndReproducible) {
  int not_first = 0;
  for (int n = 0; n < 64; ++n) {
    std::string name = "seed-" + std::to_string(n);
    const Seed seeds[] = {seed("unified"), seed(name)};
    auto found = Pubkey::find_program_address(seeds, MINTER_PROGRAM_ID);
    ASSERT_TRUE(found.has_value());
    auto [key, bump] = *found;
    ASSERT_GE(bump, 1);
    std::uint8_t b = bump;
    const Seed with_bump[] = {seeds[0], seeds[1], Seed(&b, 1)};
    EXPECT_EQ(Pubkey::create_program_address(with_bump, MINTER_PROGRAM_ID), key);
    // Every higher bump must have been on the curve.
    for (int higher = 255; higher > bump; --higher) {
      std::uint8_t h = static_cast<std::uint8_t>(higher);
      const Seed tried[] = {seeds[0], seeds[1], Seed(&h, 1)};
      EXPECT_EQ(Pubkey::create_program_address(tried, MINTER_PROGRAM_ID).error(),
                PubkeyError::InvalidSeeds);
    }
    not_first += bump != 255;
  }
  EXPECT_GT(not_first, 0);  // the search did step past on-curve digests
}

TEST(Hasher, PiecesAreConcatenated) {
  auto one = [](std::initializer_list<std::string_view> parts) {
    Hasher h;
    for (auto p : parts) h.hash(seed(p));
    return h.result();
  };
  Hasher v;
  const std::span<const std::uint8_t> pieces[] = {seed("ab"), seed("c")};
  v.hashv(pieces);
  EXPECT_EQ(v.result(), one({"abc"}));
  EXPECT_EQ(one({"a", "bc"}), one({"abc"}));
  EXPECT_EQ(tidemark::codec::hex_encode(Hasher().result()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string big(1000, 'x');
  Hasher split;
  split.hash(seed(std::string_view(big).substr(0, 63)));
  split.hash(seed(std::string_view(big).substr(63)));
  EXPECT_EQ(split.result(), one({big}));
}

TEST(AlignedU256, LittleEndian) {
  AlignedU256 a;
  a.bytes[0] = 1;
  EXPECT_EQ(a.to_u256(), 1);
  AlignedU256 b;
  b.bytes[31] = 1;
  EXPECT_EQ(b.to_u256(), tidemark::U256(1) << 248);
  AlignedU256 max;
  max.bytes.fill(0xff);
  EXPECT_EQ(max.to_u256().str(),
            "115792089237316195423570985008687907853269984665640564039457584007913129639935");
}

}  // namespace
}  // namespace quorvia
