#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "infra/error.hpp"
#include "infra/json/json_read_error.hpp"
#include "ledger/rpc/error_object.hpp"
#include "ledger/rpc/request.hpp"
#include "ledger/rpc/transaction_error.hpp"

namespace quorvia::rpc {

// An operating-system I/O failure.
struct IoError {
  std::error_code code;

  std::string to_string() const { return code.message(); }
  std::string debug() const;
};

// A failure of the HTTP exchange: no response, a status outside 200-299, or a body that is not
// JSON. URLs in its texts are redacted.
class HttpError {
 public:
  enum class Kind { Request, Status, Decode };

  static HttpError request(std::string_view url, const tidemark::Error& cause);
  static HttpError status(long status, std::string_view url);
  static HttpError decode(std::string cause);

  Kind kind() const { return kind_; }
  std::optional<long> status() const {
    return kind_ == Kind::Status ? std::optional<long>(status_) : std::nullopt;
  }

  std::string to_string() const;
  std::string debug() const;
  const std::vector<std::string>& causes() const { return causes_; }

 private:
  HttpError(Kind kind) : kind_(kind) {}  // NOLINT

  Kind kind_;
  long status_ = 0;
  std::string url_;
  std::vector<std::string> causes_;
};

// What went wrong, in one of eight kinds.
struct ErrorKind {
  struct Middleware {
    std::string text;
  };
  struct Custom {
    std::string text;
  };

  std::variant<IoError, HttpError, Middleware, RpcError, tidemark::json::ReadError, SignerError,
               TransactionError, Custom>
      value;

  std::string to_string() const;
  std::string debug() const;
  // The texts of its chain of causes.
  std::vector<std::string> causes() const;
};

// The error of every ledger client operation: its kind and, once the client passed it on, the
// request it belongs to (not part of its text).
struct Error {
  std::optional<RpcRequest> request;
  ErrorKind kind;

  Error(ErrorKind k) : kind(std::move(k)) {}                  // NOLINT
  Error(IoError e) : kind{std::move(e)} {}                    // NOLINT
  Error(HttpError e) : kind{std::move(e)} {}                  // NOLINT
  Error(RpcError e) : kind{std::move(e)} {}                   // NOLINT
  Error(tidemark::json::ReadError e) : kind{std::move(e)} {}  // NOLINT
  Error(SignerError e) : kind{std::move(e)} {}                // NOLINT
  Error(TransactionError e) : kind{std::move(e)} {}           // NOLINT

  Error with_request(RpcRequest r) && {
    request = r;
    return std::move(*this);
  }

  // The text of its kind.
  std::string to_string() const { return kind.to_string(); }
  // `Error { request: Some(GetProgramAccounts), kind: ... }`
  std::string debug() const;
  // Its chain of causes: the kind, then the kind's own causes.
  std::vector<std::string> causes() const;
  // The service's general error: this text, caused by the kind's own causes (the kind itself is
  // skipped, its text being the same).
  tidemark::Error to_error() const;
};

template <class T>
using ClientResult = std::expected<T, Error>;

inline Error custom_error(std::string text) {
  return ErrorKind{ErrorKind::Custom{std::move(text)}};
}
inline Error parse_error(std::string expected) {
  return RpcError{RpcError::ParseError{std::move(expected)}};
}

}  // namespace quorvia::rpc
