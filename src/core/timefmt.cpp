#include "core/timefmt.hpp"

#include <fmt/core.h>


namespace marlune::timefmt {
namespace {

struct Split {
  int64_t secs = 0;
  int64_t nanos = 0;  // always in [0, 1e9)
};

// Floors to whole seconds so that times before 1970 keep a positive fraction
// and still name the right second.
Split split(Clock::time_point t) {
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  Split s{ns / 1'000'000'000, ns % 1'000'000'000};
  if (s.nanos < 0) {
    s.nanos += 1'000'000'000;
    s.secs -= 1;
  }
  return s;
}

}  // namespace

int64_t days_from_civil(int64_t y, int m, int d) {
  // Counted in 400-year eras starting on 1 March, so that the leap day is
  // the last day of its year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::string> utc_date_time(int64_t unix_seconds, int64_t nanos) {
  if (nanos < 0 || nanos >= 1'000'000'000) return std::nullopt;
  constexpr int64_t kDay = 86'400;
  // Beyond these the year has more than four digits or a sign.
  if (unix_seconds < days_from_civil(0, 1, 1) * kDay || unix_seconds >= days_from_civil(10000, 1, 1) * kDay)
    return std::nullopt;
  int64_t days = unix_seconds / kDay;
  int64_t secs = unix_seconds % kDay;
  if (secs < 0) {
    secs += kDay;
    days -= 1;
  }
  // The inverse of days_from_civil.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, secs / 3600, secs / 60 % 60,
                                secs % 60);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out;
}

// Every time the clock can hold lies within the years utc_date_time writes.
std::string log_time(Clock::time_point t) { return utc_date_time(split(t).secs, 0).value_or("") + "Z"; }

std::string stamp(Clock::time_point t) {
  const Split s = split(t);
  return utc_date_time(s.secs, s.nanos).value_or("") + "+00:00";
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace marlune::timefmt
