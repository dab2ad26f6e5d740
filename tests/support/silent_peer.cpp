/*
 * Builds three loopback peers from raw sockets, each on a port the kernel picks. Two of them run a
 * background thread that blocks in accept, and their destructors shut the listener down and join
 * that thread before closing the listener. The proxy adds one thread per link: a mutex guards the
 * list of links, while atomic flags on each link and one shared eventfd tell those threads to
 * pause or stop.
 */
#include "support/silent_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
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
  // Binding port 0 makes the kernel choose a free port; getsockname then overwrites `a` with the
  // chosen one, so it has to come last.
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
      // Kept open but never read: the client sees an established connection and no reply.
      accepted_.push_back(fd);
    }
  });
}

SilentPeer::~SilentPeer() {
  ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
  thread_.join();
  ::close(listener_);
  // The accept thread has ended, so nothing else touches the vector and no lock is needed.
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

FreezingProxy::FreezingProxy(std::uint16_t target_port) : target_port_(target_port) {
  listener_ = listen_on_loopback(64, port_);
  // Made before the accept thread starts, because each forwarding thread polls it.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) throw std::runtime_error("cannot make an eventfd");
  thread_ = std::thread([this] {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;  // shut down
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(target_port_);
      // When the target cannot be reached, only this client is closed; no link is recorded and
      // accepting goes on.
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mutex_);
      // A std::list never moves its elements, so the reference the thread captures stays valid as
      // links are added. The descriptors are set before the thread starts, since it reads them
      // without the lock.
      auto& link = links_.emplace_back();
      link.client = client;
      link.server = server;
      link.thread = std::thread([this, &link] { forward(link); });
    }
  });
}

void FreezingProxy::forward(Link& link) {
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const bool frozen = link.frozen.load();
    // A frozen link reads nothing more, so the kernel buffers fill and the peers see silence.
    pollfd fds[3] = {{wake_, POLLIN, 0},
                     {link.client, static_cast<short>(frozen ? 0 : POLLIN), 0},
                     {link.server, static_cast<short>(frozen ? 0 : POLLIN), 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (stopping_.load() || link.dropped.load()) return;
    // A freeze does not wake the poll. A thread already waiting returns when the next bytes
    // arrive, and this second load keeps them from being forwarded.
    if (frozen || link.frozen.load()) continue;  // from here only the shutdown wakes it
    for (int i = 1; i <= 2; ++i) {
      if (!fds[i].revents) continue;
      const int from = i == 1 ? link.client : link.server;
      const int to = i == 1 ? link.server : link.client;
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      // The first side to end or fail stops the whole link. Its descriptors stay open until the
      // destructor, so a later drop cannot hit a reused number.
      if (n <= 0) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      // A send may take only part: with 1000 bytes received and 600 taken, the next turn sends 400
      // from offset 600. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
      for (ssize_t sent = 0; sent < n;) {
        ssize_t w = ::send(to, buf.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += w;
      }
    }
  }
}

void FreezingProxy::freeze_open_links() {
  std::lock_guard lock(mutex_);
  for (auto& link : links_) link.frozen.store(true);
}

void FreezingProxy::drop_frozen_links() {
  std::lock_guard lock(mutex_);
  for (auto& link : links_) {
    // The flag is set before the shutdowns so that the woken thread finds it; the exchange also
    // makes a second call skip links already dropped.
    if (!link.frozen.load() || link.dropped.exchange(true)) continue;
    // Its poll reports the hang-up, which ends its thread.
    ::shutdown(link.client, SHUT_RDWR);
    ::shutdown(link.server, SHUT_RDWR);
  }
}

// Counts ended links too, as they stay in the list until destruction.
std::size_t FreezingProxy::links() const {
  std::lock_guard lock(mutex_);
  return links_.size();
}

FreezingProxy::~FreezingProxy() {
  // Set before the write, so a woken thread sees it. The eventfd is never read, so one write keeps
  // it readable for every link.
  stopping_.store(true);
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
  // Joined first: after this no link can be added while the list is walked without the lock.
  thread_.join();
  for (auto& link : links_) {
    link.thread.join();
    ::close(link.client);
    ::close(link.server);
  }
  ::close(listener_);
  ::close(wake_);
}

}  // namespace tidemark::test
