#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/rpc/nonblocking/rpc_client.hpp"

namespace quorvia::rpc {

// The message with which a blocking call is refused on a thread that already drives a
// single-threaded runtime (a blocking client's own), where waiting could never end well.
inline constexpr std::string_view kBlockingRefusal =
    "can call blocking only when running on the multi-threaded runtime";

// The blocking ledger client: each call runs the asynchronous client to completion on a private
// single-threaded io_context driven by the calling thread, so it may be called from the
// start-up thread, a plain thread or a task of the multi-threaded runtime (whose other workers
// keep running the other tasks). Dropping it never blocks.
class RpcClient {
 public:
  using SenderFactory = std::function<std::unique_ptr<RpcSender>(boost::asio::any_io_executor)>;
  static constexpr std::chrono::seconds kTimeout{30};

  // An HTTP transport with a 30 s time-out per attempt.
  static RpcClient new_with_commitment(std::string url, Commitment commitment);
  // A transport of the caller's making, built on the client's own executor.
  RpcClient(const SenderFactory& make_sender, Commitment commitment);
  RpcClient(RpcClient&&) noexcept;
  RpcClient& operator=(RpcClient&&) noexcept;
  ~RpcClient();

  ClientResult<KeyedAccounts> get_program_accounts_with_config(const Pubkey& program,
                                                               RpcProgramAccountsConfig config);

  // Runs `task` to completion on the client's runtime, on the calling thread. Throws
  // std::logic_error(kBlockingRefusal) when called while this thread drives such a runtime.
  template <class T>
  T invoke(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    run(store(std::move(task), out));
    return std::move(*out);
  }

  const nonblocking::RpcClient& get_inner_client() const { return *client_; }

 private:
  struct Runtime;

  template <class T>
  static boost::asio::awaitable<void> store(boost::asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  void run(boost::asio::awaitable<void> task);

  // Declared first so it goes last: the transport's I/O objects must not outlive it.
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<nonblocking::RpcClient> client_;
};

}  // namespace quorvia::rpc
