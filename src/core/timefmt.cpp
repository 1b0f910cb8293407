#include "core/timefmt.hpp"

#include <fmt/core.h>

#include <ctime>

namespace marlune::timefmt {
namespace {

struct Split {
  std::tm tm{};
  int64_t nanos = 0;  // always in [0, 1e9)
};

// Floors to whole seconds so that times before 1970 keep a positive fraction
// and still name the right second.
Split split(Clock::time_point t) {
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  Split s;
  s.nanos = frac;
  const std::time_t tt = static_cast<std::time_t>(secs);
  gmtime_r(&tt, &s.tm);
  return s;
}

std::string date_time(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string log_time(Clock::time_point t) {
  return date_time(split(t).tm) + "Z";
}

std::string stamp(Clock::time_point t) {
  const Split s = split(t);
  std::string out = date_time(s.tm);
  if (s.nanos != 0) {
    if (s.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", s.nanos / 1'000'000);
    } else if (s.nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", s.nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", s.nanos);
    }
  }
  return out + "+00:00";
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace marlune::timefmt
