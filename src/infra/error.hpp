#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tidemark {

// The service's general error: a context text and, optionally, the error that caused it.
class Error {
 public:
  explicit Error(std::string context) : context_(std::move(context)) {}
  Error(std::string context, Error cause)
      : context_(std::move(context)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The outermost text only.
  const std::string& what() const { return context_; }
  // The text followed by each cause, joined with ": ".
  std::string describe() const;
  const Error* cause() const { return cause_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.describe() == b.describe(); }

 private:
  std::string context_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string context) {
  return std::unexpected<Error>(Error(std::move(context)));
}
inline std::unexpected<Error> fail(std::string context, Error cause) {
  return std::unexpected<Error>(Error(std::move(context), std::move(cause)));
}

}  // namespace tidemark
