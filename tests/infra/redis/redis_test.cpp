#include "infra/redis/redis.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/fake_redis.hpp"
#include "support/redis_admin.hpp"
#include "support/run.hpp"
#include "support/runtime.hpp"
#include "support/silent_peer.hpp"

namespace tidemark::redis {
namespace {

namespace asio = boost::asio;

using test::run;
using namespace std::chrono_literals;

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

// The time limits, shortened, on a context that several threads run, as in the service.
class RedisDeadlineTest : public ::testing::Test {
 protected:
  Pool pool(const std::string& url, Timeouts timeouts) {
    return Pool::create(rt_.executor(), url, 1, timeouts).value();
  }
  // The error of taking a connection, or "ok".
  std::string get_failure(const Pool& pool) {
    return rt_.run([&]() -> asio::awaitable<std::string> {
      auto lease = co_await pool.get();
      co_return lease ? "ok" : lease.error().what();
    }());
  }

  test::Runtime rt_{4};
};

TEST_F(RedisDeadlineTest, CommandWithoutProgressTimesOutAndItsPermitComesBack) {
  test::FakeRedis mid_reply(
      {.answer = [](const auto&) { return test::resp_bulk_array({"a", "b"}); }, .stall_after = 7});
  test::SilentPeer deaf;  // reads nothing: a command larger than the socket buffers stalls
  const std::vector<std::string> large(200000, std::string(100, 'k'));
  struct Case {
    std::string name;
    std::string url;
    std::function<std::size_t()> connections;
    const std::vector<std::string>* mget_keys;  // else SMEMBERS
  };
  const std::vector<Case> cases = {
      {"reply stops part way", mid_reply.url(), [&] { return mid_reply.connections(); }, nullptr},
      {"command never read", deaf.url("redis"), [&] { return deaf.connections(); }, &large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = pool(c.url, {.open = 10s, .progress = 300ms});
    auto text = rt_.run([&]() -> asio::awaitable<std::string> {
      auto lease = co_await p.get();
      if (!lease) co_return "get: " + lease.error().what();
      if (c.mget_keys) {
        auto r = co_await lease->mget(*c.mget_keys);
        co_return r ? "ok" : r.error().what();
      }
      auto r = co_await lease->smembers("s");
      co_return r ? "ok" : r.error().what();
    }());
    EXPECT_EQ(text, "Redis command timed out: nothing was sent or received for 300ms");
    // A pool of one: the connection that timed out is dropped and its permit serves a new one
    // (which the peer may accept only after the client sees it open).
    EXPECT_EQ(get_failure(p), "ok");
    EXPECT_TRUE(test::eventually([&] { return c.connections() == 2; }));
  }
}

TEST_F(RedisDeadlineTest, OpenThatStallsTimesOutAndItsPermitComesBack) {
  test::SilentPeer silent;
  test::FullListener full;
  // Each byte of the AUTH reply well within the limit, all of them not.
  test::FakeRedis slow_auth(
      {.answer = [](const auto&) { return std::string("+OK\r\n"); }, .pieces = 5, .gap = 150ms});
  std::string with_password = silent.url("redis");
  with_password.insert(with_password.find("://") + 3, ":pw@");
  struct Case {
    std::string name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"TCP connect unanswered", full.url("redis")},
      {"TLS handshake unanswered", silent.url("rediss")},
      {"AUTH unanswered", with_password},
      {"AUTH answered too slowly in all", slow_auth.url(":pw")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = pool(c.url, {.open = 300ms, .progress = 10s});
    const std::string expected =
        fmt::format("Redis connection to {}:{} timed out: not open within 300ms", p.endpoint().host,
                    p.endpoint().port);
    // A pool of one: the second get waits for ever unless the first gave its permit back.
    EXPECT_EQ(get_failure(p), expected);
    EXPECT_EQ(get_failure(p), expected);
  }
}

TEST_F(RedisDeadlineTest, ReplyLongerThanTheLimitIsFineWhileBytesFlow) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(fmt::format("key:{}", i));
  // 200 pieces 20 ms apart: four seconds in all, against a limit of one.
  test::FakeRedis trickle({.answer =
                               [](const std::vector<std::string>& command) {
                                 std::vector<std::string> values;
                                 for (std::size_t i = 1; i < command.size(); ++i)
                                   values.push_back("value of " + command[i]);
                                 return test::resp_bulk_array(values);
                               },
                           .pieces = 200,
                           .gap = 20ms});
  auto p = pool(trickle.url(), {.open = 10s, .progress = 1s});
  auto values = rt_.run([&]() -> asio::awaitable<Result<std::vector<std::optional<std::string>>>> {
    auto lease = co_await p.get();
    if (!lease) co_return std::unexpected(lease.error());
    co_return co_await lease->mget(keys);
  }());
  ASSERT_TRUE(values.has_value()) << values.error().describe();
  ASSERT_EQ(values->size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ((*values)[i], "value of " + keys[i]);
}

TEST_F(RedisDeadlineTest, FrozenPooledLinkTimesOutAndTheNextCommandOpensAnother) {
  const std::string direct = test::fresh_redis_db_url();
  test::RedisAdmin(direct).run({"SADD", "s", "m"});
  auto server = parse_url(direct).value();
  test::FreezingProxy proxy(server.port);
  auto p = pool(fmt::format("redis://127.0.0.1:{}/{}", proxy.port(), server.database),
                {.open = 10s, .progress = 1s});
  auto members = [&] {
    return rt_.run([&]() -> asio::awaitable<std::string> {
      auto lease = co_await p.get();
      if (!lease) co_return "get: " + lease.error().what();
      auto m = co_await lease->smembers("s");
      if (!m) co_return m.error().what();
      co_return m->size() == 1 ? m->front() : fmt::format("{} members", m->size());
    }());
  };
  EXPECT_EQ(members(), "m");
  proxy.freeze_open_links();
  EXPECT_EQ(members(), "Redis command timed out: nothing was sent or received for 1s");
  EXPECT_EQ(members(), "m");
  EXPECT_EQ(proxy.links(), 2u);
}

}  // namespace
}  // namespace tidemark::redis
