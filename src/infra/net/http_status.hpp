#pragma once

#include <string>

namespace tidemark::http {

// "500 Internal Server Error": the number and its standard reason phrase.
std::string status_text(long status);

}  // namespace tidemark::http
