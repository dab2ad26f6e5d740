#pragma once

// A Redis peer on 127.0.0.1 whose replies a test scripts byte for byte: cut into pieces with
// pauses between them, or stopped part way with the connection left open, as a slow link or one
// that goes quiet without closing. The real server cannot be made to do either.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tidemark::test {

struct FakeRedisScript {
  // The RESP bytes that answer one command (its arguments, the name first); called on the
  // peer's threads, one per connection.
  std::function<std::string(const std::vector<std::string>& command)> answer;
  // Each reply goes out in this many pieces of about equal size, `gap` apart.
  std::size_t pieces = 1;
  std::chrono::milliseconds gap{0};
  // After this many bytes of a reply nothing more is written; the connection stays open.
  std::optional<std::size_t> stall_after;
};

// A RESP array of bulk strings.
std::string resp_bulk_array(const std::vector<std::string>& items);

class FakeRedis {
 public:
  explicit FakeRedis(FakeRedisScript script);
  ~FakeRedis();
  FakeRedis(const FakeRedis&) = delete;
  FakeRedis& operator=(const FakeRedis&) = delete;

  std::uint16_t port() const { return port_; }
  // "redis://<userinfo>@127.0.0.1:<port>/", without the "@" when `userinfo` is empty.
  std::string url(std::string_view userinfo = "") const;
  std::size_t connections() const;

 private:
  struct Link {
    int fd = -1;
    std::thread thread;
  };
  void serve(int fd);
  // Sleeps for `d`; false when the peer is shutting down.
  bool pause(std::chrono::milliseconds d);

  FakeRedisScript script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::list<Link> links_;
};

}  // namespace tidemark::test
