// The Geyser stream's hand-over from gRPC's threads to the runtime of the task that waits on it,
// when that runtime is torn down with a wait armed.

#include "infra/geyser/geyser_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "support/eventually.hpp"
#include "support/fake_geyser.hpp"
#include "support/run.hpp"

namespace tidemark::yellowstone {
namespace {

namespace asio = boost::asio;
using test::FakeGeyser;
using Step = FakeGeyser::Step;

geyser::SubscribeUpdate server_ping() {
  geyser::SubscribeUpdate u;
  u.mutable_ping();
  return u;
}

// gRPC calls back whenever the server sends, also while, or after, the waiting task's runtime is
// destroyed. The stream here outlives its runtime, as the stream of a task can outlive the
// teardown's first steps: what the server sends then, the stream's end and the stream's own end
// must touch nothing of that runtime (the sanitizer build sees it if they do).
TEST(GeyserStream, ARuntimeTornDownWithAWaitArmedIsNotTouchedAfterwards) {
  FakeGeyser server({.scripts = {{}}});  // one stream, silent after its headers
  auto client = GeyserClient::build(server.endpoint(), "token");
  ASSERT_TRUE(client) << client.error().describe();
  std::optional<GeyserStream> stream;
  std::atomic<bool> about_to_wait{false};
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (!co_await client->connect()) co_return;
          auto subscribed = client->subscribe();
          if (!subscribed) co_return;
          stream.emplace(std::move(*subscribed));
          auto headers = co_await stream->headers(std::chrono::minutes(1));
          if (!headers || !*headers) co_return;
          // Nothing suspends this task between here and the armed wait, so once the runtime's
          // thread has stopped, the wait is armed.
          about_to_wait = true;
          (void)co_await stream->next(std::chrono::hours(1));
        },
        [](std::exception_ptr) {});
    std::thread runner([&] { io.run(); });
    const bool waits = test::eventually([&] { return about_to_wait.load(); });
    io.stop();
    runner.join();
    test::settle_blocking_work();
    ASSERT_TRUE(waits);
  }
  ASSERT_TRUE(server.play(Step::update(server_ping())));
  ASSERT_TRUE(server.play(Step::close()));
  stream.reset();
}

}  // namespace
}  // namespace tidemark::yellowstone
