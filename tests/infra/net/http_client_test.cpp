#include "infra/net/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/runtime.hpp"

namespace tidemark {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http::Client;
using http::Request;
using http::Response;
using test::FakeHttpServer;
using test::HttpReply;
using test::HttpRequestRecord;

// Runs `task` on `io` with `threads` threads until it finishes.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, int threads = 1) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  future.wait();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  io.restart();
  return future.get();
}

Result<Response> fetch(asio::io_context& io, const Client& client, Request r) {
  return run(io, client.send(std::move(r)));
}

TEST(HttpClient, SendsAndReceivesExactBytesHeadersAndStatus) {
  const std::string binary("\0\x01\xff\r\n\r\nend", 10);
  FakeHttpServer server([&](const HttpRequestRecord& r) {
    HttpReply reply;
    reply.status = r.target == "/fail" ? 500 : 201;
    reply.headers = {{"X-Reply", "yes"}, {"x-multi", "a"}, {"x-multi", "b"}};
    reply.body = r.method + ":" + r.body;
    return reply;
  });
  asio::io_context io;
  Client client(io.get_executor());

  Request post{.method = "POST", .url = server.url("/p?q=1"), .headers = {{"X-Token", "t1"}},
               .body = binary};
  auto r = fetch(io, client, post);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "POST:" + binary);
  EXPECT_EQ(r->header("x-reply"), "yes");
  EXPECT_EQ(r->header("X-MULTI"), "a");
  EXPECT_EQ(std::count_if(r->headers.begin(), r->headers.end(),
                          [](auto& h) { return h.first == "x-multi"; }),
            2);

  // A server error is a reply, not a failure.
  auto failed = fetch(io, client, Request{.url = server.url("/fail")});
  ASSERT_TRUE(failed) << failed.error().describe();
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "GET:");

  auto json = run(io, client.post_json(server.url("/j"), R"({"a":1})", {{"x-extra", "1"}}));
  ASSERT_TRUE(json);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/p?q=1");
  EXPECT_EQ(seen[0].body, binary);
  EXPECT_EQ(seen[0].header("x-token"), "t1");
  EXPECT_EQ(seen[0].header("content-length"), std::to_string(binary.size()));
  // Nothing the caller did not ask for.
  EXPECT_FALSE(seen[0].header("content-type"));
  EXPECT_FALSE(seen[0].header("expect"));
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_TRUE(seen[1].body.empty());
  EXPECT_EQ(seen[2].header("content-type"), "application/json");
  EXPECT_EQ(seen[2].header("x-extra"), "1");
  EXPECT_EQ(seen[2].body, R"({"a":1})");
}

TEST(HttpClient, OtherMethodsAndLargeBodies) {
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  FakeHttpServer server([](const HttpRequestRecord& r) { return HttpReply::text(r.body); });
  asio::io_context io;
  Client client(io.get_executor());
  for (std::string method : {"PUT", "DELETE", "PATCH"}) {
    auto r = fetch(io, client, Request{.method = method, .url = server.url("/"), .body = big});
    ASSERT_TRUE(r) << method << ": " << r.error().describe();
    EXPECT_EQ(r->body.size(), big.size()) << method;
    EXPECT_TRUE(r->body == big) << method;
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_TRUE(seen[2].body == big);
}

TEST(HttpClient, ConnectionRefusedIsAnError) {
  std::uint16_t port;
  {
    asio::io_context tmp;
    asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  asio::io_context io;
  Client client(io.get_executor());
  auto url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/x";
  auto r = fetch(io, client, Request{.url = url});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what().find("secret"), std::string::npos) << r.error().what();
  EXPECT_NE(r.error().describe().find("onnect"), std::string::npos) << r.error().describe();
}

TEST(HttpClient, TimeOutsApplyOnlyWhenGiven) {
  FakeHttpServer server([](const HttpRequestRecord& r) {
    return HttpReply{.body = "late", .delay = r.target == "/slow" ? 5s : 300ms};
  });
  asio::io_context io;

  Client plain(io.get_executor());
  auto patient = fetch(io, plain, Request{.url = server.url("/")});
  ASSERT_TRUE(patient) << patient.error().describe();
  EXPECT_EQ(patient->body, "late");

  auto started = std::chrono::steady_clock::now();
  auto own = fetch(io, plain, Request{.url = server.url("/slow"), .timeout = 100ms});
  ASSERT_FALSE(own);
  EXPECT_NE(own.error().describe().find("imed out"), std::string::npos) << own.error().describe();

  Client hasty(io.get_executor(), {.timeout = 100ms});
  auto by_default = fetch(io, hasty, Request{.url = server.url("/slow")});
  ASSERT_FALSE(by_default);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// A stall limit cuts an exchange only while nothing moves: a reply whose parts keep coming is
// read in full however long it takes in all.
TEST(HttpClient, AStallLimitEndsOnlyAnExchangeThatStopsMoving) {
  FakeHttpServer server([](const HttpRequestRecord& r) {
    if (r.target == "/never") return HttpReply{.delay = 60s};
    return HttpReply{.body = "slow but moving", .delay = 2s, .body_delay = 2s};
  });
  asio::io_context io;
  Client client(io.get_executor());
  auto moving = fetch(io, client, Request{.url = server.url("/"), .stall_timeout = 3s});
  ASSERT_TRUE(moving) << moving.error().describe();
  EXPECT_EQ(moving->body, "slow but moving");

  auto stopped = fetch(io, client, Request{.url = server.url("/never"), .stall_timeout = 1s});
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().describe().find("nothing was sent or received for 1s"),
            std::string::npos)
      << stopped.error().describe();
}

TEST(HttpClient, WithoutBodyTheReplyEndsAfterItsHeaders) {
  // The body would only come after 5 s; the reply must not wait for it.
  FakeHttpServer server([](const HttpRequestRecord&) {
    return HttpReply{.status = 202, .headers = {{"x-a", "1"}}, .body = "never read",
                     .body_delay = 5s};
  });
  asio::io_context io;
  Client client(io.get_executor());
  auto r = fetch(io, client, Request{.url = server.url("/"), .timeout = 2s, .read_body = false});
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->header("x-a"), "1");
  EXPECT_TRUE(r->body.empty());

  // An error reply's body can still be asked for.
  server.set_handler([](const HttpRequestRecord& r) {
    return HttpReply{.status = r.target == "/bad" ? 503 : 200, .body = "why", .body_delay = 50ms};
  });
  Request bad{.url = server.url("/bad"), .read_body = false, .read_error_body = true};
  auto refused = fetch(io, client, bad);
  ASSERT_TRUE(refused) << refused.error().describe();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "why");
  bad.url = server.url("/good");
  auto fine = fetch(io, client, bad);
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->body.empty());
}

TEST(HttpClient, WithATimeOutAnUnreadBodyIsDrainedAndItsConnectionKept) {
  FakeHttpServer server([](const HttpRequestRecord& r) {
    if (r.target == "/slow") return HttpReply{.body = "late", .body_delay = 10s};
    return HttpReply{.body = std::string(10000, 'x')};
  });
  asio::io_context io;
  Client client(io.get_executor());
  for (int i = 0; i < 3; ++i) {
    auto r = fetch(io, client, Request{.url = server.url("/"), .timeout = 2s, .read_body = false});
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.empty());
  }
  EXPECT_EQ(server.connection_count(), 1u);
  // A body still to come does not hold the reply, only its own connection, until the time-out.
  auto started = std::chrono::steady_clock::now();
  auto slow = fetch(io, client,
                    Request{.url = server.url("/slow"), .timeout = 300ms, .read_body = false});
  ASSERT_TRUE(slow) << slow.error().describe();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "well before the body's 10 s";
  auto next = fetch(io, client, Request{.url = server.url("/"), .timeout = 2s, .read_body = false});
  ASSERT_TRUE(next) << next.error().describe();
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(HttpClient, ABodyCutShortIsAnErrorOrAHeadWithItsFault) {
  FakeHttpServer server([](const HttpRequestRecord&) {
    return HttpReply{.headers = {{"content-length", "100"}, {"connection", "close"}},
                     .body = "partial"};
  });
  asio::io_context io;
  Client client(io.get_executor());
  auto plain = fetch(io, client, Request{.url = server.url("/")});
  ASSERT_FALSE(plain);
  auto kept = fetch(io, client, Request{.url = server.url("/"), .keep_head_on_body_error = true});
  ASSERT_TRUE(kept) << kept.error().describe();
  EXPECT_EQ(kept->status, 200);
  ASSERT_TRUE(kept->body_error);
  EXPECT_EQ(kept->body, "partial");
}

// A body longer than its limit fails the request with a text that says so, whether the reply
// announced its length or not; a request that keeps its head gets the head with that fault.
TEST(HttpClient, ABodyPastItsLimitFailsTheRequest) {
  FakeHttpServer server([](const HttpRequestRecord& r) {
    return HttpReply{.body = std::string(r.target.ends_with("/4096") ? 4096 : 5000, 'x'),
                     .until_close = r.target.starts_with("/unframed")};
  });
  asio::io_context io;
  Client client(io.get_executor(), {.max_body = 4096});
  for (std::string framing : {"/framed", "/unframed"}) {
    SCOPED_TRACE(framing);
    auto over = fetch(io, client, Request{.url = server.url(framing)});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().describe(),
              "HTTP GET " + server.url(framing) + " failed: reply body larger than 4096 bytes");
    auto kept =
        fetch(io, client, Request{.url = server.url(framing), .keep_head_on_body_error = true});
    ASSERT_TRUE(kept) << kept.error().describe();
    EXPECT_EQ(kept->status, 200);
    ASSERT_TRUE(kept->body_error);
    EXPECT_EQ(kept->body_error->describe(), "reply body larger than 4096 bytes");
    EXPECT_LE(kept->body.size(), 4096u);

    auto at_limit = fetch(io, client, Request{.url = server.url(framing + "/4096")});
    ASSERT_TRUE(at_limit) << at_limit.error().describe();
    EXPECT_EQ(at_limit->body.size(), 4096u);
    // The request's own limit wins over the client's.
    auto own = fetch(io, client, Request{.url = server.url(framing), .max_body = 5000});
    ASSERT_TRUE(own) << own.error().describe();
    EXPECT_EQ(own->body.size(), 5000u);
    auto smaller =
        fetch(io, client, Request{.url = server.url(framing + "/4096"), .max_body = 100});
    ASSERT_FALSE(smaller);
    EXPECT_TRUE(smaller.error().describe().ends_with("reply body larger than 100 bytes"))
        << smaller.error().describe();
  }
}

TEST(HttpClient, ReusesConnectionsAcrossRequestsAndCopies) {
  FakeHttpServer server([](const HttpRequestRecord&) { return HttpReply::text("ok"); });
  asio::io_context io;
  Client client(io.get_executor());
  Client copy = client;
  for (int i = 0; i < 5; ++i) {
    auto r = fetch(io, i % 2 ? copy : client, Request{.url = server.url("/")});
    ASSERT_TRUE(r) << r.error().describe();
  }
  EXPECT_EQ(server.connection_count(), 1u);
  for (const auto& rec : server.requests()) EXPECT_EQ(rec.connection, 1u);

  // A server that drops the connection is recovered from with a fresh one.
  server.set_handler([](const HttpRequestRecord& r) {
    return r.target == "/drop" ? HttpReply{.close = true} : HttpReply::text("ok");
  });
  EXPECT_FALSE(fetch(io, client, Request{.url = server.url("/drop")}));
  EXPECT_TRUE(fetch(io, client, Request{.url = server.url("/")}));
  EXPECT_GT(server.requests().back().connection, 1u);
}

TEST(HttpClient, ManyConcurrentRequestsFromManyThreads) {
  FakeHttpServer server([](const HttpRequestRecord& r) {
    return HttpReply{.body = r.target + "|" + r.body};
  });
  // Replies wait until every request has arrived: all of them are in flight at once.
  server.hold_replies();
  test::Runtime rt(4);
  Client client(rt.executor());
  constexpr int kCount = 200;
  std::atomic<int> wrong_executor{0};
  auto one = [&](int i) -> asio::awaitable<bool> {
    auto target = "/r" + std::to_string(i);
    Request request{.method = "POST", .url = server.url(target), .body = std::to_string(i * 7)};
    auto r = co_await client.send(std::move(request));
    if (!rt.io.get_executor().running_in_this_thread()) ++wrong_executor;
    co_return r && r->status == 200 && r->body == target + "|" + std::to_string(i * 7);
  };
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kCount; ++i) done.push_back(asio::co_spawn(rt.io, one(i), asio::use_future));
  EXPECT_TRUE(server.wait_for_requests(kCount)) << server.request_count();
  server.release_replies();
  int good = 0;
  for (auto& f : done) good += f.get() ? 1 : 0;
  EXPECT_EQ(good, kCount);
  EXPECT_EQ(wrong_executor, 0);
}

TEST(HttpClient, BlockingUseFromAPrivateContext) {
  FakeHttpServer server([](const HttpRequestRecord&) { return HttpReply::text("blocking"); });
  asio::io_context io;
  Client client(io.get_executor());
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  for (int i = 0; i < 3; ++i) {
    auto r = asio::co_spawn(io, client.send(Request{.url = server.url("/")}), asio::use_future).get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "blocking");
  }
  work.reset();
  io.stop();
  runner.join();
}

TEST(HttpClient, AwaitableOperatorsCancelARequest) {
  using namespace asio::experimental::awaitable_operators;
  FakeHttpServer server([](const HttpRequestRecord&) { return HttpReply{.delay = 5s}; });
  asio::io_context io;
  Client client(io.get_executor());
  auto race = [&]() -> asio::awaitable<size_t> {
    asio::steady_timer timer(io, 50ms);
    Request request{.url = server.url("/")};
    auto winner = co_await (client.send(std::move(request)) ||
                            timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(io, race()), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(HttpClient, DestroyingTheContextEndsPendingRequests) {
  FakeHttpServer server([](const HttpRequestRecord&) { return HttpReply{.delay = 10s}; });
  std::atomic<bool> resumed{false};
  {
    asio::io_context io;
    Client client(io.get_executor());
    auto task = [&, client]() -> asio::awaitable<void> {
      Request request{.url = server.url("/")};
      (void)co_await client.send(std::move(request));
      resumed = true;
    };
    asio::co_spawn(io, task(), [](std::exception_ptr) {});
    std::thread runner([&] { io.run(); });
    ASSERT_TRUE(server.wait_for_requests(1));
    io.stop();
    runner.join();
  }
  EXPECT_FALSE(resumed);
}

TEST(HttpClient, RejectsAnUntrustedCertificate) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("tidemark-http-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto key = (dir / "key.pem").string();
  auto cert = (dir / "cert.pem").string();
  auto cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
             "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + key + " -out " + cert +
             " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  asio::io_context server_io;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(cert);
  tls.use_private_key_file(key, asio::ssl::context::pem);
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  std::atomic<bool> handshake_failed{false};
  std::thread server([&] {
    asio::ssl::stream<asio::ip::tcp::socket> stream(server_io, tls);
    boost::system::error_code ec;
    acceptor.accept(stream.next_layer(), ec);
    if (!ec) stream.handshake(asio::ssl::stream_base::server, ec);
    handshake_failed = static_cast<bool>(ec);
  });

  asio::io_context io;
  Client client(io.get_executor());
  auto r = fetch(io, client, Request{.url = "https://127.0.0.1:" + std::to_string(port) + "/"});
  server.join();
  fs::remove_all(dir);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().describe().find("certificate"), std::string::npos) << r.error().describe();
  EXPECT_TRUE(handshake_failed);
}

}  // namespace
}  // namespace tidemark
