#pragma once

// A small real HTTP/1.1 server on 127.0.0.1 (ephemeral port) for tests that need an HTTP peer
// which cannot run here (relayer, ledger node, Zelkor, ...).
//
// It records every request (method, target, headers, exact body bytes, connection number) and
// answers through a handler the test supplies. The handler runs on the server's own thread, one
// request at a time, so it may keep plain state but must guard anything the test thread reads.
// Use HttpReply::delay for slow replies rather than sleeping in the handler: other connections
// are served meanwhile.
//
//   FakeHttpServer server([](const HttpRequestRecord& r) {
//     if (r.target == "/v1/deposit") return HttpReply::json(R"({"ok":true})");
//     return HttpReply{.status = 404};
//   });
//   client.post_json(server.url("/v1/deposit"), body);
//   ASSERT_TRUE(server.wait_for_requests(1));
//   EXPECT_EQ(server.requests()[0].body, body);
//
// Connections are kept alive (HTTP/1.1) unless the request or the reply says
// "connection: close". Request bodies may come with content-length or chunked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/net/http_client.hpp"
#include "support/eventually.hpp"

namespace tidemark::test {

struct HttpRequestRecord {
  std::string method;
  std::string target;    // as on the request line: path and query
  http::Headers headers;  // arrival order, names as sent
  std::string body;       // exact bytes (de-chunked)
  std::size_t connection = 0;  // 1-based number of the TCP connection it arrived on

  // Case-insensitive lookup of the first header of that name.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  http::Headers headers;  // "content-length" is added unless present
  std::string body;
  std::chrono::milliseconds delay{0};       // wait before writing anything
  std::chrono::milliseconds body_delay{0};  // wait between the head and the body
  bool close = false;  // close the connection without answering (after `delay`)
  // Waits (after `delay`) for the next release_replies(), as a backend that holds it open.
  bool until_released = false;
  // No "content-length": the body runs until the server closes the connection after it.
  bool until_close = false;

  static HttpReply json(std::string body, int status = 200);
  static HttpReply text(std::string body, int status = 200);
};

class FakeHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestRecord&)>;

  // Without a handler every request gets an empty 200. A `port` of 0 takes a free one; a given
  // one lets a test bring a peer back where a client already knocks.
  explicit FakeHttpServer(Handler handler = {}, std::uint16_t port = 0);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `target`.
  std::string url(std::string_view target = "/") const;

  // Replaces the handler for requests that arrive from now on.
  void set_handler(Handler handler);

  // While held, every reply waits (after its own delay) until release_replies(); shows how many
  // requests a client keeps in flight at once. It also lets go of the replies made to wait
  // until then.
  void hold_replies();
  void release_replies();

  std::vector<HttpRequestRecord> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;  // connections accepted so far
  void clear_requests();

  // Waits until at least `n` requests were recorded; false on time-out.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = kWaitLimit) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tidemark::test
