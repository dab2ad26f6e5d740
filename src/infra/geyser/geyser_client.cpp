#include "infra/geyser/geyser_client.hpp"

#include <google/protobuf/arena.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "geyser.pb.h"
#include "infra/async/spawn.hpp"
#include "infra/net/url.hpp"

namespace tidemark::yellowstone {

namespace asio = boost::asio;

namespace {

// RpcMethod keeps the pointer: the text must outlive every call.
constexpr const char* kSubscribeMethod = "/geyser.Geyser/Subscribe";

const char* code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::OK: return "Ok";
    case grpc::CANCELLED: return "Cancelled";
    case grpc::UNKNOWN: return "Unknown";
    case grpc::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::NOT_FOUND: return "NotFound";
    case grpc::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::ABORTED: return "Aborted";
    case grpc::OUT_OF_RANGE: return "OutOfRange";
    case grpc::UNIMPLEMENTED: return "Unimplemented";
    case grpc::INTERNAL: return "Internal";
    case grpc::UNAVAILABLE: return "Unavailable";
    case grpc::DATA_LOSS: return "DataLoss";
    case grpc::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

std::string status_text(const grpc::Status& s) {
  return fmt::format("status: {}, message: \"{}\"", code_name(s.error_code()), s.error_message());
}

const char* state_name(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

}  // namespace

// ---- updates ----

struct GeyserUpdate::Impl {
  std::unique_ptr<google::protobuf::Arena> arena;
  ::geyser::SubscribeUpdate* message = nullptr;
};

UpdateArenaSizes update_arena_sizes(std::size_t bytes) {
  const std::size_t start = std::clamp<std::size_t>(bytes + bytes / 2, 1024, 96u << 20);
  return {start, std::max<std::size_t>(start, 8u << 20)};
}

GeyserUpdate::GeyserUpdate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GeyserUpdate::GeyserUpdate(GeyserUpdate&&) noexcept = default;
GeyserUpdate& GeyserUpdate::operator=(GeyserUpdate&&) noexcept = default;
GeyserUpdate::~GeyserUpdate() = default;
::geyser::SubscribeUpdate& GeyserUpdate::message() { return *impl_->message; }

namespace {

// The update in `buffer`, on an arena sized for it.
std::optional<GeyserUpdate> parse_update(grpc::ByteBuffer& buffer) {
  const auto sizes = update_arena_sizes(buffer.Length());
  google::protobuf::ArenaOptions options;
  options.start_block_size = sizes.start_block;
  options.max_block_size = sizes.max_block;
  auto impl = std::make_unique<GeyserUpdate::Impl>();
  impl->arena = std::make_unique<google::protobuf::Arena>(options);
  impl->message = google::protobuf::Arena::CreateMessage<::geyser::SubscribeUpdate>(impl->arena.get());
  grpc::ProtoBufferReader reader(&buffer);
  if (!impl->message->ParseFromZeroCopyStream(&reader)) return std::nullopt;
  return GeyserUpdate(std::move(impl));
}

// What the call hands to its consumer, in order.
struct Event {
  enum class Kind { headers, update, ended, failed };
  Kind kind;
  bool ok = true;                      // headers
  std::optional<GeyserUpdate> update;  // update
  std::string error;                   // failed
};

// The hand-over from gRPC's threads to the consumer's coroutine. Events go through the queue;
// the consumer is woken by a timer of its own runtime rather than parked in a channel, so that a
// wait both has a time limit and belongs to the runtime: a stopped runtime destroys the waiting
// coroutine.
//
// gRPC's threads call back at any moment, also while that runtime is being destroyed, and a
// timer of a runtime in teardown must not be touched from another thread (its reactor hands the
// timers over unlocked). So the runtime's teardown first cuts every mailbox waiting on it loose
// (MailboxGuard); after that, as after the consumer has gone, a push is dropped.
class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  // From gRPC's threads.
  void push(Event e) {
    std::lock_guard lock(mutex_);
    if (gone_) return;
    queue_.push_back(std::move(e));
    if (waiting_) {
      waiting_ = false;
      timer_->cancel();
    }
  }

  // The next event, or none once `timeout` (if any) has passed.
  asio::awaitable<std::optional<Event>> next(std::optional<std::chrono::milliseconds> timeout);

  // The consumer is going: nothing touches its timer any more.
  void close() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    timer_.reset();
  }

 private:
  // Starts the timer's wait under the lock, so that a push either comes before (and is seen)
  // or cancels this wait.
  struct Arm {
    Mailbox* box;
    asio::steady_timer::time_point deadline;
    template <class Handler>
    void operator()(Handler handler) const {
      std::lock_guard lock(box->mutex_);
      if (!box->queue_.empty()) {
        auto ex = asio::get_associated_executor(handler, box->timer_->get_executor());
        asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
        return;
      }
      box->timer_->expires_at(deadline);
      box->waiting_ = true;
      box->timer_->async_wait(std::move(handler));
    }
  };

  std::mutex mutex_;
  std::deque<Event> queue_;  // pushed and not yet taken
  bool waiting_ = false;
  bool gone_ = false;
  std::optional<asio::steady_timer> timer_;
};

// Cuts the mailboxes waiting on one runtime loose when that runtime is torn down, before its
// reactor and scheduler go: registered after the runtime's timer service, it is shut down before
// it. A mailbox cut loose is closed: its timer goes (the wait then ends with the runtime).
class MailboxGuard final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit MailboxGuard(asio::execution_context& context) : service(context) {}

  void add(std::weak_ptr<Mailbox> box) {
    std::lock_guard lock(mutex_);
    std::erase_if(boxes_, [](const auto& b) { return b.expired(); });
    boxes_.push_back(std::move(box));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Mailbox>> boxes;
    {
      std::lock_guard lock(mutex_);
      boxes.swap(boxes_);
    }
    for (auto& b : boxes)
      if (auto box = b.lock()) box->close();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Mailbox>> boxes_;
};

asio::awaitable<std::optional<Event>> Mailbox::next(
    std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = timeout ? asio::steady_timer::clock_type::now() + *timeout
                                : asio::steady_timer::time_point::max();
  auto ex = co_await asio::this_coro::executor;
  bool first_wait = false;
  {
    std::lock_guard lock(mutex_);
    if (!timer_) {
      timer_.emplace(ex);
      first_wait = true;
    }
  }
  // After the timer, so that the guard is shut down before the timer's service.
  if (first_wait)
    asio::use_service<MailboxGuard>(asio::query(ex, asio::execution::context))
        .add(weak_from_this());
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        Event e = std::move(queue_.front());
        queue_.pop_front();
        co_return std::move(e);
      }
      if (timeout && asio::steady_timer::clock_type::now() >= deadline) co_return std::nullopt;
    }
    Arm arm{this, deadline};
    boost::system::error_code ec;  // a push cancels the wait
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(arm, token);
  }
}

class Call;

// gRPC shuts its shared callback queue down when the last channel that used it goes, and joins
// the queue's threads there. A call that ends after its client was dropped would release that
// channel from OnDone, on one of those very threads, and abort the process. Ended calls wait here
// instead and are released from the blocking pool at the next connection attempt.
class EndedCalls {
 public:
  void add(std::shared_ptr<Call> call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void release() {
    std::vector<std::shared_ptr<Call>> calls;
    {
      std::lock_guard lock(mutex_);
      calls.swap(calls_);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Call>> calls_;
};

// Never destroyed: calls still held at exit are not released after gRPC itself has gone.
EndedCalls& ended_calls() {
  static auto* calls = new EndedCalls;
  return *calls;
}

struct ReleaseEndedCalls {
  void operator()() const { ended_calls().release(); }
};

// The call's reactor. gRPC's callbacks run on its own threads and only queue events; the
// consumer starts reads and writes. A hold keeps the call (and so OnDone) open while the consumer
// may still start operations; it is released by the consumer's drop, by a failed read or by the
// consumer once it has seen failed headers, after which nothing is started any more. Failed
// headers do not release it themselves: the consumer may be queueing its first request just then,
// and that request is to be taken (and fail on the wire) rather than refused.
class Call final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                   public std::enable_shared_from_this<Call> {
 public:
  explicit Call(std::shared_ptr<Mailbox> events) : events_(std::move(events)) {}

  grpc::ClientContext context;

  void start(grpc::GenericStub& stub, std::shared_ptr<Call> self) {
    std::lock_guard lock(mutex_);
    self_ = std::move(self);
    stub.PrepareBidiStreamingCall(&context, kSubscribeMethod, grpc::StubOptions(), this);
    AddHold();
    StartCall();
  }

  bool write(grpc::ByteBuffer buffer) {
    std::lock_guard lock(mutex_);
    if (!held_ || write_broken_) return false;
    writes_.push_back(std::move(buffer));
    if (!writing_) {
      writing_ = true;
      StartWrite(&writes_.front());
    }
    return true;
  }

  // The consumer is about to wait for one more update.
  void read() {
    std::lock_guard lock(mutex_);
    ++wanted_;
    read_locked();
  }

  void cancel() {
    std::lock_guard lock(mutex_);
    context.TryCancel();
    release_locked();
  }

  // After failed headers: lets the call end and report its status.
  void release() {
    std::lock_guard lock(mutex_);
    release_locked();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    auto keep = shared_from_this();
    std::lock_guard lock(mutex_);
    headers_ok_ = ok;
    events_->push(Event{Event::Kind::headers, ok});
  }

  void OnReadDone(bool ok) override {
    auto keep = shared_from_this();
    std::lock_guard lock(mutex_);
    reading_ = false;
    if (!ok) {
      release_locked();
      return;
    }
    auto update = parse_update(read_buffer_);
    read_buffer_.Clear();
    if (!update) {
      // Reported now; the status of the cancelled call that follows is not.
      reported_ = true;
      events_->push(Event{Event::Kind::failed, false, std::nullopt,
                               "status: Internal, message: \"failed to decode Protobuf message\""});
      context.TryCancel();
      release_locked();
      return;
    }
    events_->push(Event{Event::Kind::update, true, std::move(update)});
    ++received_;
    read_locked();
  }

  void OnWriteDone(bool ok) override {
    auto keep = shared_from_this();
    std::lock_guard lock(mutex_);
    writes_.pop_front();
    if (!ok) {
      // The stream is going; its read or status reports why.
      write_broken_ = true;
      writes_.clear();
    }
    if (!writes_.empty() && held_) {
      StartWrite(&writes_.front());
    } else {
      writing_ = false;
    }
  }

  void OnDone(const grpc::Status& status) override {
    std::shared_ptr<Call> last;
    {
      std::lock_guard lock(mutex_);
      if (!reported_) {
        if (status.ok()) {
          events_->push(Event{Event::Kind::ended});
        } else {
          events_->push(Event{Event::Kind::failed, false, std::nullopt, status_text(status)});
        }
      }
      events_.reset();
      last = std::move(self_);
    }
    // Last: the call may be destroyed as soon as it is handed over.
    ended_calls().add(std::move(last));
  }

 private:
  // One read in flight, started while fewer than one update beyond what the consumer waits for
  // has been received: the next block crosses the network and is parsed while this one is
  // handled, and no more than one waits.
  void read_locked() {
    if (!held_ || reading_ || !headers_ok_ || received_ > wanted_) return;
    reading_ = true;
    StartRead(&read_buffer_);
  }

  void release_locked() {
    if (!held_) return;
    held_ = false;
    RemoveHold();
  }

  // Recursive: gRPC may run a reaction inline in the thread that starts an operation.
  std::recursive_mutex mutex_;
  std::shared_ptr<Mailbox> events_;
  std::shared_ptr<Call> self_;  // alive until OnDone
  bool held_ = true;
  bool headers_ok_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool write_broken_ = false;
  bool reported_ = false;
  std::uint64_t wanted_ = 0;    // updates the consumer has waited for
  std::uint64_t received_ = 0;  // updates received
  grpc::ByteBuffer read_buffer_;
  std::deque<grpc::ByteBuffer> writes_;  // the front is on the wire
};

}  // namespace

// ---- stream ----

struct GeyserStream::State {
  std::shared_ptr<Call> call;
  std::shared_ptr<Mailbox> events = std::make_shared<Mailbox>();
};

GeyserStream::GeyserStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
GeyserStream::GeyserStream(GeyserStream&&) noexcept = default;
GeyserStream& GeyserStream::operator=(GeyserStream&&) noexcept = default;
GeyserStream::~GeyserStream() {
  if (!state_) return;
  state_->events->close();
  if (state_->call) state_->call->cancel();
}

Result<void> GeyserStream::send(const ::geyser::SubscribeRequest& request) {
  std::string bytes;
  if (!request.SerializeToString(&bytes)) return fail("request does not serialize");
  grpc::Slice slice(std::move(bytes));
  if (!state_->call->write(grpc::ByteBuffer(&slice, 1)))
    return fail("the request stream is closed");
  return {};
}

asio::awaitable<Result<bool>> GeyserStream::headers(std::chrono::milliseconds timeout) {
  auto& s = *state_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool limited = true;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto e = co_await s.events->next(
        limited ? std::optional(std::max(left, std::chrono::milliseconds(0))) : std::nullopt);
    if (!e) co_return false;
    switch (e->kind) {
      case Event::Kind::headers:
        if (e->ok) co_return true;
        // The call's status follows at once.
        s.call->release();
        limited = false;
        continue;
      case Event::Kind::failed:
        co_return fail(std::move(e->error));
      case Event::Kind::ended:
        co_return fail("the stream ended before its response headers");
      case Event::Kind::update:
        continue;  // not read before the headers
    }
  }
}

asio::awaitable<StreamItem> GeyserStream::next(std::chrono::milliseconds timeout) {
  auto& s = *state_;
  s.call->read();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto e = co_await s.events->next(std::max(left, std::chrono::milliseconds(0)));
    if (!e) co_return StreamItem{StreamItem::Kind::timed_out};
    switch (e->kind) {
      case Event::Kind::headers:
        if (!e->ok) s.call->release();
        continue;
      case Event::Kind::update:
        co_return StreamItem{StreamItem::Kind::update, std::move(e->update)};
      case Event::Kind::ended:
        co_return StreamItem{StreamItem::Kind::ended};
      case Event::Kind::failed:
        co_return StreamItem{StreamItem::Kind::failed, std::nullopt, std::move(e->error)};
    }
  }
}

// ---- client ----

struct GeyserClient::Impl {
  std::string target;
  std::string token;
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  std::shared_ptr<grpc::Channel> channel;
};

namespace {

// "host:port" of an http(s) URL with a host; the port defaults to the scheme's.
Result<std::string> grpc_target_of(std::string_view endpoint) {
  auto invalid = [&] {
    return fail(fmt::format("invalid endpoint address: {}", redact_url(endpoint)));
  };
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) return invalid();
  const auto scheme = parsed->scheme();
  if (scheme != "https" && scheme != "http") return invalid();
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return invalid();
  if (parsed->has_port() && parsed->port().empty()) return invalid();
  std::string port = parsed->has_port() ? std::string(parsed->port())
                                        : std::string(scheme == "https" ? "443" : "80");
  return fmt::format("{}:{}", std::string_view(parsed->encoded_host()), port);
}

Result<void> check_header_value(std::string_view value) {
  // Beyond HTTP's rule (no control character but tab, no DEL), gRPC takes only visible ASCII and
  // the space in a text header, and aborts the process on anything else: a tab or a byte past
  // 0x7E is refused here too.
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return fail("failed to parse metadata value");
  }
  return {};
}

}  // namespace

GeyserClient::GeyserClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GeyserClient::GeyserClient(GeyserClient&&) noexcept = default;
GeyserClient& GeyserClient::operator=(GeyserClient&&) noexcept = default;
GeyserClient::~GeyserClient() = default;

Result<GeyserClient> GeyserClient::build(std::string_view endpoint, std::string token) {
  auto target = grpc_target_of(endpoint);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto ok = check_header_value(token); !ok) return std::unexpected(std::move(ok.error()));
  // Default options: the system roots (or GRPC_DEFAULT_SSL_ROOTS_FILE_PATH), no client
  // certificate, no server-name override.
  auto credentials = grpc::SslCredentials(grpc::SslCredentialsOptions());
  if (!credentials) return fail("failed to set up TLS");
  auto impl = std::make_unique<Impl>();
  impl->target = std::move(*target);
  impl->token = std::move(token);
  impl->credentials = std::move(credentials);
  return GeyserClient(std::move(impl));
}

namespace {
// One bounded wait for a change of state, on the blocking pool; short enough that a stopped
// runtime is not held by it. Asks for a connection each time: a channel that fell back to IDLE
// would otherwise never try again.
struct WaitForChange {
  std::shared_ptr<grpc::Channel> channel;
  grpc_connectivity_state from;
  grpc_connectivity_state operator()() const {
    channel->WaitForStateChange(from,
                                std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    return channel->GetState(true);
  }
};

// gRPC keeps why a channel failed to itself; a call on it fails with that reason. A probe that
// reaches a server after all asks for a method that only reads.
constexpr const char* kProbeMethod = "/geyser.Geyser/GetVersion";
constexpr auto kProbeDeadline = std::chrono::seconds(1);

struct FailureReason {
  std::shared_ptr<grpc::Channel> channel;
  std::string operator()() const {
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kProbeDeadline);
    grpc::Slice empty;
    grpc::ByteBuffer request(&empty, 1), response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, kProbeMethod, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    return status_text(done.get_future().get());
  }
};
}  // namespace

asio::awaitable<Result<void>> GeyserClient::connect() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  // Each attempt gets a subchannel of its own, so an earlier attempt's backoff does not delay it.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  impl_->channel.reset();
  co_await run_blocking(ReleaseEndedCalls{});
  auto channel = grpc::CreateCustomChannel(impl_->target, impl_->credentials, args);
  auto state = channel->GetState(true);
  // Back at IDLE after leaving it, the connection closed before it was seen ready (a server that
  // accepted and sent GOAWAY): the attempt has ended too.
  bool left_idle = false;
  while (state != GRPC_CHANNEL_READY) {
    const bool closed = state == GRPC_CHANNEL_IDLE && left_idle;
    if (closed || state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      auto context = fmt::format("transport error: connecting to {}: channel {}", impl_->target,
                                 state_name(state));
      // A probe would only open the next connection.
      if (closed)
        co_return fail(std::move(context), Error("the connection closed before it was seen ready"));
      FailureReason probe{channel};
      auto reason = co_await run_blocking(probe);
      co_return fail(std::move(context), Error(std::move(reason)));
    }
    if (state != GRPC_CHANNEL_IDLE) left_idle = true;
    WaitForChange wait{channel, state};
    state = co_await run_blocking(wait);
  }
  impl_->channel = std::move(channel);
  co_return Result<void>{};
}

Result<GeyserStream> GeyserClient::subscribe() {
  if (!impl_->channel) return fail("not connected");
  auto state = std::make_shared<GeyserStream::State>();
  auto call = std::make_shared<Call>(state->events);
  call->context.AddMetadata("x-token", impl_->token);
  grpc::GenericStub stub(impl_->channel);
  call->start(stub, call);
  state->call = std::move(call);
  return GeyserStream(std::move(state));
}

}  // namespace tidemark::yellowstone
