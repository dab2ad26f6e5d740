#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/error.hpp"

namespace tidemark::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// ASCII case-insensitive equality, as header names and tokens compare.
bool iequals(std::string_view a, std::string_view b);
// Case-insensitive lookup of the first header of that name.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The longest reply body a request keeps unless it or its client says otherwise.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{64} << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // No time-out unless one is given.
  std::optional<std::chrono::milliseconds> timeout;
  // The longest wait for the connection (TCP and TLS) to open.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Fails the exchange once nothing was sent or received for this long (checked about once a
  // second): unlike `timeout`, a long transfer that keeps moving is not cut.
  std::optional<std::chrono::seconds> stall_timeout;
  // When false the reply body is not read (the transfer ends after the headers).
  bool read_body = true;
  // With read_body false: still read the body of a reply whose status is outside 200-299.
  bool read_error_body = false;
  // A failure after the reply head arrived gives the Response (body as far as it came) with
  // `body_error` set, rather than an error.
  bool keep_head_on_body_error = false;
  // The longest body kept; a longer one ends the transfer with the failure "reply body larger
  // than N bytes" (a body that is not kept is not bounded). Nothing: the client's.
  std::optional<std::size_t> max_body;
};

struct Response {
  long status = 0;
  Headers headers;  // names as sent by the peer
  std::string body;
  std::optional<Error> body_error;  // see Request::keep_head_on_body_error

  // Case-insensitive lookup of the first header of that name.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A request's outcome with how a failed exchange failed: `retryable` when it may succeed if
// tried again (no connection, reset or cut short, time-out, name lookup, TLS handshake).
struct Outcome {
  Result<Response> reply;
  bool retryable = false;
};

struct ClientOptions {
  std::optional<std::chrono::milliseconds> timeout;  // default for requests without their own
  std::size_t max_body = kDefaultMaxBody;            // likewise
};

namespace detail {
struct ClientCore;
}

// HTTP/1.1 and HTTP/2 over TLS (certificates verified), connections reused per client. Copies
// share one connection pool. Requests complete on the executor the client was built with (more
// exactly: on the awaiting task's executor, which is that one for tasks running on it).
//
// A failed exchange (refused, reset, TLS, time-out) is an error; any status the peer answers
// with, 500 included, is a Response. Awaiting tasks may cancel a request (awaitable operators).
// g++ 12 miscompiles an aggregate temporary inside a co_await expression: build the Request as a
// named variable first (`Request r{...}; co_await client.send(std::move(r));`).
// For blocking use, build the client on a private io_context run by its own thread. A client must
// not outlive its execution context; destroying the context ends pending requests unresumed.
class Client {
 public:
  explicit Client(boost::asio::any_io_executor executor, ClientOptions options = {});

  boost::asio::awaitable<Result<Response>> send(Request request) const;
  // As send, telling a failure worth retrying from one that is not.
  boost::asio::awaitable<Outcome> exchange(Request request) const;
  // Starts every request at once and completes when all have ended, outcomes in request order.
  // Cheaper than as many exchanges side by side: one hand-over to the client and one back.
  // Not cancellable: give the requests a time-out.
  boost::asio::awaitable<std::vector<Outcome>> exchange_all(std::vector<Request> requests) const;

  // Convenience: POST of a JSON body with "content-type: application/json".
  boost::asio::awaitable<Result<Response>> post_json(std::string url, std::string body,
                                                     Headers extra = {}) const;

 private:
  std::shared_ptr<detail::ClientCore> impl_;
};

}  // namespace tidemark::http
