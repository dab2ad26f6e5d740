/*
 * Checks how a .env file is found by walking up from a directory and how its lines become
 * environment variables of the process. Each test writes its files into a fresh temporary tree,
 * loads from a directory in it and reads the variables back. Because the environment is shared by
 * the whole process, variable names come from var(), which clears them first and lists them for
 * TearDown to clear again.
 */
#include "infra/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace tidemark::dotenv {
namespace {

namespace fs = std::filesystem;

class DotenvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ =
        fs::temp_directory_path() / ("tidemark-dotenv-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "a" / "b");
  }
  void TearDown() override {
    // A variable left behind would count as already set in a later test, and the loader would then
    // skip it.
    for (const auto& n : names_) ::unsetenv(n.c_str());
    fs::remove_all(root_);
  }
  // Binary mode keeps the bytes as given, which the CRLF case relies on. An existing file is
  // replaced, so a loop can write a new one each round.
  void write(const fs::path& dir, const std::string& text) {
    std::ofstream(dir / ".env", std::ios::binary) << text;
  }
  // A variable name of this test, unset before and after.
  std::string var(const std::string& suffix) {
    auto n = "TIDEMARK_DOTENV_TEST_" + suffix;
    ::unsetenv(n.c_str());
    names_.push_back(n);
    return n;
  }
  // Keeps a variable set to the empty string apart from one that is not set, which the EMPTY case
  // needs.
  static std::optional<std::string> get(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  fs::path root_;
  std::vector<std::string> names_;
};

TEST_F(DotenvTest, NearestFileInTheParentChainIsTheOnlyOneRead) {
  auto near = var("NEAR"), far = var("FAR");
  write(root_, far + "=root\n" + near + "=root\n");
  write(root_ / "a", near + "=a\n");
  // The search starts in a/b, which has no file, and stops at a/.env. The root file is the only
  // one with FAR, so FAR staying unset shows that files are not merged.
  auto loaded = load_from(root_ / "a" / "b");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, root_ / "a" / ".env");
  EXPECT_EQ(get(near), "a");
  EXPECT_EQ(get(far), std::nullopt);
}

TEST_F(DotenvTest, AlreadySetVariablesWin) {
  auto set = var("SET"), fresh = var("FRESH");
  ::setenv(set.c_str(), "from-process", 1);
  // The first line for FRESH sets it, so the second meets a variable that is already set and
  // loses.
  write(root_, set + "=from-file\n" + fresh + "=first\n" + fresh + "=second\n");
  ASSERT_TRUE(load_from(root_).has_value());
  EXPECT_EQ(get(set), "from-process");
  EXPECT_EQ(get(fresh), "first");
}

TEST_F(DotenvTest, LineSyntax) {
  auto plain = var("PLAIN"), spaced = var("SPACED"), exported = var("EXPORTED"),
       single = var("SINGLE"), dbl = var("DOUBLE"), comment = var("COMMENT"), empty = var("EMPTY"),
       chains = var("CHAINS"), crlf = var("CRLF");
  // Double quotes turn \n and \" into a newline and a quote, while single quotes keep the
  // backslash and the n as two characters. A # inside quotes is text, and after a space outside
  // them it starts a comment.
  write(root_, "# a comment\n\n" + plain + "=amqp://u:p@h:5672/%2f\n" + spaced +
                   " = padded value  \n" + "export " + exported + "=yes\n" + single +
                   "='a #b $c \\n'\n" + dbl + "=\"line\\nnext \\\"q\\\" #x\"  # trailing\n" +
                   comment + "=value # note\n" + empty + "=\n" + chains +
                   "=base;https://h;wss://w;;k=v|sui;h;w;;\n" + crlf + "=v\r\n");
  ASSERT_TRUE(load_from(root_).has_value());
  EXPECT_EQ(get(plain), "amqp://u:p@h:5672/%2f");
  EXPECT_EQ(get(spaced), "padded value");
  EXPECT_EQ(get(exported), "yes");
  EXPECT_EQ(get(single), "a #b $c \\n");
  EXPECT_EQ(get(dbl), "line\nnext \"q\" #x");
  EXPECT_EQ(get(comment), "value");
  EXPECT_EQ(get(empty), "");
  EXPECT_EQ(get(chains), "base;https://h;wss://w;;k=v|sui;h;w;;");
  EXPECT_EQ(get(crlf), "v");
}

TEST_F(DotenvTest, ALineThatDoesNotParseEndsTheLoading) {
  for (std::string bad : {"no equals sign", "1BAD=x", "=x", "Q=\"unterminated", "Q='a' junk"}) {
    SCOPED_TRACE(bad);
    auto before = var("BEFORE"), after = var("AFTER");
    write(root_, before + "=1\n" + bad + "\n" + after + "=2\n");
    // A bad line is not reported as a failure: the path still comes back, and what was set before
    // that line stays set.
    ASSERT_TRUE(load_from(root_).has_value());
    EXPECT_EQ(get(before), "1");
    EXPECT_EQ(get(after), std::nullopt);
    ::unsetenv("Q");
  }
}

TEST_F(DotenvTest, NoFileAnywhereIsSilent) {
  // The temporary tree may sit below a directory with its own .env; only look inside it when
  // nothing is found above.
  auto found = load_from(root_ / "a" / "b");
  if (found) {
    EXPECT_FALSE(found->string().starts_with(root_.string()));
  }
}

}  // namespace
}  // namespace tidemark::dotenv
