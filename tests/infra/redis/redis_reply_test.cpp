#include "infra/redis/redis_reply.hpp"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using tidemark::redis::Reply;
using tidemark::redis::ReplyReader;

// Every reply of `bytes`, fed `piece` bytes at a time; the protocol error text when one comes.
struct Read {
  std::vector<Reply> replies;
  std::string error;
};
Read read_all(std::string_view bytes, std::size_t piece) {
  ReplyReader reader;
  Read out;
  while (!bytes.empty()) {
    auto n = std::min(piece, bytes.size());
    EXPECT_TRUE(reader.feed(bytes.data(), n));
    bytes.remove_prefix(n);
    for (;;) {
      auto r = reader.next();
      if (!r) {
        out.error = r.error().what();
        return out;
      }
      if (!*r) break;
      out.replies.push_back(std::move(**r));
    }
  }
  return out;
}

TEST(RedisReplyReader, BuildsNestedRepliesWhateverThePieces) {
  const std::string bytes = "*4\r\n$5\r\nhello\r\n$-1\r\n:-7\r\n*2\r\n+OK\r\n-ERR no\r\n:1\r\n";
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, bytes.size()}) {
    auto got = read_all(bytes, piece);
    ASSERT_EQ(got.error, "") << piece;
    ASSERT_EQ(got.replies.size(), 2u) << piece;
    const Reply& a = got.replies[0];
    ASSERT_EQ(a.type, REDIS_REPLY_ARRAY);
    ASSERT_EQ(a.elements.size(), 4u);
    EXPECT_EQ(a.elements[0].type, REDIS_REPLY_STRING);
    EXPECT_EQ(a.elements[0].str, "hello");
    EXPECT_EQ(a.elements[1].type, REDIS_REPLY_NIL);
    EXPECT_EQ(a.elements[2].integer, -7);
    ASSERT_EQ(a.elements[3].elements.size(), 2u);
    EXPECT_EQ(a.elements[3].elements[0].type, REDIS_REPLY_STATUS);
    EXPECT_EQ(a.elements[3].elements[1].type, REDIS_REPLY_ERROR);
    EXPECT_EQ(a.elements[3].elements[1].str, "ERR no");
    EXPECT_EQ(got.replies[1].integer, 1);
  }
}

// A header's count is a claim, not an allocation: hiredis' own objects would take 16 GiB here.
TEST(RedisReplyReader, AHugeClaimedCountCostsNothingUntilElementsArrive) {
  ReplyReader reader;
  const std::string head = "*2147483647\r\n:1\r\n";
  ASSERT_TRUE(reader.feed(head.data(), head.size()));
  auto r = reader.next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // still waiting for the rest
}

TEST(RedisReplyReader, ProtocolErrorsAreErrors) {
  for (std::string_view bad : {"?x\r\n", "*4294967297000000000000\r\n", "$abc\r\n"}) {
    auto got = read_all(bad, bad.size());
    EXPECT_TRUE(got.error.starts_with("Redis protocol error: ")) << bad << ": " << got.error;
  }
}

}  // namespace
