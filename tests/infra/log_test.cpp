#include "infra/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
// g++ 12 at -O1 (the sanitizer builds) takes the std::function that std::regex's compiler moves
// between its states for maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <thread>
#include <vector>

namespace tidemark::log {
namespace {

using L = Level;

struct FilterCase {
  std::string_view filter;
  bool parses;
  std::string_view target;
  L level;
  bool enabled;
};

TEST(LogFilter, DirectivesAndFallback) {
  const FilterCase cases[] = {
      {"info", true, "tidemark", L::Info, true},
      {"info", true, "tidemark", L::Debug, false},
      {"WARN", true, "anything", L::Warn, true},
      {"warn", true, "anything", L::Info, false},
      {"tidemark::db=debug", true, "tidemark::db::sqlite", L::Debug, true},
      {"tidemark::db=debug", true, "tidemark::dbx", L::Error, false},   // not a :: child
      {"tidemark::db=debug", true, "tidemark", L::Error, false},        // no default level
      {"info,tidemark::db=off", true, "tidemark::db", L::Error, false},
      {"info,tidemark::db=off", true, "tidemark::api", L::Info, true},
      {"tidemark=debug,tidemark::api=error", true, "tidemark::api::server", L::Warn, false},
      {"tidemark=debug,tidemark::api=error", true, "tidemark::cache", L::Debug, true},
      {"tidemark", true, "tidemark::x", L::Trace, true},                 // bare target: all levels
      {" debug , tidemark=warn ", true, "other", L::Debug, true},
      {"tidemark=verbose", false, "tidemark", L::Info, true},            // unparsable: info
      {"tidemark=verbose", false, "tidemark", L::Debug, false},
      {"", false, "tidemark", L::Info, true},
      {"x[span]=debug", false, "x", L::Debug, false},
      {"trace", true, std::string_view(kAmqpReturnedTarget), L::Error, false},
      {"amqp::returned=trace", true, std::string_view(kAmqpReturnedTarget), L::Error, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_filter(c.filter), c.parses) << c.filter;
    EXPECT_EQ(enabled(c.level, c.target), c.enabled)
        << "filter '" << c.filter << "' target " << c.target << " level " << level_name(c.level);
  }
  set_filter("info");
}

TEST(Log, ObserverSeesOnlyLinesThatPass) {
  std::vector<std::string> seen;
  set_filter("warn");
  set_observer([&](Level l, std::string_view target, std::string_view msg) {
    seen.push_back(std::string(level_name(l)) + " " + std::string(target) + ": " + std::string(msg));
  });
  info("tidemark", "hidden {}", 1);
  warn("tidemark::db::sqlite", "shown {}", 2);
  set_observer(nullptr);
  set_filter("info");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "WARN tidemark::db::sqlite: shown 2");
}

// Standard output of the calls in `body`, through a file in place of fd 1.
template <class Body>
std::string captured_stdout(Body body) {
  std::fflush(stdout);
  char path[] = "/tmp/tidemark-log-XXXXXX";
  const int file = ::mkstemp(path);
  const int saved = ::dup(1);
  ::dup2(file, 1);
  body();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(file);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);
  return text.str();
}

TEST(Log, LinesOfManyThreadsArriveWholeOnceAndInEachThreadsOrder) {
  constexpr int kThreads = 8, kLines = 2000;
  set_filter("info");
  const auto out = captured_stdout([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) info("tidemark::api::server", "thread {} line {}", t, i);
      });
    for (auto& th : threads) th.join();
  });
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )"
                        R"(tidemark::api::server: thread (\d+) line (\d+))");
  std::map<int, int> next;  // thread -> its next line
  std::istringstream lines(out);
  std::string l;
  int total = 0;
  while (std::getline(lines, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const int t = std::stoi(m[1]), i = std::stoi(m[2]);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
}  // namespace tidemark::log
