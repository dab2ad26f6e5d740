#include "tidemark/chains/owed_misses.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "infra/log.hpp"

namespace tidemark::chains::owed_detail {

namespace {
std::string named(std::string_view noun, const std::vector<std::string>& names) {
  return fmt::format("{}{} {}", noun, names.size() == 1 ? "" : "s", fmt::join(names, ", "));
}
}  // namespace

void log_load_failure(std::string_view target, const OwedSchedule::Failure& failure,
                      const Error& error) {
  log::warn(target,
            "Loading the owners of the owed deposit address misses failed on attempt {}: {} "
            "\xe2\x80\x94 retrying in {} ms",
            failure.attempt, error.describe(), failure.pause.count());
}

void log_dropped(std::string_view target, std::string_view noun,
                 const std::vector<std::string>& names, std::size_t cap_bytes) {
  log::error(target,
             "Dropped the owed deposit address misses of {}: the owed misses passed their cap of "
             "{} bytes, so deposits to addresses whose owners could not be loaded were not sent",
             named(noun, names), cap_bytes);
}

void log_owed_at_shutdown(std::string_view target, std::string_view noun,
                          const std::vector<std::string>& names) {
  log::error(target,
             "At shutdown the deposit address misses of {} were still owed: deposits to addresses "
             "whose owners could not be loaded were not sent",
             named(noun, names));
}

}  // namespace tidemark::chains::owed_detail
