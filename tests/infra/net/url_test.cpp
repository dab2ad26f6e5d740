#include "infra/net/url.hpp"

#include <gtest/gtest.h>

namespace tidemark {
namespace {

TEST(RedactUrl, HidesPasswordsAndQueryValues) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"redis://127.0.0.1:6379", "redis://127.0.0.1:6379"},
      {"redis://user:secret@host:6379/2", "redis://user:***@host:6379/2"},
      {"rediss://:secret@host", "rediss://:***@host"},
      {"amqp://guest@host/%2f", "amqp://guest@host/%2f"},
      {"https://api.example/x?token=abc&flag", "https://api.example/x?token=***&flag"},
      {"http://a b:pw@host?q=1", "http://***@host?***"},  // does not parse
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tidemark
