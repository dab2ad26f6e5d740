#include "support/silent_peer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

namespace tidemark::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A listening socket on an ephemeral loopback port.
int listen_on_loopback(int backlog, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port = ntohs(a.sin_port);
  return fd;
}

std::string loopback_url(std::string_view scheme, std::uint16_t port) {
  return fmt::format("{}://127.0.0.1:{}/", scheme, port);
}

}  // namespace

SilentPeer::SilentPeer() {
  listener_ = listen_on_loopback(16, port_);
  thread_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // shut down
      std::lock_guard lock(mutex_);
      accepted_.push_back(fd);
    }
  });
}

SilentPeer::~SilentPeer() {
  ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
  thread_.join();
  ::close(listener_);
  for (int fd : accepted_) ::close(fd);
}

std::string SilentPeer::url(std::string_view scheme) const { return loopback_url(scheme, port_); }

std::size_t SilentPeer::connections() const {
  std::lock_guard lock(mutex_);
  return accepted_.size();
}

FullListener::FullListener() {
  listener_ = listen_on_loopback(0, port_);
  // A backlog of 0 holds one connection that nobody accepts; this one.
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port_);
  if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot fill the accept queue");
}

FullListener::~FullListener() {
  ::close(filler_);
  ::close(listener_);
}

std::string FullListener::url(std::string_view scheme) const { return loopback_url(scheme, port_); }

}  // namespace tidemark::test
