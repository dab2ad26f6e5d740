#include <gtest/gtest.h>

#include "infra/codec/debug_text.hpp"
#include "infra/codec/utf8.hpp"
#include "infra/containers/sharded_map.hpp"
#include "infra/net/http_status.hpp"

namespace tidemark {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Utf8, FaultTexts) {
  struct Case {
    std::string_view in;
    std::optional<std::string> err;
  } cases[] = {
      {"plain\0text", std::nullopt},
      {"h\xc3\xa9", std::nullopt},
      {"\xf0\x9f\x98\x80", std::nullopt},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong lead
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"a\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"abc\xe2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error(bytes(c.in)), c.err);
}

// Cut to 4 bytes: never inside a character, and the marker counts what was left out.
TEST(Excerpt, CutsBeforeACharacterAndCountsTheRest) {
  struct Case {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"abcd", "abcd"},
      {"abcde", "abcd\u2026 (1 bytes more)"},
      {"abc\xc3\xa9", "abc\u2026 (2 bytes more)"},         // é would be split
      {"ab\xc3\xa9z", "ab\xc3\xa9\u2026 (1 bytes more)"},  // é ends at the cut
      {"\xf0\x9f\x98\x80z", "\xf0\x9f\x98\x80\u2026 (1 bytes more)"},
      {"a\xf0\x9f\x98\x80", "a\u2026 (4 bytes more)"},
      {"\x80\x80\x80\x80\x80", "\x80\x80\x80\x80\u2026 (1 bytes more)"},  // no character to keep
  };
  for (const auto& c : cases) EXPECT_EQ(debug::excerpt(c.in, 4), c.out) << c.in;
  EXPECT_EQ(debug::excerpt("a\"bcdef", debug::quote, 4), "\"a\\\"bc\"\u2026 (3 bytes more)");
}

TEST(HttpStatus, ReasonPhrases) {
  EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

TEST(ShardedMap, TextKeysAndTraversal) {
  ShardedMap<std::string, int, TextHash> m;
  for (int i = 0; i < 1000; ++i) m.insert_or_assign("k" + std::to_string(i), i);
  m.insert_or_assign("k5", 50);
  EXPECT_EQ(m.size(), 1000u);
  EXPECT_EQ(m.get(std::string_view("k5")), 50);
  EXPECT_FALSE(m.contains(std::string_view("K5")));
  EXPECT_TRUE(m.erase(std::string_view("k6")));
  EXPECT_FALSE(m.erase(std::string_view("k6")));
  long sum = 0;
  m.for_each([&](const std::string&, int v) { sum += v; });
  EXPECT_EQ(sum, 999 * 1000 / 2 - 6 - 5 + 50);
}

}  // namespace
}  // namespace tidemark
