#pragma once

// Loopback peers that never answer, for the time limits of connecting clients.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tidemark::test {

// Accepts every TCP connection on 127.0.0.1 and then says nothing: a TLS or WebSocket handshake
// with it waits until the client gives up. Connections stay open until the peer is destroyed.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // scheme "://127.0.0.1:<port>/"
  std::string url(std::string_view scheme) const;
  std::size_t connections() const;

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<int> accepted_;
};

// A listener on 127.0.0.1 whose accept queue is full: the kernel drops a further connect's SYN,
// so the connect waits as it would for a black-holed address, without leaving the machine.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  std::string url(std::string_view scheme) const;

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// Forwards TCP connections on 127.0.0.1 to a loopback port. `freeze_open_links` makes every link
// open at that moment stop forwarding in both directions while staying open, as a peer or a path
// that goes quiet without closing; links made later forward as usual. `drop_frozen_links` then
// shuts those links down, as such a path that is finally reset.
class FreezingProxy {
 public:
  explicit FreezingProxy(std::uint16_t target_port);
  ~FreezingProxy();
  FreezingProxy(const FreezingProxy&) = delete;
  FreezingProxy& operator=(const FreezingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t links() const;
  void freeze_open_links();
  void drop_frozen_links();

 private:
  struct Link {
    int client = -1;
    int server = -1;
    std::atomic<bool> frozen{false};
    std::atomic<bool> dropped{false};
    std::thread thread;
  };
  void forward(Link& link);

  std::uint16_t target_port_;
  int listener_ = -1;
  int wake_ = -1;  // eventfd: written on shutdown, to end every link's wait
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::list<Link> links_;
};

}  // namespace tidemark::test
