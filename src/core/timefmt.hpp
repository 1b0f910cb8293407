#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace marlune::timefmt {

using Clock = std::chrono::system_clock;

// "2025-06-01T08:00:00Z": UTC, whole seconds (log lines).
std::string log_time(Clock::time_point t);
// "2025-06-01T08:00:00.123+00:00": UTC, the fraction written with 3, 6 or 9
// digits only when it is not zero (stamps in records and the config document).
std::string stamp(Clock::time_point t);
// Calendar arithmetic on plain numbers, for times the clock cannot hold (it
// counts nanoseconds and so only spans the years 1677 to 2262).
// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int month, int day);
// "YYYY-MM-DDThh:mm:ss" in UTC for a count of seconds since 1970, with the
// fraction of `nanos` (0 to 999 999 999) written as in stamp(); nullopt when
// the year is not one of 0 to 9999.
std::optional<std::string> utc_date_time(int64_t unix_seconds, int64_t nanos);
// Unix milliseconds now.
int64_t now_ms();

}  // namespace marlune::timefmt
