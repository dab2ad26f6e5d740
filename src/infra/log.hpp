#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace tidemark::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Target of the AMQP client's returned-message records; always filtered off.
inline constexpr std::string_view kAmqpReturnedTarget = "amqp::returned";

// Sets up the process-wide filter from SPDLOG_LEVEL ("info" when absent or unparsable) and the
// standard-output line writer. Call once, before anything logs; later calls change nothing.
void init_tracing();

// Replaces the filter; returns false (and installs "info") when the text does not parse.
// Exposed for tests and for init_tracing.
bool set_filter(std::string_view directives);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Test hook: every line that passes the filter is also handed to this observer.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_observer(Observer observer);

std::string_view level_name(Level level);

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Debug, target, f, std::forward<A>(args)...);
}

}  // namespace tidemark::log
