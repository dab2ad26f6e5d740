#pragma once

#include <string>

namespace tidemark::test {

// The value of an environment variable the test run must set; records a test failure (and
// gives "") when it is missing.
std::string required_env(const char* name);

// The same, or `fallback` (a URL that refuses, say) when it is missing.
std::string required_env_or(const char* name, std::string fallback);

// The chain_tips table definition shipped in db/chain_tips.sql; "" when it cannot be read.
std::string chain_tips_schema();

}  // namespace tidemark::test
