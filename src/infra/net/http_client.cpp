#include "infra/net/http_client.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "infra/codec/debug_text.hpp"
#include "infra/net/url.hpp"

namespace tidemark::http {

namespace asio = boost::asio;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

constexpr long kMaxConnections = 256;

bool is_retryable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Request request;
  Response response;
  bool head_complete = false;
  bool keep_body = false;
  std::size_t max_body = kDefaultMaxBody;
  bool body_too_large = false;
  bool ended_after_headers = false;
  // With a time-out to bound it, a body nobody reads is drained after the reply is handed over,
  // so that the connection stays open for the next request.
  bool may_drain = false;
  // The stall check: bytes received (head and body; curl counts only the body), bytes moved
  // either way as last seen, and when that last changed.
  curl_off_t received = 0;
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point moved_at;
  bool stalled = false;
  char error_text[CURL_ERROR_SIZE] = {};
  std::move_only_function<void(Outcome)> complete;  // emptied once the reply is handed over

  bool delivered() const { return !complete; }

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

// A socket curl asked us to watch. Curl owns the descriptor; asio only waits on it.
struct Watch {
  explicit Watch(const asio::any_io_executor& ex) : descriptor(ex) {}
  ~Watch() {
    if (descriptor.is_open()) descriptor.release();
  }
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd = CURL_SOCKET_BAD;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

}  // namespace

namespace detail {

// All curl calls run on `strand`. Pending asio operations hold only weak references, so the
// multi handle lives as long as a Client copy or an awaiting request does.
struct ClientCore : std::enable_shared_from_this<ClientCore> {
  ClientCore(asio::any_io_executor ex, ClientOptions opts);
  ~ClientCore();

  void start(std::unique_ptr<Transfer> t);
  void cancel(std::uint64_t id);
  void shutdown();

  // curl callbacks
  static int on_socket(CURL*, curl_socket_t s, int what, void* self, void*);
  static int on_timer(CURLM*, long timeout_ms, void* self);
  static int on_close_socket(void* self, curl_socket_t s);

  void arm(const std::shared_ptr<Watch>& w);
  void arm_timer(std::chrono::steady_clock::time_point due);
  void act(const std::shared_ptr<Watch>& w, int flags);
  void action(curl_socket_t fd, int flags);
  void collect();
  void finish(CURL* easy, CURLcode code);
  void forget(curl_socket_t fd);

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  ClientOptions options;
  CURLM* multi = nullptr;
  std::optional<asio::steady_timer> timer;
  bool timer_armed = false;
  std::chrono::steady_clock::time_point timer_due;                 // when the timer fires
  std::optional<std::chrono::steady_clock::time_point> wanted_due;  // curl's latest deadline
  bool timeout_posted = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::atomic<std::uint64_t> next_id{1};
  bool stopped = false;
};

}  // namespace detail

using detail::ClientCore;

namespace {

// Ends every client of an execution context before the context's reactor goes away: pending
// requests hold their awaiting tasks, and those must be destroyed while sockets still can be.
class ClientRegistry : public asio::execution_context::service {
 public:
  using key_type = ClientRegistry;
  static inline asio::execution_context::id id;

  explicit ClientRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(ClientCore* impl) {
    std::lock_guard lock(mutex_);
    impls_.insert(impl);
  }
  void remove(ClientCore* impl) {
    std::lock_guard lock(mutex_);
    impls_.erase(impl);
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<ClientCore>> live;
    {
      std::lock_guard lock(mutex_);
      for (auto* impl : impls_) {
        if (auto s = impl->weak_from_this().lock()) live.push_back(std::move(s));
      }
    }
    for (auto& impl : live) impl->shutdown();
  }

  std::mutex mutex_;
  std::unordered_set<ClientCore*> impls_;
};

ClientRegistry& registry_of(const asio::any_io_executor& ex) {
  return asio::use_service<ClientRegistry>(asio::query(ex, asio::execution::context));
}

// Ends a transfer that moved no byte for its stall time-out. curl's own low-speed check averages
// over several seconds and counts body bytes only; it is set, never to fire, because it wakes a
// transfer every second while nothing moves, and so calls this.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (t->received + ulnow != t->moved) {
    t->moved = t->received + ulnow;
    t->moved_at = now;
  } else if (now - t->moved_at >= *t->request.stall_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// A time-out before the connection (TCP and TLS) was ready, under a connect limit that comes
// before the whole exchange's: curl words it two ways, by where the limit fell.
bool connect_timed_out(const Transfer& t, CURLcode code) {
  const auto& r = t.request;
  if (code != CURLE_OPERATION_TIMEDOUT || !r.connect_timeout) return false;
  if (r.timeout && *r.timeout <= *r.connect_timeout) return false;
  curl_off_t ready = 0;
  curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
  return ready == 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->received += static_cast<curl_off_t>(n);
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 1xx replies): only the last header block counts.
    t->response.headers.clear();
    return n;
  }
  std::string_view text = trim(line);
  if (text.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return n;
    t->head_complete = true;
    t->keep_body = t->request.read_body || (t->request.read_error_body && code > 299);
    if (!t->keep_body && t->may_drain) {
      t->response.status = code;
      auto complete = std::move(t->complete);
      t->complete = nullptr;
      complete(Outcome{std::move(t->response)});
      return n;
    }
    if (!t->keep_body) {
      t->ended_after_headers = true;
      return 0;  // ends the transfer here; reported as a write error and treated as success
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0 && static_cast<std::uint64_t>(length) > t->max_body) {
      t->body_too_large = true;
      return 0;  // not worth waiting for
    }
    if (length > 0) t->response.body.reserve(static_cast<size_t>(length));
    return n;
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return n;
  t->response.headers.emplace_back(std::string(trim(text.substr(0, colon))),
                                   std::string(trim(text.substr(colon + 1))));
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->received += static_cast<curl_off_t>(size * count);
  if (!t->keep_body) return t->delivered() ? size * count : 0;
  if (size * count > t->max_body - t->response.body.size()) {
    t->body_too_large = true;
    return 0;  // a short count aborts the transfer
  }
  t->response.body.append(data, size * count);
  return size * count;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

// Fills the easy handle; returns an error text when curl refuses an option.
std::optional<std::string> configure(Transfer& t, void* impl, const ClientOptions& options) {
  CURL* e = t.easy;
  const Request& r = t.request;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Over TLS the handshake tells whether the connection multiplexes, so waiting for it costs
  // little and spares parallel connections; over plain HTTP only a reply would tell.
  if (r.url.size() >= 8 && iequals(std::string_view(r.url).substr(0, 8), "https://")) {
    set(CURLOPT_PIPEWAIT, 1L);
  }
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_ERRORBUFFER, t.error_text);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_CLOSESOCKETFUNCTION, &ClientCore::on_close_socket);
  set(CURLOPT_CLOSESOCKETDATA, impl);
  t.max_body = r.max_body.value_or(options.max_body);
  if (auto timeout = r.timeout ? r.timeout : options.timeout) {
    t.may_drain = true;
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout->count())));
  }
  if (r.connect_timeout) {
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<std::int64_t>(1, r.connect_timeout->count())));
  }
  if (r.stall_timeout) {
    t.moved_at = std::chrono::steady_clock::now();
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, 365L * 24 * 3600);
  }

  if (r.method == "GET" && r.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (!r.body.empty() || r.method == "POST") {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      set(CURLOPT_POSTFIELDS, r.body.data());
    }
    if (r.method != "POST") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    if (auto* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : r.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Send only what the caller asked for: no implied form type, no 100-continue round trip.
  if (!has_header(r.headers, "content-type")) append("Content-Type:");
  if (!has_header(r.headers, "expect")) append("Expect:");
  t.header_list = list;
  set(CURLOPT_HTTPHEADER, list);
  if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
  return std::nullopt;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

ClientCore::ClientCore(asio::any_io_executor ex, ClientOptions opts)
    : executor(ex), strand(asio::make_strand(ex)), options(opts) {
  global_init();
  timer.emplace(executor);
  multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &ClientCore::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &ClientCore::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Curl's default cache shrinks with the number of transfers in flight, so the connections of
  // a finished burst would be closed as its last transfers end.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxConnections);
  // Beyond that a burst to one host waits for a kept-alive connection rather than opening (and
  // later closing) one per request.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnections);
  // Registered after the timer so that its shutdown runs before the reactor's.
  registry_of(executor).add(this);
}

ClientCore::~ClientCore() {
  // Nothing else can run on the strand now: every pending operation holds a weak reference.
  transfers.clear();
  stopped = true;
  if (multi) curl_multi_cleanup(multi);
  watches.clear();
  registry_of(executor).remove(this);
}

void ClientCore::shutdown() {
  stopped = true;
  timer.reset();
  for (auto& [fd, w] : watches) {
    w->gone = true;
    w->descriptor.release();
  }
  watches.clear();
  auto pending = std::move(transfers);
  transfers.clear();
  for (auto& [id, t] : pending) curl_multi_remove_handle(multi, t->easy);
  // Destroying `pending` destroys the awaiting tasks without resuming them.
}

// Curl states a new deadline around nearly every transfer step, and moving the timer costs a
// system call, so the timer is only ever moved earlier; when it fires before curl's latest
// deadline it is set again for that one. "Now" is a post rather than a timer.
int ClientCore::on_timer(CURLM*, long timeout_ms, void* user) {
  auto* self = static_cast<ClientCore*>(user);
  if (!self->timer) return 0;
  if (timeout_ms < 0) {
    self->wanted_due.reset();
    return 0;
  }
  if (timeout_ms == 0) {
    self->wanted_due.reset();
    if (!self->timeout_posted) {
      self->timeout_posted = true;
      asio::post(self->strand, [weak = self->weak_from_this()] {
        auto s = weak.lock();
        if (!s || s->stopped) return;
        s->timeout_posted = false;
        s->action(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  self->wanted_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!self->timer_armed || self->timer_due > *self->wanted_due) self->arm_timer(*self->wanted_due);
  return 0;
}

void ClientCore::arm_timer(std::chrono::steady_clock::time_point due) {
  timer_armed = true;
  timer_due = due;
  timer->expires_at(due);
  timer->async_wait(
      asio::bind_executor(strand, [weak = weak_from_this(), due](boost::system::error_code ec) {
        if (ec) return;  // moved earlier: the newer wait owns the timer
        auto s = weak.lock();
        if (!s || s->stopped || !s->timer || s->timer_due != due) return;
        s->timer_armed = false;
        if (!s->wanted_due) return;
        if (*s->wanted_due > std::chrono::steady_clock::now()) {
          s->arm_timer(*s->wanted_due);
          return;
        }
        s->wanted_due.reset();
        s->action(CURL_SOCKET_TIMEOUT, 0);
      }));
}

int ClientCore::on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* self = static_cast<ClientCore*>(user);
  if (what == CURL_POLL_REMOVE) {
    self->forget(fd);
    return 0;
  }
  if (self->stopped) return 0;
  auto& w = self->watches[fd];
  if (!w) {
    w = std::make_shared<Watch>(self->executor);
    w->fd = fd;
    boost::system::error_code ec;
    w->descriptor.assign(fd, ec);
    if (ec) {
      self->watches.erase(fd);
      return -1;
    }
  }
  w->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  self->arm(w);
  return 0;
}

int ClientCore::on_close_socket(void* user, curl_socket_t fd) {
  static_cast<ClientCore*>(user)->forget(fd);
  return ::close(fd);
}

void ClientCore::forget(curl_socket_t fd) {
  auto it = watches.find(fd);
  if (it == watches.end()) return;
  it->second->gone = true;
  it->second->descriptor.release();  // cancels the waits; curl closes the descriptor itself
  watches.erase(it);
}

// The reactor reports readiness edges only; arming a wait and then checking the current state
// catches readiness that arose before the wait was registered.
void ClientCore::arm(const std::shared_ptr<Watch>& w) {
  short events = 0;
  auto weak = weak_from_this();
  if ((w->wanted & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    events |= POLLIN;
    w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                             asio::bind_executor(strand, [weak, w](boost::system::error_code ec) {
                               w->reading = false;
                               if (ec == asio::error::operation_aborted) return;
                               auto s = weak.lock();
                               if (!s || s->stopped || w->gone) return;
                               s->act(w, CURL_CSELECT_IN | (ec ? CURL_CSELECT_ERR : 0));
                             }));
  }
  if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    events |= POLLOUT;
    w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                             asio::bind_executor(strand, [weak, w](boost::system::error_code ec) {
                               w->writing = false;
                               if (ec == asio::error::operation_aborted) return;
                               auto s = weak.lock();
                               if (!s || s->stopped || w->gone) return;
                               s->act(w, CURL_CSELECT_OUT | (ec ? CURL_CSELECT_ERR : 0));
                             }));
  }
  if (events == 0) return;
  pollfd p{w->fd, events, 0};
  if (::poll(&p, 1, 0) <= 0 || p.revents == 0) return;
  int flags = 0;
  if (p.revents & (POLLIN | POLLHUP)) flags |= CURL_CSELECT_IN;
  if (p.revents & POLLOUT) flags |= CURL_CSELECT_OUT;
  if (p.revents & POLLERR) flags |= CURL_CSELECT_ERR;
  asio::post(strand, [weak, w, flags] {
    auto s = weak.lock();
    if (!s || s->stopped || w->gone) return;
    s->act(w, flags);
  });
}

void ClientCore::act(const std::shared_ptr<Watch>& w, int flags) {
  int mask = CURL_CSELECT_ERR;
  if (w->wanted & CURL_POLL_IN) mask |= CURL_CSELECT_IN;
  if (w->wanted & CURL_POLL_OUT) mask |= CURL_CSELECT_OUT;
  flags &= mask;
  if (!(flags & (CURL_CSELECT_IN | CURL_CSELECT_OUT))) return;
  action(w->fd, flags);
  if (!w->gone && !stopped) arm(w);
}

void ClientCore::action(curl_socket_t fd, int flags) {
  int running = 0;
  curl_multi_socket_action(multi, fd, flags, &running);
  collect();
}

void ClientCore::collect() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
  }
}

void ClientCore::finish(CURL* easy, CURLcode code) {
  void* p = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p);
  auto it = transfers.find(static_cast<Transfer*>(p)->id);
  if (it == transfers.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  transfers.erase(it);
  curl_multi_remove_handle(multi, easy);
  if (t->delivered()) return;  // its reply went out with the head

  bool retryable = false;
  Result<Response> result = [&]() -> Result<Response> {
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t->ended_after_headers)) {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t->response.status);
      return std::move(t->response);
    }
    std::string cause = t->body_too_large
                            ? fmt::format("reply body larger than {} bytes", t->max_body)
                        : t->stalled ? fmt::format("nothing was sent or received for {}s",
                                                   t->request.stall_timeout->count())
                        : connect_timed_out(*t, code)
                            ? fmt::format("not connected within {}",
                                          debug::duration_text(*t->request.connect_timeout))
                        : t->error_text[0] ? std::string(t->error_text)
                                           : curl_easy_strerror(code);
    if (t->head_complete && t->request.keep_head_on_body_error) {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t->response.status);
      t->response.body_error = Error(std::move(cause));
      return std::move(t->response);
    }
    retryable = is_retryable(code);
    return fail(fmt::format("HTTP {} {} failed", t->request.method, redact_url(t->request.url)),
                Error(std::move(cause)));
  }();
  t->complete(Outcome{std::move(result), retryable});
}

void ClientCore::start(std::unique_ptr<Transfer> t) {
  if (stopped) return;
  t->easy = curl_easy_init();
  auto problem = t->easy ? configure(*t, this, options) : std::optional<std::string>("no handle");
  if (!problem) {
    CURLMcode mc = curl_multi_add_handle(multi, t->easy);
    if (mc != CURLM_OK) problem = curl_multi_strerror(mc);
  }
  if (problem) {
    t->complete(Outcome{
        fail(fmt::format("HTTP {} {} failed", t->request.method, redact_url(t->request.url)),
             Error(*problem))});
    return;
  }
  auto id = t->id;
  transfers.emplace(id, std::move(t));
}

void ClientCore::cancel(std::uint64_t id) {
  auto it = transfers.find(id);
  if (it == transfers.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  transfers.erase(it);
  curl_multi_remove_handle(multi, t->easy);
  if (t->delivered()) return;
  t->complete(Outcome{
      fail(fmt::format("HTTP {} {} cancelled", t->request.method, redact_url(t->request.url)))});
}

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<ClientCore>(std::move(executor), options)) {}

namespace {

asio::awaitable<Outcome> send_on(std::shared_ptr<ClientCore> impl, Request request) {
  auto init = [impl](auto handler, Request req) {
    auto t = std::make_unique<Transfer>();
    t->id = impl->next_id.fetch_add(1);
    t->request = std::move(req);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<ClientCore>(impl), id = t->id](asio::cancellation_type) {
        if (auto s = weak.lock()) {
          asio::post(s->strand, [weak, id] {
            if (auto s = weak.lock()) s->cancel(id);
          });
        }
      });
    }
    auto ex = asio::get_associated_executor(handler, impl->executor);
    t->complete = [h = std::move(handler),
                   work = asio::make_work_guard(ex)](Outcome r) mutable {
      auto target = work.get_executor();
      asio::post(target, [h = std::move(h), r = std::move(r)]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(std::move(r));
      });
    };
    asio::post(impl->strand, [impl, t = std::move(t)]() mutable { impl->start(std::move(t)); });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      std::move(init), asio::use_awaitable, std::move(request));
}

asio::awaitable<std::vector<Outcome>> send_all_on(std::shared_ptr<ClientCore> impl,
                                                 std::vector<Request> requests) {
  if (requests.empty()) co_return std::vector<Outcome>{};
  auto init = [impl](auto handler, std::vector<Request> reqs) {
    // Requests beyond what one host may have connections for wait here rather than in curl,
    // whose queue of pending transfers costs time in proportion to its length on every step.
    struct Batch : std::enable_shared_from_this<Batch> {
      std::weak_ptr<ClientCore> core;
      std::vector<Outcome> outcomes;
      std::size_t left = 0;
      std::deque<std::pair<std::size_t, Request>> waiting;
      std::move_only_function<void(std::vector<Outcome>)> done;

      // On the strand.
      void start_next() {
        auto c = core.lock();
        if (!c || waiting.empty()) return;
        auto [i, request] = std::move(waiting.front());
        waiting.pop_front();
        auto t = std::make_unique<Transfer>();
        t->id = c->next_id.fetch_add(1);
        t->request = std::move(request);
        t->complete = [self = this->shared_from_this(), i](Outcome o) {
          self->outcomes[i] = std::move(o);
          if (!self->waiting.empty()) {
            // Not from inside curl's callbacks.
            if (auto c = self->core.lock()) asio::post(c->strand, [self] { self->start_next(); });
          }
          if (--self->left == 0) self->done(std::move(self->outcomes));
        };
        c->start(std::move(t));
      }
    };
    auto batch = std::make_shared<Batch>();
    batch->core = impl;
    batch->outcomes.resize(reqs.size());
    batch->left = reqs.size();
    for (std::size_t i = 0; i < reqs.size(); ++i) batch->waiting.emplace_back(i, std::move(reqs[i]));
    auto ex = asio::get_associated_executor(handler, impl->executor);
    batch->done = [h = std::move(handler),
                   work = asio::make_work_guard(ex)](std::vector<Outcome> all) mutable {
      auto target = work.get_executor();
      asio::post(target, [h = std::move(h), all = std::move(all)]() mutable {
        std::move(h)(std::move(all));
      });
    };
    asio::post(impl->strand, [batch] {
      for (long n = 0; n < kMaxConnections && !batch->waiting.empty(); ++n) batch->start_next();
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::vector<Outcome>)>(
      std::move(init), asio::use_awaitable, std::move(requests));
}

asio::awaitable<Result<Response>> reply_of(std::shared_ptr<ClientCore> impl, Request request) {
  Outcome outcome = co_await send_on(std::move(impl), std::move(request));
  co_return std::move(outcome.reply);
}

}  // namespace

asio::awaitable<Result<Response>> Client::send(Request request) const {
  return reply_of(impl_, std::move(request));
}

asio::awaitable<Outcome> Client::exchange(Request request) const {
  return send_on(impl_, std::move(request));
}

asio::awaitable<std::vector<Outcome>> Client::exchange_all(std::vector<Request> requests) const {
  return send_all_on(impl_, std::move(requests));
}

asio::awaitable<Result<Response>> Client::post_json(std::string url, std::string body,
                                                    Headers extra) const {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers.emplace_back("content-type", "application/json");
  for (auto& h : extra) r.headers.push_back(std::move(h));
  return reply_of(impl_, std::move(r));
}

}  // namespace tidemark::http
