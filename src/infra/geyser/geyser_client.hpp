#pragma once

// Client of the Geyser "/geyser.Geyser/Subscribe" stream. gRPC stays inside the .cpp: callers see
// a client that connects, a stream that takes requests and yields items, and the updates.
//
//   auto client = GeyserClient::build("https://geyser.example:443", token);   // no I/O
//   co_await client->connect();                  // a new channel, READY or the first failure
//   auto stream = client->subscribe();           // the call, started; nothing waited for
//   stream->send(request);                       // queued; one write on the wire at a time
//   co_await stream->headers(2s);                // the response headers, if they come in time
//   auto item = co_await stream->next(2s);       // one read in flight

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/error.hpp"

namespace geyser {
class SubscribeRequest;
class SubscribeUpdate;
}  // namespace geyser

namespace tidemark::yellowstone {

inline constexpr int kMaxReceiveMessageBytes = 67108864;

// The first and the largest block of the arena an update of `bytes` bytes is parsed onto.
struct UpdateArenaSizes {
  std::size_t start_block;
  std::size_t max_block;
};
UpdateArenaSizes update_arena_sizes(std::size_t bytes);

// One received update, parsed onto an arena of its own (a block is thousands of messages).
class GeyserUpdate {
 public:
  struct Impl;
  explicit GeyserUpdate(std::unique_ptr<Impl> impl);
  GeyserUpdate(GeyserUpdate&&) noexcept;
  GeyserUpdate& operator=(GeyserUpdate&&) noexcept;
  ~GeyserUpdate();

  ::geyser::SubscribeUpdate& message();

 private:
  std::unique_ptr<Impl> impl_;
};

struct StreamItem {
  enum class Kind { update, ended, failed, timed_out };
  Kind kind = Kind::timed_out;
  std::optional<GeyserUpdate> update;  // for `update`
  std::string error;                   // for `failed`: the status's debug text
};

class GeyserStream {
 public:
  struct State;
  explicit GeyserStream(std::shared_ptr<State> state);
  GeyserStream(GeyserStream&&) noexcept;
  GeyserStream& operator=(GeyserStream&&) noexcept;
  // Cancels the call.
  ~GeyserStream();

  // Queues a request; fails once the stream no longer takes requests. Requests may go before the
  // response headers: some servers send those only with their first message.
  Result<void> send(const ::geyser::SubscribeRequest& request);
  // True once the response headers came, false when none came within `timeout`; the call's
  // status when it ended before them.
  boost::asio::awaitable<Result<bool>> headers(std::chrono::milliseconds timeout);
  // The next update, the end of the stream, its error status, or nothing within `timeout`.
  boost::asio::awaitable<StreamItem> next(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<State> state_;
};

class GeyserClient {
 public:
  struct Impl;

  // Checks the endpoint address and the token, and sets up TLS with the system roots. These are
  // the failures that no retry mends.
  static Result<GeyserClient> build(std::string_view endpoint, std::string token);

  GeyserClient(GeyserClient&&) noexcept;
  GeyserClient& operator=(GeyserClient&&) noexcept;
  ~GeyserClient();

  // A new channel (nothing shared with earlier attempts), waited on until READY; the first
  // transient failure, or the connection closing before it was ready, fails the attempt with
  // gRPC's reason. No time limit.
  boost::asio::awaitable<Result<void>> connect();
  // Starts the subscription call on the connected channel.
  Result<GeyserStream> subscribe();

 private:
  explicit GeyserClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tidemark::yellowstone
