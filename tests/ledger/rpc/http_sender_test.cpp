/*
 * Checks the HTTP sender against a fake server in the same process: what goes on the wire, how a
 * reply becomes a JSON value or an error, when a call is repeated, and what the transport stats
 * count. Calls are coroutines that run on a Runtime's thread while the test thread waits on a
 * future. Tests of rate limiting pass in their own sleep function, so pauses can be compared
 * without being waited for. The Runtime and such recorders are declared before the sender, which
 * refers to them and must be destroyed first.
 */
#include "ledger/rpc/http_sender.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <mutex>
#include <set>
#include <thread>

#include "infra/log.hpp"
#include "support/fake_http_server.hpp"

namespace quorvia::rpc {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using tidemark::test::FakeHttpServer;
using tidemark::test::HttpReply;
using tidemark::test::HttpRequestRecord;

// An io_context run by one thread of its own for the duration of a test.
struct Runtime {
  // Members are built in this order: the thread calls run() as soon as it exists, so the context
  // and the guard must come first. Without the guard, run() would return at once for lack of work
  // and later coroutines would never start.
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread{[this] { context.run(); }};

  // stop() ends run() even with timers still pending. The join must come before the members go,
  // since destroying a joinable std::thread terminates the process.
  ~Runtime() {
    guard.reset();
    context.stop();
    thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks until the coroutine ends and rethrows what it threw. Calling this from the context's
    // own thread would deadlock, as that one thread has to run the task.
    return asio::co_spawn(context, std::move(task), asio::use_future).get();
  }
};

// Records the pauses asked for and returns at once.
struct Pauses {
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> taken;

  HttpSender::Sleep sleep() {
    // The lambda keeps a pointer to this object, so a Pauses has to outlive the sender that is
    // given it.
    return [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      std::lock_guard lock(mutex);
      taken.push_back(d);
      co_return;
    };
  }
};

bj::value params() { return bj::array{"key", bj::object{{"x", nullptr}}}; }

// In these cases whole seconds from 0 to 119 are honoured and the rest falls back to 500 ms, so
// 119 gives 119 s but 120 gives 500 ms. One leading plus and leading zeros are accepted; spaces,
// fractions and dates are not. 18446744073709551616 is 2^64, one more than 64 bits can hold.
TEST(HttpSender, RetryAfterChoosesThePause) {
  struct Case {
    std::optional<std::string_view> header;
    std::chrono::milliseconds pause;
  } cases[] = {
      {"0", 0s},
      {"119", 119s},
      {"120", 500ms},
      {"+7", 7s},
      {"-1", 500ms},
      {"1.5", 500ms},
      {" 7", 500ms},
      {"7 ", 500ms},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 500ms},
      {std::nullopt, 500ms},
      {"", 500ms},
      {"+", 500ms},
      {"++7", 500ms},
      {"007", 7s},
      {"18446744073709551616", 500ms},
      {"7\x01", 500ms},
      {"\xc3\xa9", 500ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_pause(c.header), c.pause) << (c.header ? *c.header : "none");
  }
}

TEST(HttpSender, SendsTheEnvelopeWithIdsInOrder) {
  // Each reply says id 0, yet the second call sends id 1 and still succeeds: the reply's id is not
  // matched against the request's.
  FakeHttpServer server([](const HttpRequestRecord&) {
    return HttpReply::json(R"({"jsonrpc":"2.0","result":5,"id":0})");
  });
  Runtime rt;
  HttpSender sender(rt.context.get_executor(), server.url("/rpc"), 30s);

  for (int i = 0; i < 2; ++i) {
    auto r = rt.run(sender.send(RpcRequest::GetProgramAccounts, params()));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, bj::value(5));
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/rpc");
  EXPECT_EQ(
      requests[0].body,
      R"({"jsonrpc":"2.0","id":0,"method":"getProgramAccounts","params":["key",{"x":null}]})");
  EXPECT_EQ(
      requests[1].body,
      R"({"jsonrpc":"2.0","id":1,"method":"getProgramAccounts","params":["key",{"x":null}]})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("solana-client"), "tidemark/2.1.6");
  EXPECT_EQ(sender.get_transport_stats().request_count, 2u);
  EXPECT_EQ(sender.url(), server.url("/rpc"));

  auto custom = build_request_json(RpcRequest::custom("getFoo"), 9, nullptr);
  EXPECT_EQ(bj::serialize(custom), R"({"jsonrpc":"2.0","id":9,"method":"getFoo","params":null})");
}

TEST(HttpSender, ConcurrentCallsNeverShareAnId) {
  FakeHttpServer server(
      [](const HttpRequestRecord&) { return HttpReply::json(R"({"result":true})"); });
  Runtime rt;
  HttpSender sender(rt.context.get_executor(), server.url(), 30s);
  std::vector<std::future<ClientResult<bj::value>>> calls;
  for (int i = 0; i < 8; ++i) {
    // Spawned without waiting, unlike Runtime::run, so that several calls can be in flight on the
    // one thread and interleave where they suspend.
    calls.push_back(
        asio::co_spawn(rt.context, sender.send(RpcRequest::GetSlot, nullptr), asio::use_future));
  }
  for (auto& c : calls) ASSERT_TRUE(c.get());
  // Requests may arrive in any order, so the ids go into a set. Eight requests fill 0 to 7 only if
  // no id was used twice.
  std::set<std::uint64_t> ids;
  for (const auto& r : server.requests()) {
    ids.insert(bj::parse(r.body).at("id").to_number<std::uint64_t>());
  }
  EXPECT_EQ(ids, (std::set<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// An `error` member counts only when it is an object, and then it wins over a `result` beside it;
// a string, null or array there is passed over. Valid JSON without a `result`, even if it is no
// object, gives null and not an error. Of a repeated key the last value stays.
TEST(HttpSender, ReplyForms) {
  struct Case {
    const char* body;
    const char* result;  // compact JSON of the result, or nullptr for an error
    const char* error;   // the error's text
  } cases[] = {
      {R"({"error":"x","result":5})", "5", nullptr},
      {R"({"jsonrpc":"2.0","id":7})", "null", nullptr},
      {"null", "null", nullptr},
      {" \n {\"result\":[1,{\"b\":2,\"a\":1}]} \n", R"([1,{"b":2,"a":1}])", nullptr},
      {R"({"result":{"k":1,"k":2}})", R"({"k":2})", nullptr},
      {R"({"error":null,"result":1})", "1", nullptr},
      {R"({"error":[1],"result":1})", "1", nullptr},
      {"[1,2]", "null", nullptr},
      {"\"text\"", "null", nullptr},
      {R"({"error":{"code":-32005,"message":"Node is behind"},"result":1})", nullptr,
       "RPC response error -32005: Node is behind; "},
      {R"({"error":{"code":"x","message":"m"}})", nullptr,
       R"(RPC request error: Failed to deserialize RPC error response: {"code":"x","message":"m"} [invalid type: string "x", expected i64])"},
      {"not json", nullptr, "error decoding response body"},
      {R"({"result":1} x)", nullptr, "error decoding response body"},
      {"", nullptr, "error decoding response body"},
  };
  std::string body;
  std::mutex mutex;
  FakeHttpServer server([&](const HttpRequestRecord&) {
    std::lock_guard lock(mutex);
    return HttpReply::json(body);
  });
  Runtime rt;
  HttpSender sender(rt.context.get_executor(), server.url(), 30s);
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      body = c.body;
    }
    auto r = rt.run(sender.send(RpcRequest::GetProgramAccounts, nullptr));
    if (c.result) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
      EXPECT_EQ(bj::serialize(*r), c.result) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().to_string(), c.error) << c.body;
      EXPECT_FALSE(r.error().request);
    }
  }
  EXPECT_EQ(server.request_count(), std::size(cases));
}

TEST(HttpSender, BodyCutShortIsADecodingError) {
  FakeHttpServer server([](const HttpRequestRecord&) {
    // Promises 50 bytes, sends the 11 of `{"result":1` and closes. The headers have arrived by
    // then, so the failure lies in reading the body, kind Decode, and not in sending the request.
    return HttpReply{.headers = {{"content-length", "50"}, {"connection", "close"}},
                     .body = R"({"result":1)"};
  });
  Runtime rt;
  HttpSender sender(rt.context.get_executor(), server.url(), 30s);
  auto r = rt.run(sender.send(RpcRequest::GetProgramAccounts, nullptr));
  ASSERT_FALSE(r);
  const auto* http = std::get_if<HttpError>(&r.error().kind.value);
  ASSERT_NE(http, nullptr) << r.error().debug();
  EXPECT_EQ(http->kind(), HttpError::Kind::Decode) << r.error().debug();
  EXPECT_EQ(server.request_count(), 1u);
}

// None of these statuses is retried, not even 503, and a 302 is reported as a failure too. The
// body holds a valid result, so the status must decide before the body does.
TEST(HttpSender, FailingStatusesFailAtOnce) {
  for (int status : {404, 500, 503, 400, 302}) {
    FakeHttpServer server(
        [status](const HttpRequestRecord&) { return HttpReply::json(R"({"result":1})", status); });
    Runtime rt;
    Pauses pauses;
    HttpSender sender(rt.context.get_executor(), server.url(), 30s, pauses.sleep());
    auto r = rt.run(sender.send(RpcRequest::GetProgramAccounts, nullptr));
    ASSERT_FALSE(r) << status;
    const auto* http = std::get_if<HttpError>(&r.error().kind.value);
    ASSERT_NE(http, nullptr) << r.error().debug();
    EXPECT_EQ(http->status(), status);
    EXPECT_EQ(server.request_count(), 1u) << status;
    EXPECT_TRUE(pauses.taken.empty());
    EXPECT_EQ(sender.get_transport_stats().request_count, 1u);
  }
  FakeHttpServer server([](const HttpRequestRecord&) { return HttpReply{.status = 503}; });
  Runtime rt;
  HttpSender sender(rt.context.get_executor(), server.url("/x"), 30s);
  auto r = rt.run(sender.send(RpcRequest::GetProgramAccounts, nullptr));
  EXPECT_EQ(r.error().to_string(), "HTTP status server error (503 Service Unavailable) for url (" +
                                       server.url("/x") + ")");
}

// A call makes at most six attempts, the first and five retries. The pauses follow the first five
// replies: 0 s, 7 s, 3 s from `+3`, 500 ms because 120 is too large, and 500 ms for the missing
// header. The sixth reply's `1` is not used, as no retry is left.
TEST(HttpSender, SixRateLimitedRepliesEndInTheStatusError) {
  const std::optional<std::string> retry_after[] = {"0", "7", "+3", "120", std::nullopt, "1"};
  std::atomic<int> n{0};
  FakeHttpServer server([&](const HttpRequestRecord&) {
    HttpReply reply{.status = 429};
    if (auto v = retry_after[n++ % 6]) reply.headers.emplace_back("retry-after", *v);
    return reply;
  });
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  tidemark::log::set_filter("info,quorvia_rpc_client::http_sender=debug");
  tidemark::log::set_observer(
      [&](tidemark::log::Level, std::string_view target, std::string_view m) {
        std::lock_guard lock(lines_mutex);
        if (target == "quorvia_rpc_client::http_sender") lines.emplace_back(m);
      });

  Runtime rt;
  Pauses pauses;
  HttpSender sender(rt.context.get_executor(), server.url(), 30s, pauses.sleep());
  auto r = rt.run(sender.send(RpcRequest::GetProgramAccounts, params()));
  // The observer refers to locals of this test. It is removed before the first ASSERT, which
  // leaves the function early on failure.
  tidemark::log::set_observer({});
  tidemark::log::set_filter("info");

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "HTTP status client error (429 Too Many Requests) for url (" + server.url() + ")");
  EXPECT_EQ(pauses.taken, (std::vector<std::chrono::milliseconds>{0s, 7s, 3s, 500ms, 500ms}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  // A retry repeats the same body under the same id.
  for (const auto& req : requests) EXPECT_EQ(req.body, requests[0].body);
  EXPECT_NE(requests[0].body.find(R"("id":0)"), std::string::npos);

  auto stats = sender.get_transport_stats();
  // Counts calls, so six HTTP requests make 1. The rate-limited time sums the pauses asked for, 0
  // + 7 + 3 + 0.5 + 0.5 = 11 s, although the recorder returned at once.
  EXPECT_EQ(stats.request_count, 1u);
  EXPECT_EQ(stats.rate_limited_time, 11s);
  EXPECT_GT(stats.elapsed_time, 0ns);

  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("Too many requests: server responded with Response { url: \"" +
                               server.url() + "\", status: 429, headers: {",
                           0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find("}, 4 retries left, pausing for 0ns"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(", 3 retries left, pausing for 7s"), std::string::npos) << lines[1];
  EXPECT_NE(lines[4].find(", 0 retries left, pausing for 500ms"), std::string::npos) << lines[4];
}

TEST(HttpSender, RateLimitedThenServed) {
  std::atomic<int> n{0};
  FakeHttpServer server([&](const HttpRequestRecord&) {
    if (n++ == 0) return HttpReply{.status = 429};
    return HttpReply::json(R"({"result":"ok"})");
  });
  Runtime rt;
  Pauses pauses;
  HttpSender sender(rt.context.get_executor(), server.url(), 30s, pauses.sleep());
  auto r = rt.run(sender.send(RpcRequest::GetProgramAccounts, nullptr));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, bj::value("ok"));
  EXPECT_EQ(sender.get_transport_stats().rate_limited_time, 500ms);
  EXPECT_EQ(sender.get_transport_stats().request_count, 1u);
}

TEST(HttpSender, NoResponseIsNotRetried) {
  std::string url;
  {
    FakeHttpServer gone;
    url = gone.url("/rpc");
  }
  Runtime rt;
  HttpSender sender(rt.context.get_executor(), url, 30s);
  auto r = rt.run(sender.send(RpcRequest::GetProgramAccounts, nullptr));
  ASSERT_FALSE(r);
  const auto* http = std::get_if<HttpError>(&r.error().kind.value);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->kind(), HttpError::Kind::Request);
  EXPECT_EQ(r.error().to_string(), "error sending request for url (" + url + ")");
  EXPECT_FALSE(r.error().kind.causes().empty());
  EXPECT_EQ(sender.get_transport_stats().request_count, 1u);
}

// The first pause ends at once and counts 500 ms. The second holds the call for kHeld, signals the
// drop and then hangs until it is cancelled, so the call ends in the middle of a pause.
TEST(HttpSender, AbandonedCallStillCounts) {
  FakeHttpServer server([](const HttpRequestRecord&) { return HttpReply{.status = 429}; });
  Runtime rt;
  std::atomic<int> pauses{0};
  // Drops the call from the second pause, once the call has run for at least kHeld.
  constexpr auto kHeld = 100ms;
  // Serves as an event and not as a clock: cancel() wakes the coroutine waiting on it.
  asio::steady_timer dropped(rt.context, asio::steady_timer::time_point::max());
  HttpSender::Sleep sleep = [&](std::chrono::milliseconds) -> asio::awaitable<void> {
    if (pauses++ == 0) co_return;
    asio::steady_timer held(co_await asio::this_coro::executor, kHeld);
    co_await held.async_wait(asio::use_awaitable);
    dropped.cancel();
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    co_await forever.async_wait(asio::use_awaitable);
  };
  HttpSender sender(rt.context.get_executor(), server.url(), 30s, sleep);
  auto wait_for_drop = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    // A cancelled wait ends with an error code. Redirecting it lets the coroutine finish normally;
    // an exception would not count as a win for the `||` below.
    co_await dropped.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  auto race = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    // The operator takes the first branch to succeed, cancels the other and waits for it to end.
    // That breaks off the one-hour timer, so the stats are complete when race() returns. Index 1
    // is wait_for_drop.
    auto winner =
        co_await (sender.send(RpcRequest::GetProgramAccounts, nullptr) || wait_for_drop());
    co_return winner.index() == 1;
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt.run(race()));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(pauses.load(), 2);
  EXPECT_EQ(server.request_count(), 2u);
  auto stats = sender.get_transport_stats();
  EXPECT_EQ(stats.request_count, 1u);
  // Only the pause that ended counts.
  EXPECT_EQ(stats.rate_limited_time, 500ms);
  // The call's time runs until it is dropped.
  EXPECT_GE(stats.elapsed_time, kHeld);
  EXPECT_LE(stats.elapsed_time, waited);
}

TEST(Version, DefaultAndFeatureSet) {
  auto v = Version::default_version();
  EXPECT_EQ(v.to_string(), "2.1.6");
  EXPECT_EQ(v.client, 3);
  EXPECT_EQ(v.commit, 0u);
  const auto& id = feature_set_id();
  EXPECT_EQ(&id, &feature_set_id());
  // The first four bytes read as a little-endian number: 1, 2, 3, 4 would give 0x04030201. The
  // last byte is cast first because shifting a promoted int by 24 overflows from 128 on.
  std::uint32_t le = id[0] | id[1] << 8 | id[2] << 16 | static_cast<std::uint32_t>(id[3]) << 24;
  EXPECT_EQ(v.feature_set, le);
  EXPECT_EQ((Version{10, 0, 20}.to_string()), "10.0.20");
  auto headers = HttpSender::default_headers();
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].first, "solana-client");
}

}  // namespace
}  // namespace quorvia::rpc
