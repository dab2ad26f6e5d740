/*
 * Makes the asynchronous client blocking by running each call as a coroutine on a private
 * io_context, driven by the calling thread until that call completes. A thread-local mark shows
 * that the thread is already driving a runtime, and a nested call is refused. The context belongs
 * to the client and is reused between calls.
 */
#include "ledger/rpc/rpc_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <stdexcept>

#include "ledger/rpc/http_sender.hpp"

namespace quorvia::rpc {

namespace asio = boost::asio;

namespace {
// The runtime this thread drives inside a blocking call, if any.
thread_local const void* driving = nullptr;
}  // namespace

struct RpcClient::Runtime {
  asio::io_context context{1};
};

RpcClient RpcClient::new_with_commitment(std::string url, Commitment commitment) {
  return RpcClient(
      [&url](asio::any_io_executor ex) {
        // Moving out of the captured reference works because the constructor calls the factory
        // exactly once, while `url` still exists.
        return HttpSender::new_with_timeout(std::move(ex), std::move(url), kTimeout);
      },
      commitment);
}

RpcClient::RpcClient(const SenderFactory& make_sender, Commitment commitment)
    : runtime_(std::make_unique<Runtime>()),
      client_(std::make_shared<nonblocking::RpcClient>(
          make_sender(runtime_->context.get_executor()), commitment)) {}

RpcClient::RpcClient(RpcClient&&) noexcept = default;

RpcClient& RpcClient::operator=(RpcClient&& other) noexcept {
  client_.reset();  // before the runtime it was built on
  runtime_ = std::move(other.runtime_);
  client_ = std::move(other.client_);
  return *this;
}

RpcClient::~RpcClient() { client_.reset(); }

ClientResult<KeyedAccounts> RpcClient::get_program_accounts_with_config(
    const Pubkey& program, RpcProgramAccountsConfig config) {
  return invoke(client_->get_program_accounts_with_config(program, std::move(config)));
}

void RpcClient::run(asio::awaitable<void> task) {
  if (driving != nullptr) throw std::logic_error(std::string(kBlockingRefusal));
  auto& context = runtime_->context;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });

  struct Mark {
    explicit Mark(const void* rt) { driving = rt; }
    // Runs on exceptions too; otherwise the thread would refuse blocking calls from then on.
    ~Mark() { driving = nullptr; }
  } mark(runtime_.get());
  // A context that ran out of work in an earlier call is stopped, and without this run_one() would
  // return 0 at once.
  context.restart();
  while (!done) {
    if (context.run_one() == 0 && !done) {
      throw std::logic_error("ledger client runtime ran out of work before its call ended");
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvia::rpc
