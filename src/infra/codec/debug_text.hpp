#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidemark::debug {

// Debug texts in the common record notation: `Name { field: value, .. }`, `Name(a, b)`,
// `Some(x)`/`None`, `[a, b]`, texts quoted with escapes.

// The text between double quotes, with quotes, backslashes and control characters escaped.
std::string quote(std::string_view text);

// How much of a peer's text (a reply body, a JSON value it sent) a log line shows.
inline constexpr std::size_t kExcerptBytes = 4096;

// `text` for a log line: whole when it has at most `max` bytes, otherwise its first `max` bytes
// (fewer rather than part of a UTF-8 sequence) followed by "… (N bytes more)". With `show`, the
// head is shown in that form (say, quoted) and the marker follows it.
std::string excerpt(std::string_view text, std::size_t max = kExcerptBytes);
std::string excerpt(std::string_view text, const std::function<std::string(std::string_view)>& show,
                    std::size_t max = kExcerptBytes);

// A time limit as log lines give it: "30s", or "250ms" when not whole seconds.
std::string duration_text(std::chrono::milliseconds limit);

// Builds `Name { a: 1, b: "x" }` (or just `Name` without fields).
class Struct {
 public:
  explicit Struct(std::string_view name) : out_(name) {}
  Struct& field(std::string_view name, std::string_view value_debug);
  std::string finish();

 private:
  std::string out_;
  bool any_ = false;
};

// Builds `Name(a, b)`.
std::string tuple(std::string_view name, std::initializer_list<std::string_view> items);

inline std::string of(bool v) { return v ? "true" : "false"; }
inline std::string of(std::uint64_t v) { return std::to_string(v); }
inline std::string of(std::uint32_t v) { return std::to_string(v); }
inline std::string of(std::uint8_t v) { return std::to_string(v); }
inline std::string of(std::int64_t v) { return std::to_string(v); }
inline std::string of(std::string_view v) { return quote(v); }
inline std::string of(const std::string& v) { return quote(v); }

// `Some(x)` or `None`, with `f` giving the debug text of the held value.
template <class T, class F>
std::string option(const std::optional<T>& v, F f) {
  return v ? "Some(" + f(*v) + ")" : std::string("None");
}
template <class T>
std::string option(const std::optional<T>& v) {
  return option(v, [](const T& x) { return of(x); });
}

// `[a, b]`.
template <class T, class F>
std::string list(const std::vector<T>& v, F f) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += f(v[i]);
  }
  return out + "]";
}
template <class T>
std::string list(const std::vector<T>& v) {
  return list(v, [](const T& x) { return of(x); });
}

}  // namespace tidemark::debug
