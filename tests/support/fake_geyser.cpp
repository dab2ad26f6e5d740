/*
 * Runs an in-process gRPC server that answers subscription calls with scripted messages and
 * records what clients send. Service takes the next script for each new call and hands it to a
 * StreamReactor, which plays one step at a time, each gRPC completion callback starting the next.
 * Impl holds what the test thread and gRPC's threads share, mostly under its mutex, and the wait
 * methods sleep on its condition variable. Where both locks are held, Impl's mutex is taken before
 * the reactor's. Reactors delete themselves, and Impl has to outlive them.
 */
#include "support/fake_geyser.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "support/test_tls.hpp"

namespace tidemark::test {

namespace {

grpc::ByteBuffer buffer_of(const std::string& bytes) {
  // The slice copies the string, so the buffer stays valid after the step it came from is gone.
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

TestCa& process_ca() {
  static TestCa ca("Tidemark Geyser test CA");
  return ca;
}

TestCa& untrusted_ca() {
  static TestCa ca("Tidemark Geyser untrusted CA");
  return ca;
}

}  // namespace

const std::string& use_geyser_test_roots() {
  static const std::string path = [] {
    // The process id keeps test processes that run side by side from overwriting each other's
    // file.
    auto file = std::filesystem::temp_directory_path() /
                ("tidemark-geyser-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(file) << process_ca().cert_pem();
    ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", file.c_str(), 1);
    return file.string();
  }();
  return path;
}

FakeGeyser::Step FakeGeyser::Step::update(const geyser::SubscribeUpdate& update) {
  return raw(update.SerializeAsString());
}
FakeGeyser::Step FakeGeyser::Step::raw(std::string bytes) {
  Step s;
  s.bytes = std::move(bytes);
  return s;
}
FakeGeyser::Step FakeGeyser::Step::close() {
  Step s;
  s.kind = Kind::close;
  return s;
}
FakeGeyser::Step FakeGeyser::Step::error(int code, std::string message) {
  Step s;
  s.kind = Kind::status;
  s.code = code;
  s.message = std::move(message);
  return s;
}

class StreamReactor;

struct FakeGeyser::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<std::vector<Step>> scripts;
  // Plain pointers: a reactor takes itself out through `closed` before it deletes itself.
  std::vector<StreamReactor*> open;  // in opening order
  std::size_t opened = 0;
  std::vector<std::chrono::steady_clock::time_point> open_times;
  bool headers_with_first_message = false;
  std::vector<Request> requests;
  // Apart: a send is recorded while `play` holds `mutex`.
  mutable std::mutex sends_mutex;
  std::vector<std::chrono::steady_clock::time_point> sends;
  // Declared before the server so that it is destroyed after it: the server holds a plain pointer
  // to the service.
  std::unique_ptr<grpc::CallbackGenericService> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  void closed(StreamReactor* r);
};

// One stream: its script, then whatever `play` adds. One write at a time; reads all along.
class StreamReactor final : public grpc::ServerGenericBidiReactor {
 public:
  StreamReactor(FakeGeyser::Impl* impl, grpc::GenericCallbackServerContext* ctx,
                std::size_t index, std::vector<FakeGeyser::Step> steps)
      : impl_(impl), index_(index), steps_(steps.begin(), steps.end()) {
    auto it = ctx->client_metadata().find("x-token");
    if (it != ctx->client_metadata().end()) token_.assign(it->second.data(), it->second.size());
    std::lock_guard lock(mutex_);
    StartRead(&in_);
    if (!steps_.empty() && steps_.front().kind == FakeGeyser::Step::Kind::status) {
      proceed_locked();  // ends the call before its headers
    } else if (impl_->headers_with_first_message) {
      proceed_locked();  // the first write carries them
    } else {
      // Steps wait until the headers are out; OnSendInitialMetadataDone clears this and starts the
      // first.
      sending_headers_ = true;
      StartSendInitialMetadata();
    }
  }

  void push(FakeGeyser::Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    proceed_locked();
  }

  void OnSendInitialMetadataDone(bool) override {
    std::lock_guard lock(mutex_);
    sending_headers_ = false;
    proceed_locked();
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (ok) proceed_locked();
  }
  void OnReadDone(bool ok) override {
    // False means no further message will come, for example after the client half-closed. The
    // stream stays open for sending until a step or a cancel finishes it.
    if (!ok) return;
    FakeGeyser::Request r;
    r.stream = index_;
    r.token = token_;
    r.bytes = bytes_of(in_);
    r.request.ParseFromString(r.bytes);
    {
      std::lock_guard lock(impl_->mutex);
      impl_->requests.push_back(std::move(r));
    }
    impl_->changed.notify_all();
    // The next read reuses in_, so it starts after the bytes were copied out.
    std::lock_guard lock(mutex_);
    StartRead(&in_);
  }
  // Runs when the client cancels or the connection breaks, and at server shutdown; without it a
  // silent stream would not reach OnDone.
  void OnCancel() override {
    std::lock_guard lock(mutex_);
    finish_locked(grpc::Status::CANCELLED);
  }
  // gRPC's last call on the reactor. It leaves the open list first, so `play` cannot pick a
  // deleted one.
  void OnDone() override {
    impl_->closed(this);
    delete this;
  }

 private:
  // Needs mutex_ held. Starts at most one step and returns; the write's completion brings the
  // next. With send A, send B, close queued: A starts once the headers are out, OnWriteDone starts
  // B, and the OnWriteDone after B finishes with OK. A push during a write just queues.
  void proceed_locked() {
    if (finished_ || writing_ || sending_headers_ || steps_.empty()) return;
    auto step = std::move(steps_.front());
    steps_.pop_front();
    switch (step.kind) {
      case FakeGeyser::Step::Kind::send:
        out_ = buffer_of(step.bytes);
        writing_ = true;
        {
          std::lock_guard lock(impl_->sends_mutex);
          // Taken before StartWrite, so the time is no later than the message's arrival at the
          // client.
          impl_->sends.push_back(std::chrono::steady_clock::now());
        }
        StartWrite(&out_);
        break;
      case FakeGeyser::Step::Kind::close:
        finish_locked(grpc::Status::OK);
        break;
      case FakeGeyser::Step::Kind::status:
        finish_locked(grpc::Status(static_cast<grpc::StatusCode>(step.code), step.message));
        break;
    }
  }
  // gRPC allows one Finish per call, and a cancel can follow a close or status step.
  void finish_locked(const grpc::Status& status) {
    if (finished_) return;
    finished_ = true;
    Finish(status);
  }

  FakeGeyser::Impl* impl_;
  std::size_t index_;
  std::string token_;
  std::recursive_mutex mutex_;
  std::deque<FakeGeyser::Step> steps_;
  grpc::ByteBuffer in_, out_;
  bool sending_headers_ = false, writing_ = false, finished_ = false;
};

void FakeGeyser::Impl::closed(StreamReactor* r) {
  std::lock_guard lock(mutex);
  std::erase(open, r);
  changed.notify_all();
}

namespace {
class Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(FakeGeyser::Impl* impl) : impl_(impl) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // Any other method gets the base class's answer, UNIMPLEMENTED.
    if (ctx->method() != "/geyser.Geyser/Subscribe") return CallbackGenericService::CreateReactor(ctx);
    std::vector<FakeGeyser::Step> steps;
    std::size_t index;
    {
      std::lock_guard lock(impl_->mutex);
      if (!impl_->scripts.empty()) {
        steps = std::move(impl_->scripts.front());
        impl_->scripts.pop_front();
      }
      index = impl_->opened++;
      impl_->open_times.push_back(std::chrono::steady_clock::now());
    }
    auto* r = new StreamReactor(impl_, ctx, index, std::move(steps));
    {
      std::lock_guard lock(impl_->mutex);
      // gRPC holds back the operations started in the constructor until this reactor is returned,
      // so OnDone cannot remove it before it is listed.
      impl_->open.push_back(r);
    }
    impl_->changed.notify_all();
    return r;
  }

 private:
  FakeGeyser::Impl* impl_;
};
}  // namespace

FakeGeyser::FakeGeyser(Options options) : impl_(std::make_unique<Impl>()) {
  use_geyser_test_roots();
  for (auto& s : options.scripts) impl_->scripts.push_back(std::move(s));
  impl_->headers_with_first_message = options.headers_with_first_message;
  // The client's roots come from process_ca in both cases, so the other CA makes the handshake
  // fail.
  auto& ca = options.untrusted_certificate ? untrusted_ca() : process_ca();
  auto id = ca.issue("127.0.0.1", "IP:127.0.0.1,DNS:localhost");
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({id.key_pem, id.cert_pem});
  impl_->service = std::make_unique<Service>(impl_.get());
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port),
                           grpc::SslServerCredentials(tls), &impl_->port);
  builder.RegisterCallbackGenericService(impl_->service.get());
  builder.SetMaxSendMessageSize(INT_MAX);
  if (options.goaway_at_once) {
    // The first limit brings the GOAWAY after about 1 ms; the second cuts calls still running 1 ms
    // later.
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, 1);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, 1);
  }
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || impl_->port == 0) throw std::runtime_error("fake Geyser did not start");
}

FakeGeyser::~FakeGeyser() {
  // Streams may be open with nothing to end them, so Shutdown cancels them after 100 ms. OnCancel
  // then finishes them, and Wait returns before impl_, which they point to, is destroyed.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  impl_->server->Wait();
}

std::string FakeGeyser::endpoint() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}
std::uint16_t FakeGeyser::port() const { return static_cast<std::uint16_t>(impl_->port); }

void FakeGeyser::script(std::vector<Step> steps) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(steps));
}

// True means queued: the step waits behind any script steps left, and a stream already finishing
// does not send it.
bool FakeGeyser::play(Step step) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->open.empty()) return false;
  // The reactor takes its own lock only; OnDone, which takes ours, waits for us.
  impl_->open.back()->push(std::move(step));
  return true;
}

std::size_t FakeGeyser::streams() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->opened;
}
std::vector<std::chrono::steady_clock::time_point> FakeGeyser::stream_open_times() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open_times;
}
std::vector<FakeGeyser::Request> FakeGeyser::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}
std::vector<std::chrono::steady_clock::time_point> FakeGeyser::send_times() const {
  std::lock_guard lock(impl_->sends_mutex);
  return impl_->sends;
}

bool FakeGeyser::wait_for_streams(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->opened >= n; });
}
// Counts requests over all streams together; false when the timeout passes first.
bool FakeGeyser::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace tidemark::test
