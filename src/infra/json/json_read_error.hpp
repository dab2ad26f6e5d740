#pragma once

#include <string>

namespace tidemark::json {

// A complaint of the JSON reader, naming what was found and what was expected.
struct ReadError {
  std::string message;
  // `Error("...")`
  std::string debug() const;
};

}  // namespace tidemark::json
