/*
 * Each Connection writes requests as text and parses replies out of buf_, which holds bytes
 * received but not yet consumed. What is left after one reply stays there for the next, so
 * pipelined replies come out in order. Tests that need malformed or joined requests call
 * send_raw() and read_reply() themselves. Failed sends and reads throw.
 */
#pragma once

// A blocking HTTP/1.1 client over plain sockets, enough to question the query server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tidemark::api::probe {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Owns the socket, hence no copying. Nothing is locked, so keep each object to one thread.
class Connection {
 public:
  // Connects to 127.0.0.1:port; connected() is false when refused.
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // After five seconds without data recv fails and fill() throws, so a silent server cannot hang
    // a test.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      // Marks the refused state for connected() and keeps the destructor from closing the
      // descriptor again.
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
      // peer into an error instead of a SIGPIPE.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // One request on this connection, then its reply (the body by Content-Length). `headers` are
  // whole lines, each ending in CRLF.
  Reply request(std::string_view method, std::string_view target, std::string_view headers = {},
                std::string_view body = {}) {
    // No body length is added: a caller with a body passes Content-Length or Transfer-Encoding in
    // `headers`.
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "\r\n" +
                      std::string(body);
    send_raw(req);
    return read_reply();
  }

  Reply read_reply() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    Reply r;
    // A view into buf_, so names and values are copied out before the erase below.
    std::string_view head(buf_.data(), end);
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the code starts at index 9.
    r.status = std::stoi(std::string(status_line.substr(9, 3)));
    // The last header has no CRLF within `head`, so line_end becomes npos and ends the loop.
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      auto colon = line.find(':');
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      r.headers[name] = std::string(value);
    }
    buf_.erase(0, end + 4);
    std::size_t length = 0;
    if (auto it = r.headers.find("content-length"); it != r.headers.end())
      length = std::stoul(it->second);
    while (buf_.size() < length) fill();
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the peer closed the connection (nothing more to read).
  bool closed_by_peer() {
    char c;
    // Waits for a close, a byte or the timeout; only a close gives 0.
    return buf_.empty() && ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  void fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) throw std::runtime_error("connection closed or timed out");
    buf_.append(tmp, static_cast<std::size_t>(n));
  }

  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
inline Reply request(std::uint16_t port, std::string_view method, std::string_view target) {
  Connection c(port);
  if (!c.connected()) throw std::runtime_error("connection refused");
  return c.request(method, target);
}

}  // namespace tidemark::api::probe
