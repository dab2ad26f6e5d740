#include "support/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tidemark::test {

std::string required_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    ADD_FAILURE() << name << " is not set (scripts/test sets it)";
    return {};
  }
  return v;
}

std::string required_env_or(const char* name, std::string fallback) {
  std::string v = required_env(name);
  return v.empty() ? fallback : v;
}

}  // namespace tidemark::test
