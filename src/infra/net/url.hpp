#pragma once

#include <string>
#include <string_view>

namespace tidemark {

// The URL as it may be logged: the password of its user part and every query value replaced by
// "***". Text that does not parse as a URL keeps only what cannot hold a secret.
std::string redact_url(std::string_view url);

}  // namespace tidemark
