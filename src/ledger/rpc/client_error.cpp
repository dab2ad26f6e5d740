/*
 * Builds and renders the errors of ledger RPC calls. An Error pairs an optional request with an
 * ErrorKind, a variant whose alternatives supply their own text. Three views are offered:
 * to_string() gives a one-line message, debug() gives a nested structural dump, and causes() lists
 * the underlying messages from the outside in. to_error() turns the message and its causes into
 * the program's general linked error type.
 */
#include "ledger/rpc/client_error.hpp"

#include <fmt/format.h>

#include "infra/codec/debug_text.hpp"
#include "infra/net/http_status.hpp"
#include "infra/net/url.hpp"

namespace quorvia::rpc {

namespace dbg = tidemark::debug;

// The number and message both come from the stored error code, so they describe the same failure.
std::string IoError::debug() const {
  return dbg::Struct("Os")
      .field("code", dbg::of(static_cast<std::int64_t>(code.value())))
      .field("message", dbg::quote(code.message()))
      .finish();
}

HttpError HttpError::request(std::string_view url, const tidemark::Error& cause) {
  HttpError e(Kind::Request);
  // The URL is redacted before it is stored, so to_string() and debug() print just the redacted
  // form.
  e.url_ = tidemark::redact_url(url);
  // Copies the messages of the whole chain, outermost first, so the result does not depend on
  // `cause` staying alive.
  for (const tidemark::Error* c = &cause; c != nullptr; c = c->cause())
    e.causes_.push_back(c->what());
  return e;
}

HttpError HttpError::status(long status, std::string_view url) {
  HttpError e(Kind::Status);
  e.status_ = status;
  e.url_ = tidemark::redact_url(url);
  return e;
}

// No URL is recorded for this kind, which is why debug() leaves that field out.
HttpError HttpError::decode(std::string cause) {
  HttpError e(Kind::Decode);
  e.causes_.push_back(std::move(cause));
  return e;
}

// The stored causes are left out of this text; the decode message, for instance, does not say what
// went wrong in the body.
std::string HttpError::to_string() const {
  switch (kind_) {
    case Kind::Request:
      return fmt::format("error sending request for url ({})", url_);
    case Kind::Status: {
      // The class follows the hundreds: 404 is a client error, 503 a server error, and a value
      // outside 400 to 599, such as 302, is plain "error".
      std::string_view what = status_ >= 400 && status_ < 500   ? "client error"
                              : status_ >= 500 && status_ < 600 ? "server error"
                                                                : "error";
      return fmt::format("HTTP status {} ({}) for url ({})", what,
                         tidemark::http::status_text(status_), url_);
    }
    case Kind::Decode:
      return "error decoding response body";
  }
  return {};
}

std::string HttpError::debug() const {
  dbg::Struct s("HttpError");
  switch (kind_) {
    case Kind::Request:
      s.field("kind", "Request");
      break;
    case Kind::Status:
      s.field("kind", fmt::format("Status({})", status_));
      break;
    case Kind::Decode:
      s.field("kind", "Decode");
      break;
  }
  if (!url_.empty()) s.field("url", dbg::quote(url_));
  // Shows the outermost cause alone, although a request error may hold several.
  if (!causes_.empty()) s.field("source", dbg::quote(causes_.front()));
  return s.finish();
}

// The visitor has one overload per alternative and no catch-all, so a new alternative needs its
// own here and in debug().
std::string ErrorKind::to_string() const {
  struct Text {
    std::string operator()(const IoError& e) const { return e.to_string(); }
    std::string operator()(const HttpError& e) const { return e.to_string(); }
    std::string operator()(const Middleware& e) const { return "Middleware: " + e.text; }
    std::string operator()(const RpcError& e) const { return e.to_string(); }
    std::string operator()(const tidemark::json::ReadError& e) const { return e.message; }
    std::string operator()(const SignerError& e) const { return e.to_string(); }
    std::string operator()(const TransactionError& e) const { return e.to_string(); }
    std::string operator()(const Custom& e) const { return "Custom: " + e.text; }
  };
  return std::visit(Text{}, value);
}

// The printed tag is not always the type's name: a SignerError appears as "SigningError" and a
// ReadError as "JsonCodec".
std::string ErrorKind::debug() const {
  struct Debug {
    std::string operator()(const IoError& e) const { return dbg::tuple("Io", {e.debug()}); }
    std::string operator()(const HttpError& e) const { return dbg::tuple("Http", {e.debug()}); }
    std::string operator()(const Middleware& e) const {
      return dbg::tuple("Middleware", {dbg::quote(e.text)});
    }
    std::string operator()(const RpcError& e) const { return dbg::tuple("RpcError", {e.debug()}); }
    std::string operator()(const tidemark::json::ReadError& e) const {
      return dbg::tuple("JsonCodec", {e.debug()});
    }
    std::string operator()(const SignerError& e) const {
      return dbg::tuple("SigningError", {e.debug()});
    }
    std::string operator()(const TransactionError& e) const {
      return dbg::tuple("TransactionError", {e.debug()});
    }
    std::string operator()(const Custom& e) const {
      return dbg::tuple("Custom", {dbg::quote(e.text)});
    }
  };
  return std::visit(Debug{}, value);
}

// HTTP and signer errors can carry deeper causes; the other kinds give an empty list.
std::vector<std::string> ErrorKind::causes() const {
  if (const auto* h = std::get_if<HttpError>(&value)) return h->causes();
  if (const auto* s = std::get_if<SignerError>(&value)) return s->causes();
  return {};
}

std::string Error::debug() const {
  return dbg::Struct("Error")
      .field("request", dbg::option(request, [](const RpcRequest& r) { return r.debug(); }))
      .field("kind", kind.debug())
      .finish();
}

std::vector<std::string> Error::causes() const {
  // The list opens with the kind's own message, so it is never empty, unlike ErrorKind::causes().
  std::vector<std::string> out{kind.to_string()};
  for (auto& c : kind.causes()) out.push_back(std::move(c));
  return out;
}

tidemark::Error Error::to_error() const {
  auto chain = kind.causes();
  // This return also guards chain.back() below, which needs at least one element.
  if (chain.empty()) return tidemark::Error(to_string());
  tidemark::Error cause(chain.back());
  // Links are built from the innermost outwards, because an error takes its cause when
  // constructed. With causes A, B, C, it starts from C, wraps it in B, then in A, and the last
  // line puts the main message on top. With a single cause the loop does not run.
  for (std::size_t i = chain.size() - 1; i-- > 0;) cause = tidemark::Error(chain[i], cause);
  return tidemark::Error(to_string(), std::move(cause));
}

}  // namespace quorvia::rpc
