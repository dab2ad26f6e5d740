#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidemark::dotenv {

// Looks for a file named ".env" in `start` and then in each parent directory, reads the first one
// found and sets each variable it defines in the process environment unless that variable is
// already set. Returns the file read, or nothing when none was found or it could not be read.
//
// Syntax, one definition per line: NAME=value, with an optional "export " in front and blanks
// allowed around "=". Blank lines and lines starting with "#" are skipped. A value is either
// unquoted (blanks around it trimmed; a "#" after a blank starts a comment), in single quotes
// (taken literally) or in double quotes (\n, \t, \r, \", \', \\ and \$ are unescaped). The first
// line that does not parse ends the loading; the variables of the lines before it stay set.
std::optional<std::filesystem::path> load_from(const std::filesystem::path& start);

// The definitions of a file's text, in order, up to the first line that does not parse.
std::vector<std::pair<std::string, std::string>> parse(std::string_view text);

// load_from(the working directory); every failure is silent.
std::optional<std::filesystem::path> load();

}  // namespace tidemark::dotenv
