/*
 * Checks stamp, which writes UTC with +00:00 and a fraction of 3, 6 or 9 digits as needed, and
 * log_time, which drops the fraction and ends in Z. It then checks that now_ms reads the wall
 * clock in milliseconds.
 */
#include "core/timefmt.hpp"

#include <gtest/gtest.h>

namespace marlune::timefmt {
namespace {

using std::chrono::nanoseconds;

// 2025-06-01T08:00:00Z
constexpr int64_t kBase = 1748764800;

Clock::time_point at(int64_t secs, int64_t nanos) {
  // Seconds and nanoseconds are added as one count, so a negative nanos reaches back across the
  // second, as the 0, -1 case does.
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(nanoseconds(secs * 1'000'000'000 + nanos)));
}

TEST(TimeFormat, StampsAndLogTimes) {
  struct Case {
    int64_t secs;
    int64_t nanos;
    const char* stamp;
    const char* log;
  };
  // Worked example: 123'456'000 ns needs six digits (.123456), 100'000'000 keeps three (.100), and
  // a zero fraction prints none.
  const Case cases[] = {
      {kBase, 0, "2025-06-01T08:00:00+00:00", "2025-06-01T08:00:00Z"},
      {kBase, 123'000'000, "2025-06-01T08:00:00.123+00:00", "2025-06-01T08:00:00Z"},
      {kBase, 100'000'000, "2025-06-01T08:00:00.100+00:00", "2025-06-01T08:00:00Z"},
      {kBase, 123'456'000, "2025-06-01T08:00:00.123456+00:00", "2025-06-01T08:00:00Z"},
      {kBase, 1'000, "2025-06-01T08:00:00.000001+00:00", "2025-06-01T08:00:00Z"},
      {kBase, 1, "2025-06-01T08:00:00.000000001+00:00", "2025-06-01T08:00:00Z"},
      {kBase + 59, 999'999'999, "2025-06-01T08:00:59.999999999+00:00", "2025-06-01T08:00:59Z"},
      {0, 0, "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00Z"},
      // Before 1970 the second is floored, so the fraction stays positive.
      {0, -1, "1969-12-31T23:59:59.999999999+00:00", "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00+00:00", "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(stamp(at(c.secs, c.nanos)), c.stamp);
    EXPECT_EQ(log_time(at(c.secs, c.nanos)), c.log);
  }
}


TEST(TimeFormat, NowMsIsTheWallClock) {
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             Clock::now().time_since_epoch()).count();
  const int64_t now = now_ms();
  EXPECT_GE(now, before);
  // The result must exceed kBase in milliseconds; a count in seconds would fall below it.
  EXPECT_GT(now, kBase * 1000);
}

}  // namespace
}  // namespace marlune::timefmt
