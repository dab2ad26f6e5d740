#include "infra/redis/redis.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

#include "support/redis_admin.hpp"
#include "support/run.hpp"

namespace tidemark::redis {
namespace {

namespace asio = boost::asio;

using test::run;

TEST(RedisUrl, Parsing) {
  auto ep = parse_url("rediss://alice:s3cret@cache.local:6380/3");
  ASSERT_TRUE(ep.has_value());
  EXPECT_TRUE(ep->tls);
  EXPECT_EQ(ep->host, "cache.local");
  EXPECT_EQ(ep->port, 6380);
  EXPECT_EQ(ep->user, "alice");
  EXPECT_EQ(ep->password, "s3cret");
  EXPECT_EQ(ep->database, 3);
  auto plain = parse_url("redis://127.0.0.1");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->port, 6379);
  EXPECT_FALSE(plain->password.has_value());
  for (std::string_view bad : {"", "not a url", "http://host", "redis://host:99999",
                               "redis://host/x", "redis:///0"}) {
    EXPECT_FALSE(parse_url(bad).has_value()) << bad;
  }
}

class RedisPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = test::fresh_redis_db_url();
    admin_ = std::make_unique<test::RedisAdmin>(url_);
  }
  std::string url_;
  std::unique_ptr<test::RedisAdmin> admin_;
  asio::io_context io_;
};

TEST_F(RedisPoolTest, SmembersAndMgetOnTheSelectedDatabase) {
  admin_->run({"SADD", "set", "a", "b", "c", "w"});
  admin_->run({"SET", "a", "1"});
  admin_->run({"SET", "c", std::string("bin\0ary", 7)});
  admin_->run({"SADD", "w", "not-a-string"});
  auto pool = Pool::create(io_.get_executor(), url_);
  ASSERT_TRUE(pool.has_value());
  auto result = run(io_, [&]() -> asio::awaitable<std::pair<std::vector<std::string>,
                                                          std::vector<std::optional<std::string>>>> {
    auto lease = co_await pool->get();
    EXPECT_TRUE(lease.has_value());
    auto members = co_await lease->smembers("set");
    EXPECT_TRUE(members.has_value());
    std::sort(members->begin(), members->end());
    auto values = co_await lease->mget(*members);
    EXPECT_TRUE(values.has_value());
    auto missing = co_await lease->smembers("no-such-set");
    EXPECT_TRUE(missing.has_value() && missing->empty());
    co_return std::pair{*members, *values};
  }());
  EXPECT_EQ(result.first, (std::vector<std::string>{"a", "b", "c", "w"}));
  ASSERT_EQ(result.second.size(), 4u);
  EXPECT_EQ(result.second[0], "1");
  EXPECT_EQ(result.second[1], std::nullopt);                 // missing key
  EXPECT_EQ(result.second[2], std::string("bin\0ary", 7));   // binary-safe
  EXPECT_EQ(result.second[3], std::nullopt);                 // holds a set, not a string
}

TEST_F(RedisPoolTest, ErrorRepliesAreErrorsAndTheConnectionStaysUsable) {
  admin_->run({"SET", "str", "x"});
  std::vector<std::string> big;
  for (int i = 0; i < 50000; ++i) big.push_back("k" + std::to_string(i));
  auto pool = Pool::create(io_.get_executor(), url_, 1);
  ASSERT_TRUE(pool.has_value());
  auto errors = run(io_, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto lease = co_await pool->get();
    auto wrong = co_await lease->smembers("str");
    out.push_back(wrong ? "ok" : wrong.error().what());
    auto many = co_await lease->mget(big);  // a reply far larger than one read
    out.push_back(many ? std::to_string(many->size()) : many.error().what());
    co_return out;
  }());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("WRONGTYPE")) << errors[0];
  EXPECT_EQ(errors[1], "50000");
}

TEST_F(RedisPoolTest, PoolOfOneServesWaitersInTurn) {
  admin_->run({"SADD", "s", "m"});
  auto pool = Pool::create(io_.get_executor(), url_, 1);
  ASSERT_TRUE(pool.has_value());
  int done = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto lease = co_await pool->get();
      auto m = co_await lease->smembers("s");
      if (m && m->size() == 1) ++done;
    }
  };
  for (int w = 0; w < 5; ++w) asio::co_spawn(io_, worker(), asio::detached);
  io_.run();
  EXPECT_EQ(done, 100);
}

TEST_F(RedisPoolTest, UserAndPasswordFromTheUrl) {
  admin_->run({"ACL", "SETUSER", "tidemark-test", "on", ">pw-1", "~*", "+@all"});
  admin_->run({"SADD", "acl-set", "x"});
  auto with = [&](std::string_view creds) {
    std::string url = url_;
    url.insert(url.find("://") + 3, std::string(creds) + "@");
    return url;
  };
  auto members = [&](const std::string& url) {
    auto pool = Pool::create(io_.get_executor(), url, 1);
    EXPECT_TRUE(pool.has_value());
    return run(io_, [&]() -> asio::awaitable<std::string> {
      auto lease = co_await pool->get();
      if (!lease) co_return lease.error().what();
      auto m = co_await lease->smembers("acl-set");
      co_return m ? std::to_string(m->size()) : m.error().what();
    }());
  };
  EXPECT_EQ(members(with("tidemark-test:pw-1")), "1");
  EXPECT_NE(members(with("tidemark-test:wrong")).find("WRONGPASS"), std::string::npos);
}

TEST_F(RedisPoolTest, UnreachableServerIsAnErrorAndAPermitIsNotLost) {
  auto pool = Pool::create(io_.get_executor(), "redis://127.0.0.1:1", 1);
  ASSERT_TRUE(pool.has_value());
  auto texts = run(io_, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto lease = co_await pool->get();
      out.push_back(lease ? "ok" : lease.error().what());
    }
    co_return out;
  }());
  ASSERT_EQ(texts.size(), 2u);
  for (const auto& t : texts) EXPECT_NE(t.find("Connection refused"), std::string::npos) << t;
}

TEST(RedisTls, VerifiedConnection) {
  const char* url = std::getenv("TIDEMARK_TEST_REDISS_URL");
  const char* ca = std::getenv("TIDEMARK_TEST_REDIS_CA");
  ASSERT_NE(url, nullptr) << "TIDEMARK_TEST_REDISS_URL is not set (run through scripts/test)";
  ASSERT_NE(ca, nullptr);
  asio::io_context io;
  // Without the test CA the server's certificate must be refused.
  auto untrusted = Pool::create(io.get_executor(), url, 1);
  ASSERT_TRUE(untrusted.has_value());
  auto refused = run(io, [&]() -> asio::awaitable<bool> {
    auto lease = co_await untrusted->get();
    co_return lease.has_value();
  }());
  EXPECT_FALSE(refused);
  setenv("SSL_CERT_FILE", ca, 1);
  auto pool = Pool::create(io.get_executor(), url, 1);
  ASSERT_TRUE(pool.has_value());
  auto members = run(io, [&]() -> asio::awaitable<Result<std::vector<std::string>>> {
    auto lease = co_await pool->get();
    if (!lease) co_return std::unexpected(lease.error());
    co_return co_await lease->smembers("nothing-here");
  }());
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(members.has_value()) << members.error().describe();
  EXPECT_TRUE(members->empty());
}

}  // namespace
}  // namespace tidemark::redis
