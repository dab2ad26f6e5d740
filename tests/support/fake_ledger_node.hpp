#pragma once

// A fake Quorvia ledger node: JSON-RPC over HTTP on 127.0.0.1 (FakeHttpServer), answering
// getProgramAccounts from the accounts it holds. It applies the owner, "memcmp" and "dataSize"
// filters, writes the data in the requested encoding ("base58", "base64", "base64+zstd"; the
// bare base58 text when none is given) and wraps the list with its context when "withContext"
// is true. Replies pushed with `push_reply` are served first, one per request, in order.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace tidemark::test {

struct FakeLedgerAccount {
  std::string pubkey;  // base58 (any text, so that bad keys can be served)
  std::uint64_t lamports = 0;
  std::vector<std::uint8_t> data;
  std::string owner;  // base58
  bool executable = false;
  std::uint64_t rent_epoch = 0;
  // When set, the data is served as this parsed JSON object instead of encoded bytes.
  std::optional<std::string> parsed_json;
};

class FakeLedgerNode {
 public:
  FakeLedgerNode();

  std::string url() const { return server_.url("/"); }
  FakeHttpServer& server() { return server_; }

  void add_account(FakeLedgerAccount account);
  void set_slot(std::uint64_t slot);
  // The "apiVersion" of the context; none leaves the key out.
  void set_api_version(std::optional<std::string> version);
  void push_reply(HttpReply reply);

  std::vector<HttpRequestRecord> requests() const { return server_.requests(); }

 private:
  HttpReply answer(const HttpRequestRecord& request);

  mutable std::mutex mutex_;
  std::vector<FakeLedgerAccount> accounts_;
  std::deque<HttpReply> scripted_;
  std::uint64_t slot_ = 1;
  std::optional<std::string> api_version_ = "2.1.6";
  FakeHttpServer server_;  // last: its thread calls answer()
};

}  // namespace tidemark::test
