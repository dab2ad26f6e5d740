/*
 * Masks the password and query values of a URL, through the parsed form where parsing succeeds and
 * otherwise by searching the raw text for delimiters.
 */
#include "infra/net/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace tidemark {

namespace {
constexpr std::string_view kMask = "***";
}

std::string redact_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    // Unparsable: drop anything that could be user information or a query.
    std::string out(text);
    auto scheme = out.find("://");
    auto start = scheme == std::string::npos ? 0 : scheme + 3;
    auto at = out.rfind('@');
    if (at != std::string::npos && at >= start) out.replace(start, at - start, kMask);
    if (auto q = out.find('?'); q != std::string::npos) out.replace(q + 1, std::string::npos, kMask);
    return out;
  }
  boost::urls::url u(*parsed);
  if (u.has_password()) u.set_password(kMask);
  if (u.has_query()) {
    auto params = u.params();
    for (auto it = params.begin(); it != params.end(); ++it) {
      // Replacing edits the URL's buffer and invalidates `it`, so the loop continues from the
      // returned iterator; a key without '=' stays as is.
      if ((*it).has_value) it = params.replace(it, {(*it).key, kMask});
    }
  }
  return std::string(u.buffer());
}

}  // namespace tidemark
