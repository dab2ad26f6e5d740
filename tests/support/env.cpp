/*
 * Gives tests their settings from the environment and the schema file from the source tree. A
 * missing variable is recorded as a test failure without stopping the test, so callers still get a
 * value to go on with.
 */
#include "support/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tidemark::test {

std::string required_env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as missing.
  if (!v || !*v) {
    ADD_FAILURE() << name << " is not set (scripts/test sets it)";
    return {};
  }
  return v;
}

std::string required_env_or(const char* name, std::string fallback) {
  std::string v = required_env(name);
  // The failure is already recorded by now; the fallback only lets the test run on to its end.
  return v.empty() ? fallback : v;
}

std::string chain_tips_schema() {
  std::ifstream in(TIDEMARK_SOURCE_DIR "/db/chain_tips.sql");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tidemark::test
