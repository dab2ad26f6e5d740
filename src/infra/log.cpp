#include "infra/log.hpp"

#include <pthread.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tidemark::log {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

struct Filter {
  std::vector<Directive> targets;  // most specific first
  Level fallback = Level::Off;
};

std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
          c == '.'))
      return false;
  }
  return true;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      any = true;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(part)) {
          f.fallback = *lvl;
        } else if (valid_target(part)) {
          f.targets.push_back({std::string(part), Level::Trace});  // a bare target enables all
        } else {
          return std::nullopt;
        }
      } else {
        auto target = trim(part.substr(0, eq));
        auto lvl = parse_level(trim(part.substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        f.targets.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

void finish(Filter& f) {
  f.targets.push_back({std::string(kAmqpReturnedTarget), Level::Off});
  // Longest target first, so the first match is the most specific; among equal targets the later
  // directive wins, which keeps the returned-message switch off whatever the variable says.
  std::reverse(f.targets.begin(), f.targets.end());
  std::stable_sort(f.targets.begin(), f.targets.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
}

bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive)
    return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

std::shared_ptr<const Filter> make_default() {
  auto f = std::make_shared<Filter>();
  f->fallback = Level::Info;
  finish(*f);
  return f;
}

std::atomic<std::shared_ptr<const Filter>>& current() {
  static std::atomic<std::shared_ptr<const Filter>> filter{make_default()};
  return filter;
}

// Bumped after every store of the filter. Each thread keeps its own reference and takes the
// current filter again only when this has moved: loading the shared pointer on every check
// costs a lock and two reference-count writes on one cache line for all threads.
std::atomic<std::uint64_t> filter_generation{1};

void publish(std::shared_ptr<const Filter> f) {
  current().store(std::move(f));
  filter_generation.fetch_add(1, std::memory_order_release);
}

const Filter& thread_filter() {
  thread_local std::uint64_t seen = 0;
  thread_local std::shared_ptr<const Filter> mine;
  const auto g = filter_generation.load(std::memory_order_acquire);
  if (g != seen) {
    mine = current().load();
    seen = g;
  }
  return *mine;
}

class UpperLevel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR",
                                                 "ERROR", "  OFF"};
    auto n = names[static_cast<int>(msg.level)];
    dest.append(n.data(), n.data() + n.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevel>();
  }
};

// Formats on the calling thread with a formatter of its own (spdlog's caches the time stamp and
// is not shared across threads).
spdlog::formatter& thread_formatter() {
  thread_local auto formatter = [] {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<UpperLevel>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
    return f;
  }();
  return *formatter;
}

// Lines reach standard output at once, but not one write per line: whoever finds no write under
// way writes everything queued, including the lines queued by other threads during its write.
// Under load a write carries many lines; alone, each line is written as it comes. A stalled
// output holds callers back once a few MiB wait, as one write per line would.
class LineWriter {
  // Spins briefly before sleeping: the appends it guards take a few dozen nanoseconds, far less
  // than a sleep and a wake-up.
  class AdaptiveMutex {
   public:
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }

   private:
    pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
  };

 public:
  void put(std::string_view line) {
    std::unique_lock lock(mutex_);
    taken_.wait(lock, [&] { return !writing_ || queued_.size() < kMaxQueued; });
    queued_.append(line);
    if (writing_) return;
    writing_ = true;
    while (!queued_.empty()) {
      std::swap(queued_, out_);
      taken_.notify_all();
      lock.unlock();
      std::fwrite(out_.data(), 1, out_.size(), stdout);
      std::fflush(stdout);
      out_.clear();
      lock.lock();
    }
    writing_ = false;
  }

 private:
  static constexpr std::size_t kMaxQueued = 4u << 20;
  AdaptiveMutex mutex_;
  std::condition_variable_any taken_;
  bool writing_ = false;
  std::string queued_;
  std::string out_;  // only the writing thread touches it
};

LineWriter& line_writer() {
  static auto* w = new LineWriter;  // never destroyed: threads may log while the process exits
  return *w;
}

std::mutex observer_mutex;
Observer observer;
std::atomic<bool> has_observer{false};

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

}  // namespace

bool set_filter(std::string_view directives) {
  auto parsed = parse_filter(directives);
  if (!parsed) {
    publish(make_default());
    return false;
  }
  finish(*parsed);
  publish(std::make_shared<const Filter>(std::move(*parsed)));
  return true;
}

void init_tracing() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* env = std::getenv("SPDLOG_LEVEL");
    set_filter(env != nullptr ? env : "info");
    (void)line_writer();
  });
}

bool enabled(Level level, std::string_view target) {
  if (level == Level::Off) return false;
  const Filter& f = thread_filter();
  for (const auto& d : f.targets) {
    if (covers(d.target, target)) return level <= d.level;
  }
  return level <= f.fallback;
}

void write(Level level, std::string_view target, std::string_view message) {
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  thread_local spdlog::memory_buf_t line;
  line.clear();
  thread_formatter().format(msg, line);
  line_writer().put(std::string_view(line.data(), line.size()));
  if (has_observer.load(std::memory_order_acquire)) {
    std::lock_guard lock(observer_mutex);
    if (observer) observer(level, target, message);
  }
}

void set_observer(Observer o) {
  std::lock_guard lock(observer_mutex);
  observer = std::move(o);
  has_observer.store(static_cast<bool>(observer), std::memory_order_release);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

}  // namespace tidemark::log
