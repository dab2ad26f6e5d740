#pragma once

// A fake Geyser server on 127.0.0.1: "/geyser.Geyser/Subscribe" over gRPC with TLS, served as raw
// bytes so that it can send anything (a message past the client's limit, bytes that do not
// parse). Every request is recorded with its stream and the call's "x-token".
//
// Each new stream plays the next script given with `script`, step by step; once its script is
// done the stream stays open and silent, and `play` sends on the newest open stream. A script
// whose first step is an error status ends the call before its response headers (a rejected
// subscription).
//
// The certificate comes from one throw-away CA per process; gRPC's default roots are pointed at
// it through GRPC_DEFAULT_SSL_ROOTS_FILE_PATH (which gRPC reads once, on its first TLS set-up).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "geyser.pb.h"
#include "support/eventually.hpp"

namespace tidemark::test {

// Sets GRPC_DEFAULT_SSL_ROOTS_FILE_PATH to the process's test CA (once); returns the file.
const std::string& use_geyser_test_roots();

class FakeGeyser {
 public:
  struct Step {
    enum class Kind { send, close, status };
    Kind kind = Kind::send;
    std::string bytes;  // send
    int code = 0;       // status: a gRPC status code
    std::string message;

    static Step update(const geyser::SubscribeUpdate& update);
    static Step raw(std::string bytes);
    static Step close();
    static Step error(int code, std::string message);
  };

  struct Request {
    std::size_t stream = 0;  // 0 for the first stream opened
    std::string token;       // the call's "x-token"
    std::string bytes;       // the request as received
    geyser::SubscribeRequest request;
  };

  struct Options {
    // A server brought back where an earlier one listened; 0: a free port.
    std::uint16_t port = 0;
    // In place before the server listens, so that a client already retrying gets them too.
    std::vector<std::vector<Step>> scripts;
    // Holds each stream's response headers until its first message (or its status), as grpc++'s
    // synchronous servers do.
    bool headers_with_first_message = false;
    // A certificate from a CA of its own, which the client does not trust.
    bool untrusted_certificate = false;
    // Sends GOAWAY on every connection as soon as it is up, and ends its calls.
    bool goaway_at_once = false;
  };

  explicit FakeGeyser(Options options);
  explicit FakeGeyser(std::uint16_t port = 0) : FakeGeyser(Options{.port = port}) {}
  ~FakeGeyser();
  FakeGeyser(const FakeGeyser&) = delete;
  FakeGeyser& operator=(const FakeGeyser&) = delete;

  // "https://127.0.0.1:<port>"
  std::string endpoint() const;
  std::uint16_t port() const;

  void script(std::vector<Step> steps);
  // Sends on the newest open stream; false when none is open.
  bool play(Step step);

  std::size_t streams() const;
  // When each stream opened (taken as its handler started), in order.
  std::vector<std::chrono::steady_clock::time_point> stream_open_times() const;
  std::vector<Request> requests() const;
  // When each `send` step went to gRPC, in order over all streams.
  std::vector<std::chrono::steady_clock::time_point> send_times() const;

  bool wait_for_streams(std::size_t n,
                        std::chrono::milliseconds timeout = kWaitLimit) const;
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = kWaitLimit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tidemark::test
