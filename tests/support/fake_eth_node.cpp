/*
 * Plays an Ethereum node for tests, once over HTTP and once over WebSocket with optional TLS. The
 * HTTP node looks up a handler by method name and counts the calls. The WebSocket node has one
 * accepting thread and one serving thread for each connection, which does the handshakes and then
 * answers requests until the peer closes or the socket is shut down. Test threads steer it
 * meanwhile through shared state: canned answers and withheld methods under one mutex, the
 * connection list under another. Pushed heads are written from the test's thread, so frames are
 * serialized by a lock in each connection.
 */
#include "support/fake_eth_node.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "infra/codec/codec.hpp"

namespace tidemark::test {

namespace json = boost::json;

// ---- HTTP ----------------------------------------------------------------------------------

FakeEthHttpNode::FakeEthHttpNode()
    : state_(std::make_shared<State>()), server_([state = state_](const HttpRequestRecord& r) {
        // The lambda holds its own reference to the state, not to the node object. The error code
        // overload keeps malformed JSON from throwing inside the server.
        boost::system::error_code ec;
        auto request = json::parse(r.body, ec);
        if (ec || !request.is_object() || !request.as_object().contains("method"))
          return HttpReply::json(
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32700,"message":"bad request"}})");
        std::string method(request.as_object().at("method").as_string());
        std::string params = "[]";
        if (auto* p = request.as_object().if_contains("params")) params = json::serialize(*p);
        MethodHandler handler;
        {
          // The lock covers only the count and a copy of the handler. The handler runs after it is
          // released, so it may itself call on() or calls(), and a slow one does not block other
          // requests.
          std::lock_guard lock(state->mutex);
          // Counted before the lookup, so a method without a handler shows up in calls() too.
          ++state->calls[method];
          if (auto it = state->handlers.find(method); it != state->handlers.end())
            handler = it->second;
        }
        if (!handler) return rpc_error(-32601, "the method " + method + " does not exist");
        return handler(params);
      }) {}

// Replaces an earlier handler for the method; a request that has already copied the old one
// finishes with it.
void FakeEthHttpNode::on(const std::string& method, MethodHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers[method] = std::move(handler);
}

// The text is pasted in as raw JSON, so a string result must bring its own quotes: "0x10" with
// quotes, not the bare characters. The id is fixed at 1 and does not follow the request.
HttpReply FakeEthHttpNode::result(const std::string& result_json, int status) {
  return HttpReply::json(fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{}}})", result_json),
                         status);
}

// The message is put between quotes without escaping, so it must hold no quote, backslash or line
// break.
HttpReply FakeEthHttpNode::rpc_error(int code, const std::string& message) {
  return HttpReply::json(fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"error":{{"code":{},"message":"{}"}}}})", code, message));
}

std::size_t FakeEthHttpNode::calls(const std::string& method) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->calls.find(method);
  return it == state_->calls.end() ? 0 : it->second;
}

// ---- WebSocket (RFC 6455, the small server side a test needs) -------------------------------

namespace {

// Builds one unfragmented, unmasked frame, as a server must send it. The length takes the shortest
// form: 5 bytes give the single byte 5, 200 bytes give 126, 0, 200, and 70000 bytes give 127
// followed by 00 00 00 00 00 01 11 70.
std::string frame(std::uint8_t opcode, const std::string& payload) {
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  }
  return out + payload;
}

// Waits for the socket state OpenSSL asked for; false for any other error or on time-out.
bool wait_for_tls(int fd, int ssl_error, int timeout_ms) {
  short events = ssl_error == SSL_ERROR_WANT_READ    ? POLLIN
                 : ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                     : 0;
  if (!events) return false;
  pollfd p{fd, events, 0};
  // A hang-up or socket error also counts as ready, so that the repeated OpenSSL call meets it and
  // reports it.
  return ::poll(&p, 1, timeout_ms) > 0 && !(p.revents & POLLNVAL);
}

// The subscription id must equal the one that serve() returns for eth_subscribe, or the client
// could not match the notification.
std::string notification(std::string_view result_json) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"eth_subscription","params":)"
      R"({{"subscription":"0xcafe","result":{}}}}})",
      result_json);
}

// Numbers go out as hex without leading zeros: 255 becomes 0xff.
std::string head_notification(std::uint64_t number) {
  return notification(fmt::format(R"({{"number":"0x{:x}","hash":"0x01"}})", number));
}

}  // namespace

// Shared by the accepting thread, the serving threads and the test's thread. `mutex` guards conns
// and threads; `answers_mutex` guards answers, withheld and head_on_subscribe.
struct FakeEthWsNode::Impl {
  struct Conn {
    int fd = -1;
    // With TLS: the socket is non-blocking after the TLS handshake and every OpenSSL call on
    // `ssl` holds `ssl_mutex`, since the serving thread reads while push_head writes.
    SSL* ssl = nullptr;
    std::mutex ssl_mutex;
    // Recursive because serve() holds it across the subscribe reply and the head after it, while
    // write_all() takes it again for each frame.
    std::recursive_mutex write_mutex;  // whole frames
    std::atomic<bool> subscribed{false};

    // Frees only the TLS state. The descriptor is closed by the node's destructor, after the
    // serving threads have ended.
    ~Conn() {
      if (ssl) SSL_free(ssl);
    }

    // Loops until n bytes are in, since one read may return fewer. False means the peer closed,
    // the socket was shut down or an error occurred, and the bytes read so far are of no use.
    bool read_exact(void* buf, std::size_t n) {
      auto* p = static_cast<char*>(buf);
      while (n) {
        std::size_t got = 0;
        if (ssl) {
          int r, err;
          {
            std::lock_guard lock(ssl_mutex);
            // SSL_get_error also looks at the thread's error queue, so a leftover entry from an
            // earlier call could turn a plain "want read" into a failure.
            ERR_clear_error();
            r = SSL_read(ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
            err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
          }
          if (r <= 0) {
            // Waits outside ssl_mutex, so push_head can write while this thread idles. There is no
            // time limit: data or a shutdown of the socket ends the wait.
            if (!wait_for_tls(fd, err, -1)) return false;
            continue;
          }
          got = static_cast<std::size_t>(r);
        } else {
          ssize_t r = ::recv(fd, p, n, 0);
          if (r <= 0) return false;
          got = static_cast<std::size_t>(r);
        }
        p += got;
        n -= got;
      }
      return true;
    }

    // Holds write_mutex for the whole buffer, so frames from the serving thread and from a push
    // cannot mix on the wire.
    bool write_all(const std::string& data) {
      std::lock_guard lock(write_mutex);
      std::size_t off = 0;
      while (off < data.size()) {
        if (ssl) {
          std::lock_guard tls_lock(ssl_mutex);
          ERR_clear_error();
          int r = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
          if (r <= 0) {
            // After a wait the loop passes the same pointer and length again, which OpenSSL
            // requires when a write is retried.
            if (!wait_for_tls(fd, SSL_get_error(ssl, r), 5000)) return false;
            continue;
          }
          off += static_cast<std::size_t>(r);
        } else {
          // Without MSG_NOSIGNAL, writing to a peer that hung up would raise SIGPIPE and by
          // default end the test process.
          ssize_t sent = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
          if (sent <= 0) return false;
          off += static_cast<std::size_t>(sent);
        }
      }
      return true;
    }

    bool send(std::uint8_t opcode, const std::string& payload) {
      return write_all(frame(opcode, payload));
    }
  };

  AfterSubscribe behaviour;
  std::shared_ptr<Counters> counters;
  std::mutex answers_mutex;
  std::map<std::string, std::string> answers;  // method -> result JSON
  std::set<std::string> withheld;              // methods never answered
  std::optional<std::uint64_t> head_on_subscribe;
  std::atomic<bool> down{false};
  SSL_CTX* tls = nullptr;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};

  void accept_loop() {
    for (;;) {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      // The destructor's shutdown of the listening socket makes accept fail, which ends this
      // thread.
      if (fd < 0) return;
      if (stopping) {
        ::close(fd);
        return;
      }
      // While down, a client still connects at TCP level and is then closed at once, so it sees a
      // dropped connection and not a refused one.
      if (down) {
        ::close(fd);
        continue;
      }
      auto conn = std::make_shared<Conn>();
      conn->fd = fd;
      // One lock for both lists, so the destructor and push_result see a connection only when its
      // serving thread is listed too.
      std::lock_guard lock(mutex);
      conns.push_back(conn);
      threads.emplace_back([this, conn] {
        serve(*conn);
        if (conn->ssl) {
          std::lock_guard tls_lock(conn->ssl_mutex);
          // SSL_shutdown is an error before the handshake has finished, hence the check.
          // Afterwards the socket is shut down but not closed, so its number cannot be reused
          // while a push still holds this connection.
          if (SSL_is_init_finished(conn->ssl)) SSL_shutdown(conn->ssl);
        }
        ::shutdown(conn->fd, SHUT_RDWR);
      });
    }
  }

  bool tls_accept(Conn& c) {
    c.ssl = SSL_new(tls);
    // The handshake runs on the blocking socket, so one SSL_accept call carries it through. The
    // socket turns non-blocking only afterwards, as read_exact and write_all expect.
    if (!c.ssl || SSL_set_fd(c.ssl, c.fd) != 1 || SSL_accept(c.ssl) != 1) return false;
    return ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK) == 0;
  }

  // Reads byte by byte up to the blank line, so that no byte of a frame sent right behind the
  // request is swallowed.
  bool handshake(Conn& c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!c.read_exact(&ch, 1)) return false;
      // Not HTTP (a TLS client hello, say): answered as a web server would.
      if (head.empty() && !std::isupper(static_cast<unsigned char>(ch))) {
        c.write_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return false;
      }
      head += ch;
    }
    std::string key;
    // Starts at the first line break, which skips the request line. The empty line at the end has
    // no colon and is passed over.
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      auto end = head.find("\r\n", at);
      auto line = head.substr(at, end - at);
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Header names are case-insensitive, so they are compared in lower case; the value keeps its
      // case, because the hash depends on it.
      for (auto& x : name) x = static_cast<char>(std::tolower(static_cast<unsigned char>(x)));
      if (name == "sec-websocket-key") {
        key = line.substr(colon + 1);
        while (!key.empty() && key.front() == ' ') key.erase(0, 1);
      }
    }
    // The client checks this value: the base64 of the SHA-1 over its key joined with the constant
    // that RFC 6455 fixes. A key with a leading blank left on would give another hash, and the
    // client would refuse.
    std::string accept_src = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(accept_src.data()), accept_src.size(), digest);
    std::string accept = codec::base64_encode(std::span<const std::uint8_t>(digest, sizeof digest));
    return c.write_all(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        accept + "\r\n\r\n");
  }

  // One whole message (text or close), with pings answered on the way; false at the end.
  bool read_message(Conn& c, std::string& message, bool& is_close) {
    message.clear();
    for (;;) {
      std::uint8_t h[2];
      if (!c.read_exact(h, 2)) return false;
      std::uint8_t opcode = h[0] & 0x0f;
      // The low seven bits are the length itself up to 125; 126 and 127 announce a 2-byte or
      // 8-byte big-endian length. The bytes 1 and 0 after 126 make 256.
      std::uint64_t len = h[1] & 0x7f;
      if (len == 126) {
        std::uint8_t e[2];
        if (!c.read_exact(e, 2)) return false;
        len = std::uint64_t{e[0]} << 8 | e[1];
      } else if (len == 127) {
        std::uint8_t e[8];
        if (!c.read_exact(e, 8)) return false;
        len = 0;
        for (auto b : e) len = len << 8 | b;
      }
      // Stays zero for an unmasked frame, so the XOR below leaves that payload as it is.
      std::uint8_t mask[4] = {};
      if ((h[1] & 0x80) && !c.read_exact(mask, 4)) return false;
      std::string payload(len, '\0');
      if (len && !c.read_exact(payload.data(), len)) return false;
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(mask[i % 4]);
      // A ping may come between the fragments of a message, so it is answered with its own payload
      // in a pong and leaves the collected text untouched.
      if (opcode == 9) {
        c.send(10, payload);
        continue;
      }
      if (opcode == 8) {
        is_close = true;
        return true;
      }
      message += payload;
      // The top bit marks the last fragment; until then payloads are appended to the message.
      if (h[0] & 0x80) return true;
    }
  }

  bool withholds(const std::string& method) {
    std::lock_guard lock(answers_mutex);
    return withheld.contains(method);
  }
  std::optional<std::uint64_t> take_head_on_subscribe() {
    std::lock_guard lock(answers_mutex);
    // Taken and cleared in one step under the lock, so just one subscription gets the head even if
    // two connections subscribe together.
    return std::exchange(head_on_subscribe, std::nullopt);
  }

  std::optional<std::string> answer_of(const std::string& method) {
    std::lock_guard lock(answers_mutex);
    auto it = answers.find(method);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }

  // Runs on the connection's own thread and handles one request at a time, so replies leave in the
  // order of the requests. The connection count rises only after both handshakes, so a failed one
  // is not counted.
  void serve(Conn& c) {
    if (tls && !tls_accept(c)) return;
    if (!handshake(c)) return;
    counters->connections++;
    std::string message;
    for (;;) {
      bool is_close = false;
      if (!read_message(c, message, is_close)) break;
      if (is_close) {
        c.send(8, "");
        break;
      }
      boost::system::error_code ec;
      auto v = json::parse(message, ec);
      if (ec || !v.is_object()) continue;
      auto& obj = v.as_object();
      // The id is echoed as JSON text, so a number stays a number and a string keeps its quotes.
      std::string id = obj.contains("id") ? json::serialize(obj.at("id")) : "null";
      std::string method = obj.contains("method") ? std::string(obj.at("method").as_string()) : "";
      // Comes before the other branches, so eth_subscribe can be withheld as well. The client gets
      // no reply at all while the connection stays open.
      if (withholds(method)) continue;
      if (method == "eth_subscribe") {
        {
          // Marked before the reply, so that a head pushed once the client has the reply is
          // not missed, and under the write lock, so that none reaches the client before the
          // reply, which would drop it.
          std::lock_guard lock(c.write_mutex);
          if (behaviour == AfterSubscribe::PushHeads) c.subscribed = true;
          c.send(1, fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":"0xcafe"}})", id));
          if (auto head = take_head_on_subscribe()) c.send(1, head_notification(*head));
        }
        // Counted after the reply, for tests that push a head once they see the count.
        counters->subscribes++;
        // The client first gets a successful reply and then a close frame, so it sees a
        // subscription that ends right away.
        if (behaviour == AfterSubscribe::Close) {
          c.send(8, "");
          break;
        }
      } else if (method == "eth_unsubscribe") {
        counters->unsubscribes++;
        c.subscribed = false;
        c.send(1, fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":true}})", id));
      } else if (auto result = answer_of(method)) {
        c.send(1, fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, *result));
      } else {
        c.send(1,
               fmt::format(
                   R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32601,"message":"no"}}}})", id));
      }
    }
  }
};

namespace {

SSL_CTX* server_tls_context(const TlsIdentity& identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio =
      BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  BIO* key_bio =
      BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  bool ok = ctx && cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references to the certificate and key, so these are released on both
  // paths. The free functions accept null, which lets a failed parse share this cleanup.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("FakeEthWsNode: unusable certificate or key");
  }
  // With zero tickets a TLS 1.3 server sends none after the handshake, so the first data the
  // client gets is the HTTP reply.
  SSL_CTX_set_num_tickets(ctx, 0);
  return ctx;
}

}  // namespace

FakeEthWsNode::FakeEthWsNode(AfterSubscribe behaviour, std::optional<TlsIdentity> tls)
    : counters_(std::make_shared<Counters>()), impl_(std::make_unique<Impl>()) {
  impl_->behaviour = behaviour;
  impl_->counters = counters_;
  if (tls) {
    // OpenSSL writes to sockets with write(2): a peer that hung up must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->tls = server_tls_context(*tls);
  }
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back below, so nodes in
  // parallel tests do not collide.
  addr.sin_port = 0;
  ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(impl_->listen_fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket and the TLS context at once.
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

// The order matters: the accepting thread is stopped and joined first, so no connection can be
// added afterwards. Shutting down the sockets then wakes the serving threads from their reads, and
// the descriptors are closed only once those threads are joined.
FakeEthWsNode::~FakeEthWsNode() {
  impl_->stopping = true;
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& c : impl_->conns) ::shutdown(c->fd, SHUT_RDWR);
    // Moved out so that the joins happen without the mutex.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  for (auto& c : impl_->conns) ::close(c->fd);
  impl_->conns.clear();
  SSL_CTX_free(impl_->tls);
}

// The host is inserted as given and must lead to the IPv4 loopback address, the only one the node
// listens on.
std::string FakeEthWsNode::url(std::string_view host) const {
  return fmt::format("{}://{}:{}/", impl_->tls ? "wss" : "ws", host, impl_->port);
}

void FakeEthWsNode::push_head(std::uint64_t number) { push_result(head_notification(number)); }

void FakeEthWsNode::push_head_json(std::string_view header_json) {
  push_result(notification(header_json));
}

void FakeEthWsNode::push_result(const std::string& frame) {
  std::vector<std::shared_ptr<Impl::Conn>> conns;
  {
    std::lock_guard lock(impl_->mutex);
    // A copy of the list, so a slow write does not block new connections; the shared pointers keep
    // each connection alive meanwhile.
    conns = impl_->conns;
  }
  for (auto& c : conns) {
    // Connections that have not subscribed, have unsubscribed or were dropped are skipped, so a
    // push without subscribers does nothing.
    if (!c->subscribed) continue;
    c->send(1, frame);
  }
}

void FakeEthWsNode::withhold(const std::string& method, bool on) {
  std::lock_guard lock(impl_->answers_mutex);
  if (on) {
    impl_->withheld.insert(method);
  } else {
    impl_->withheld.erase(method);
  }
}

// Holds for one subscription on whichever connection comes first; a second call before that
// replaces the number.
void FakeEthWsNode::push_head_on_next_subscribe(std::uint64_t number) {
  std::lock_guard lock(impl_->answers_mutex);
  impl_->head_on_subscribe = number;
}

// Affects new connections only; drop_connections() ends the ones already open, so an outage needs
// both.
void FakeEthWsNode::set_down(bool down) { impl_->down = down; }

void FakeEthWsNode::drop_connections() {
  std::lock_guard lock(impl_->mutex);
  for (auto& c : impl_->conns) {
    // Cleared before the shutdown, so later pushes skip this connection. The descriptor stays open
    // until the destructor, and the serving thread ends when its read fails.
    c->subscribed = false;
    ::shutdown(c->fd, SHUT_RDWR);
  }
}

// Takes effect from the next request, on open connections too, and replaces an earlier answer. The
// text goes out as raw JSON.
void FakeEthWsNode::answer(const std::string& method, std::string result_json) {
  std::lock_guard lock(impl_->answers_mutex);
  impl_->answers[method] = std::move(result_json);
}

}  // namespace tidemark::test
