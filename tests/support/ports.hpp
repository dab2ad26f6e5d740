#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tidemark::test {

// A loopback TCP port kept bound, never listening, for as long as the object lives. Between
// free_port() and a server's bind, a server of another test may take the port; this one no other
// socket can take but a server that binds it with SO_REUSEADDR (the service's query API,
// redis-server and anvil do). Until such a server listens, a connection to it is refused.
class HeldPort {
 public:
  // Not inherited by the processes a test starts.
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  // From now on the port is in use: a socket listens on it (and accepts nothing), so no server
  // can bind it.
  void listen() { ::listen(fd_, 1); }

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/" with another scheme if given.
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A loopback TCP port that was free a moment ago.
inline std::uint16_t free_port() { return HeldPort().port(); }

}  // namespace tidemark::test
