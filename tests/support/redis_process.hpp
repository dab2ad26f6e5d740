#pragma once

#include <string>

#include "support/ports.hpp"

namespace tidemark::test {

// A private redis-server on a free loopback port, for tests that stop and restart their server
// or count its commands. Stopped when destroyed.
class RedisProcess {
 public:
  // Whether what was written survives stop() and start() (an append-only file synced on every
  // write) or is gone.
  enum class Data { Dropped, KeptAcrossRestarts };
  explicit RedisProcess(Data data = Data::Dropped);
  ~RedisProcess();
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

  const std::string& url() const { return url_; }
  void stop();
  void start();  // on the same port
  // Number of calls of one command (from INFO commandstats), e.g. "mget".
  long long calls(const std::string& command);
  // Number of its calls the server refused (an ACL that denies it, say).
  long long rejected_calls(const std::string& command);

 private:
  // Held for as long as this lives: no other test's server takes it while the server starts or
  // is stopped between runs.
  HeldPort port_hold_;
  int port_ = 0;
  int pid_ = -1;
  Data data_;
  std::string dir_;
  std::string url_;
};

}  // namespace tidemark::test
