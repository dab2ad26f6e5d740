#include "support/redis_process.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <unistd.h>
#include <string_view>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/eventually.hpp"
#include "support/ports.hpp"
#include "support/redis_admin.hpp"

namespace tidemark::test {

namespace {

bool answers_ping(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool up = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6) {
    char reply[16] = {};
    up = ::recv(fd, reply, sizeof reply - 1, 0) > 0 && std::string_view(reply).starts_with("+PONG");
  }
  ::close(fd);
  return up;
}

}  // namespace

RedisProcess::RedisProcess(Data data) : data_(data) {
  char tmpl[] = "/tmp/tidemark-redis-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  port_ = port_hold_.port();
  url_ = "redis://127.0.0.1:" + std::to_string(port_);
  start();
}

RedisProcess::~RedisProcess() {
  stop();
  std::system(("rm -rf " + dir_).c_str());
}

void RedisProcess::start() {
  if (pid_ > 0) return;
  std::string port = std::to_string(port_);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
             "--save", "", "--appendonly", data_ == Data::KeptAcrossRestarts ? "yes" : "no",
             "--appendfsync", "always", "--dir", dir_.c_str(), "--logfile",
             (dir_ + "/redis.log").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up means answering: while it loads its data, Redis accepts connections but refuses commands
  // with -LOADING.
  if (serving(pid_, [&] { return answers_ping(port_); })) return;
  pid_ = -1;
  ADD_FAILURE() << "redis-server did not start on port " << port_;
}

void RedisProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

namespace {

// One field of a command's line of INFO commandstats:
// "cmdstat_mget:calls=3,usec=40,usec_per_call=13.33,rejected_calls=1,failed_calls=0".
long long command_stat(const std::string& url, const std::string& command,
                       const std::string& field) {
  std::string info = RedisAdmin(url).run({"INFO", "commandstats"});
  auto line = info.find("cmdstat_" + command + ":");
  if (line == std::string::npos) return 0;
  auto end = info.find('\n', line);
  auto at = info.find(field + "=", line);
  if (at == std::string::npos || at > end) return 0;
  return std::atoll(info.c_str() + at + field.size() + 1);
}

}  // namespace

long long RedisProcess::calls(const std::string& command) {
  return command_stat(url_, command, "calls");
}

long long RedisProcess::rejected_calls(const std::string& command) {
  return command_stat(url_, command, "rejected_calls");
}

}  // namespace tidemark::test
