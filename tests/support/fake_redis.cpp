/*
 * One thread accepts connections and starts a further thread for each, which runs serve(): it
 * reads commands, asks the script for the reply bytes and sends them in pieces. Shutdown has two
 * signals, since threads block in two ways: stopping_ with stop_ ends pauses and stalls, and
 * shutting down the sockets ends accept and recv.
 */
#include "support/fake_redis.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "infra/redis/redis_reply.hpp"

namespace tidemark::test {

// Lengths count bytes: the items GET and k give *2, $3, GET, $1, k, each ended by CR LF.
std::string resp_bulk_array(const std::vector<std::string>& items) {
  std::string out = fmt::format("*{}\r\n", items.size());
  for (const auto& item : items) out += fmt::format("${}\r\n{}\r\n", item.size(), item);
  return out;
}

FakeRedis::FakeRedis(FakeRedisScript script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so bind picks a free one and getsockname reads it back.
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // shut down
      std::lock_guard lock(mutex_);
      auto& link = links_.emplace_back();
      link.fd = fd;
      link.thread = std::thread([this, fd] { serve(fd); });
    }
  });
}

FakeRedis::~FakeRedis() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a thread between checking the flag and going to sleep cannot miss
    // the wake-up.
    stopping_ = true;
  }
  stop_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
  // Once the accept thread has ended, links_ can no longer grow, so the loops below need no lock.
  thread_.join();
  for (auto& link : links_) ::shutdown(link.fd, SHUT_RDWR);  // wakes a read
  for (auto& link : links_) {
    link.thread.join();
    ::close(link.fd);
  }
  ::close(listener_);
}

std::string FakeRedis::url(std::string_view userinfo) const {
  return fmt::format("redis://{}{}127.0.0.1:{}/", userinfo, userinfo.empty() ? "" : "@", port_);
}

// Counts connections accepted so far, ended ones included, as links stay listed until destruction.
std::size_t FakeRedis::connections() const {
  std::lock_guard lock(mutex_);
  return links_.size();
}

bool FakeRedis::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !stop_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeRedis::serve(int fd) {
  redis::ReplyReader commands;  // a command is a RESP array of bulk strings
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto next = commands.next();
    if (!next) return;
    // No complete command is buffered yet; pipelined commands are answered in order before more is
    // read.
    if (!*next) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0 || !commands.feed(buf.data(), static_cast<std::size_t>(n))) return;
      continue;
    }
    std::vector<std::string> args;
    for (auto& e : (*next)->elements) args.push_back(std::move(e.str));
    std::string reply = script_.answer(args);
    std::size_t end = std::min(reply.size(), script_.stall_after.value_or(reply.size()));
    // Rounding down can add a piece: 10 bytes in 3 pieces go out as 3, 3, 3 and 1. The inner
    // maximum avoids dividing by zero.
    const std::size_t piece =
        std::max<std::size_t>(1, reply.size() / std::max<std::size_t>(1, script_.pieces));
    for (std::size_t at = 0; at < end;) {
      if (at != 0 && !pause(script_.gap)) return;
      const std::size_t n = std::min(piece, end - at);
      // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end
      // the test process.
      if (::send(fd, reply.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
      at += n;
    }
    if (end < reply.size()) {
      std::unique_lock lock(mutex_);
      stop_.wait(lock, [this] { return stopping_; });
      return;
    }
  }
}

}  // namespace tidemark::test
