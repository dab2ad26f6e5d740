#pragma once

// A fake Sui full node on 127.0.0.1: "suix_queryTransactionBlocks" over HTTP JSON-RPC on a
// scripted chain of transactions, and a WebSocket endpoint answering "rpc.discover".
//
// Pages follow the node's paging: the transactions after the cursor in the asked order, at most
// the node's own page size (whatever the limit asked), `nextCursor` the last one served (the
// cursor asked with when none is served), `hasNextPage` whether more follow. An unknown cursor
// gets a JSON-RPC error. Replies pushed with `push_reply` are served first, one per query.
// Every query is recorded.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/fake_eth_node.hpp"

namespace tidemark::test {

class FakeSuiNode {
 public:
  static constexpr const char* kVersion = "1.41.0";

  struct Query {
    std::optional<std::string> cursor;
    std::optional<std::uint64_t> limit;
    bool descending = false;
    std::string params;  // the request's `params` as JSON text
  };

  explicit FakeSuiNode(std::size_t page_size = 50);

  std::string rpc_url() const { return http_.url(); }
  std::string ws_url() const { return ws_.url(); }

  // Appends a transaction (its digest and its whole response JSON) as the newest.
  void append(std::string digest, std::string tx_json);
  void push_reply(HttpReply reply);

  std::vector<Query> queries() const;
  // Waits until at least `n` queries arrived; false on time-out.
  bool wait_for_queries(std::size_t n,
                        std::chrono::milliseconds timeout = kWaitLimit) const;

  FakeEthHttpNode& http() { return http_; }
  FakeEthWsNode& ws() { return ws_; }

 private:
  HttpReply answer(const std::string& params_json);

  struct Tx {
    std::string digest;
    std::string json;
  };
  std::size_t page_size_;
  mutable std::mutex mutex_;
  std::vector<Tx> chain_;
  std::deque<HttpReply> scripted_;
  std::vector<Query> queries_;
  FakeEthWsNode ws_;
  FakeEthHttpNode http_;  // last: its thread calls answer()
};

}  // namespace tidemark::test
