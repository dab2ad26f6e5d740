#include "support/redis_admin.hpp"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <cstdlib>
#include <random>

#include "infra/redis/redis.hpp"
#include "support/env.hpp"

namespace tidemark::test {

std::string redis_url() {
  return required_env_or("TIDEMARK_TEST_REDIS_URL", "redis://127.0.0.1:1");
}

std::string fresh_redis_db_url() {
  std::string base = redis_url();
  RedisAdmin admin(base);
  auto n = std::stoll(admin.run({"INCR", "tidemark-test:next-db"}));
  std::string url = base + "/" + std::to_string(1 + n % 1023);
  RedisAdmin(url).run({"FLUSHDB"});
  return url;
}

RedisAdmin::RedisAdmin(const std::string& url) {
  auto ep = redis::parse_url(url);
  if (!ep) {
    ADD_FAILURE() << "bad Redis URL " << url;
    return;
  }
  auto* c = redisConnect(ep->host.c_str(), ep->port);
  if (c == nullptr || c->err) {
    ADD_FAILURE() << "cannot connect to Redis at " << url;
    if (c != nullptr) redisFree(c);
    return;
  }
  ctx_ = c;
  if (ep->database != 0) run({"SELECT", std::to_string(ep->database)});
}

RedisAdmin::~RedisAdmin() {
  if (ctx_ != nullptr) redisFree(static_cast<redisContext*>(ctx_));
}

void RedisAdmin::add_owner(const std::string& kind, const std::string& address,
                           const std::string& owner) {
  const std::string key = "deposit_address_owner:" + kind + ":" + address;
  run({"SET", key, owner});
  run({"SADD", "deposit_address_owner_keys:" + kind, key});
}

std::string RedisAdmin::run(const std::vector<std::string>& args) {
  if (ctx_ == nullptr) return {};
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(redisCommandArgv(static_cast<redisContext*>(ctx_),
                                                          static_cast<int>(argv.size()),
                                                          argv.data(), lens.data()));
  if (reply == nullptr) {
    ADD_FAILURE() << "Redis command failed: " << args.front();
    return {};
  }
  std::string out;
  if (reply->type == REDIS_REPLY_ERROR) {
    ADD_FAILURE() << "Redis error for " << args.front() << ": " << reply->str;
  } else if (reply->type == REDIS_REPLY_INTEGER) {
    out = std::to_string(reply->integer);
  } else if (reply->str != nullptr) {
    out.assign(reply->str, reply->len);
  }
  freeReplyObject(reply);
  return out;
}

MgetRefusingUser::MgetRefusingUser(const std::string& url)
    : admin_(url), name_("tidemark-no-mget-" + std::to_string(std::random_device{}())) {
  admin_.run({"ACL", "SETUSER", name_, "on", ">secret", "~*", "+@all", "-mget"});
  const std::string scheme = "redis://";
  EXPECT_TRUE(url.starts_with(scheme)) << url;
  url_ = scheme + name_ + ":secret@" + url.substr(scheme.size());
}

MgetRefusingUser::~MgetRefusingUser() { admin_.run({"ACL", "DELUSER", name_}); }

void MgetRefusingUser::allow_mget() { admin_.run({"ACL", "SETUSER", name_, "+mget"}); }

}  // namespace tidemark::test
