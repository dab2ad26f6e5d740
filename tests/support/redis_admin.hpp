#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tidemark::test {

// URL of the test Redis server (TIDEMARK_TEST_REDIS_URL); fails the test when unset.
std::string redis_url();

// URL of an empty database of the test server that no other test uses (tests run in parallel).
std::string fresh_redis_db_url();

// Blocking client for arranging data in the test Redis server.
class RedisAdmin {
 public:
  explicit RedisAdmin(const std::string& url = redis_url());
  ~RedisAdmin();
  RedisAdmin(const RedisAdmin&) = delete;
  RedisAdmin& operator=(const RedisAdmin&) = delete;

  // Runs one command; returns the reply as text (integers and statuses too) and fails the test
  // on an error reply.
  std::string run(const std::vector<std::string>& args);

  // `owner` as the owner of `address` of `kind` ("evm", "svm", "sui"), and the owner key in the
  // kind's set, as the account cache reads them.
  void add_owner(const std::string& kind, const std::string& address, const std::string& owner);

 private:
  void* ctx_ = nullptr;
};

// A user of the Redis server at `url` that may run any command but MGET until `allow_mget`, as
// a server that refuses the owner loads for a while; deleted at the end.
class MgetRefusingUser {
 public:
  explicit MgetRefusingUser(const std::string& url);
  ~MgetRefusingUser();
  MgetRefusingUser(const MgetRefusingUser&) = delete;
  MgetRefusingUser& operator=(const MgetRefusingUser&) = delete;

  // `url` with this user's credentials.
  const std::string& url() const { return url_; }
  void allow_mget();

  // Runs `work`, which retries until Redis answers, on a thread of its own; `finish` (also at
  // the end of the scope) allows MGET and waits for it.
  class Running {
   public:
    Running(MgetRefusingUser& user, std::function<void()> work)
        : user_(user), thread_(std::move(work)) {}
    ~Running() { finish(); }
    void finish() {
      user_.allow_mget();
      if (thread_.joinable()) thread_.join();
    }

   private:
    MgetRefusingUser& user_;
    std::thread thread_;
  };

 private:
  RedisAdmin admin_;
  std::string name_;
  std::string url_;
};

}  // namespace tidemark::test
