/*
 * Words the log lines about deposit address misses that are still owed, were dropped or could not
 * be settled. NameList gathers the names for them in bounded space, and the functions below put
 * its text into their messages. Failures that will be retried by schedule name the pause; lines
 * about lost deposits are errors.
 */
#include "tidemark/chains/owed_misses.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "infra/log.hpp"

namespace tidemark::chains {

void NameList::add(std::string_view name, std::uint64_t order) {
  // The first name has to be taken outright, since the default order of 0 would never be undercut.
  // On equal orders the lowest keeps the earlier name and the highest takes the later one.
  if (total_ == 0 || order < lowest_.first) lowest_ = {order, std::string(name)};
  if (total_ == 0 || order >= highest_.first) highest_ = {order, std::string(name)};
  ++total_;
  // Names past the first 20 are only counted, so a long backlog does not grow the list.
  if (shown_.size() < kShown) shown_.emplace_back(name);
}

// An empty list would give just the noun, so callers check empty() first.
std::string NameList::text(std::string_view noun) const {
  const std::string plural = fmt::format("{}{}", noun, total_ == 1 ? "" : "s");
  if (total_ <= shown_.size()) return fmt::format("{} {}", plural, fmt::join(shown_, ", "));
  // The names shown are the first added, not the lowest, hence the separate range. Slots 5 to 29
  // added in order show 5 to 24, then "and 5 more (5 to 29)".
  return fmt::format("{} {} and {} more ({} to {})", plural, fmt::join(shown_, ", "),
                     total_ - shown_.size(), lowest_.second, highest_.second);
}

namespace owed_detail {

void log_load_failure(std::string_view target, const OwedSchedule::Failure& failure,
                      const Error& error) {
  log::warn(target,
            "Loading the owners of the owed deposit address misses failed on attempt {}: {} "
            "\xe2\x80\x94 retrying in {} ms",
            failure.attempt, error.describe(), failure.pause.count());
}

// The earlier drops come as a bare count, because their names were not kept.
void log_dropped(std::string_view target, std::string_view noun, const NameList& dropped,
                 std::size_t earlier, std::size_t cap_bytes) {
  log::error(target,
             "Dropped the owed deposit address misses of {}: the owed misses passed their cap of "
             "{} bytes, so deposits to addresses whose owners could not be loaded were not "
             "sent{}",
             dropped.text(noun), cap_bytes,
             earlier == 0 ? std::string()
                          : fmt::format(" (and those of {} more blocks or pages since the last "
                                        "such line)",
                                        earlier));
}

void log_owed_at_shutdown(std::string_view target, std::string_view noun, const NameList& names,
                          std::size_t dropped_unreported) {
  if (!names.empty())
    log::error(target,
               "At shutdown the deposit address misses of {} were still owed: deposits to "
               "addresses whose owners could not be loaded were not sent",
               names.text(noun));
  // Independent of the line above: drops can await reporting even when nothing is owed any more.
  if (dropped_unreported > 0)
    log::error(target,
               "The owed deposit address misses of {} more blocks or pages were dropped at their "
               "cap since the last such line: deposits to addresses whose owners could not be "
               "loaded were not sent",
               dropped_unreported);
}

void log_round_fault(std::string_view target, std::string_view what,
                     std::chrono::milliseconds pause) {
  log::error(target,
             "Settling the owed deposit address misses failed: {}; they stay owed and are tried "
             "again in {} ms",
             what, pause.count());
}

}  // namespace owed_detail
}  // namespace tidemark::chains
