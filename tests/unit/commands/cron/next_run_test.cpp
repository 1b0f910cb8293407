/*
 * Checks the cron schedule logic as pure functions, with no store or gateway: which expressions
 * the grammar accepts, the next run of cron, every and at schedules from fixed "now" values, which
 * zone names are honoured, and the readable description of an expression. Expected times are built
 * from UTC civil seconds through cctz, so each case reads as a wall-clock time.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "commands/cron/cron_expr.hpp"
#include "commands/cron/next_run.hpp"
#include "commands/cron/zones.hpp"

namespace marlune::cron {
namespace {

// Unix milliseconds of a UTC wall-clock time.
uint64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  // Subtracting two civil seconds gives seconds since the epoch, which are then scaled to
  // milliseconds; a time before 1970 would wrap around as unsigned.
  return uint64_t(cctz::civil_second(y, mo, d, h, mi, s) - cctz::civil_second(1970, 1, 1, 0, 0, 0)) * 1000;
}

// With no tz, the schedule is computed in UTC.
CronSchedule cron(std::string expr, std::optional<std::string> tz = std::nullopt) {
  CronSchedule s;
  s.kind = CronSchedule::Kind::Cron;
  s.expr = std::move(expr);
  s.tz = std::move(tz);
  return s;
}

TEST(CronGrammar, ValidAndInvalidExpressions) {
  struct Case {
    const char* expr;
    bool valid;
  };
  // Six fields are accepted, or seven with a year from 1970 to 2100. Any whitespace separates
  // fields. Names work in any case, but only in the month and weekday fields. Weekdays 0, L, W, #
  // and steps on names are rejected, and the macros are lowercase only.
  const Case cases[] = {
      {"0 0 9 * * MON-FRI", true},
      {"*/15 * * * * *", true},
      {"0 0 0 1 1 * 2020", true},
      {"0 0 12 1 * 2", true},
      {"0 0 0 ? * ?", true},
      {"0 0 0 1 jan-DEC Sun", true},
      {"0 0 0 1 january,February *", true},
      {"0 0 0 * * tues,thurs", true},
      {"0 0 0 * * 1, 2", true},
      {"0 5/10 1-5/2 * * *", true},
      {"0\t0\n9 * * *  *", true},
      {"0 0 0 31 2 *", true},
      {"0 0 0 1 1 * 1970-2100/10", true},
      {"@yearly", true},
      {"@monthly", true},
      {"@weekly", true},
      {"@daily", true},
      {"@hourly", true},
      {"@Daily", false},
      {"@annually", false},
      {"@daily 1", false},
      {"0 * * * *", false},
      {"0 0 0 * * * * *", false},
      {"0 0 0 * * 0", false},
      {"0 0 24 * * *", false},
      {"60 * * * * *", false},
      {"0 0 0 0 * *", false},
      {"0 0 0 32 * *", false},
      {"0 0 0 * 13 *", false},
      {"0 0 0 1 1 * 2101", false},
      {"0 0 0 1 1 * 1969", false},
      {"0 0 5-1 * * *", false},
      {"*/0 * * * * *", false},
      {"? * * * * *", false},
      {"0 0 0 * jan *", true},
      {"0 0 jan * * *", false},
      {"0 0 0 L * *", false},
      {"0 0 0 * * 2#1", false},
      {"0 0 0 15W * *", false},
      {"0 0 0 * * mon/2", false},
      {"0 0 0 * * funday", false},
      {"0,,1 * * * * *", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(parse_cron_expr(c.expr).has_value(), c.valid);
  }
}

TEST(CronNextRun, FixedNowsAcrossZones) {
  struct Case {
    const char* name;
    CronSchedule schedule;
    uint64_t now;
    std::optional<uint64_t> want;
  };
  // Zone names must match exactly, or UTC is used. Etc/GMT-8 means UTC+8, so 09:00 is 01:00 UTC.
  // In both Berlin and New York, the day whose local time falls in a gap or a repeated hour is
  // skipped altogether.
  const Case cases[] = {
      // 2026-03-06 is a Friday; the next weekday 09:00 Shanghai is Monday 01:00 UTC.
      {"weekday 9:00 Shanghai", cron("0 0 9 * * MON-FRI", "Asia/Shanghai"), utc(2026, 3, 6, 2), utc(2026, 3, 9, 1)},
      {"lower-case zone is UTC", cron("0 0 9 * * MON-FRI", "asia/shanghai"), utc(2026, 3, 6, 2), utc(2026, 3, 6, 9)},
      {"blank before zone is UTC", cron("0 0 9 * * MON-FRI", " Asia/Shanghai"), utc(2026, 3, 6, 2), utc(2026, 3, 6, 9)},
      {"path as zone is UTC", cron("0 0 9 * * *", "../../etc/passwd"), utc(2026, 3, 6, 2), utc(2026, 3, 6, 9)},
      {"alias zone", cron("0 0 9 * * *", "Australia/LHI"), utc(2026, 7, 1, 0), utc(2026, 7, 1, 22, 30)},
      {"fixed-offset zone", cron("0 0 9 * * *", "Etc/GMT-8"), utc(2026, 3, 6, 2), utc(2026, 3, 7, 1)},
      // Berlin falls back on 2026-10-25 03:00 -> 02:00: 02:30 happens twice.
      {"Berlin repeated hour skipped", cron("0 30 2 * * *", "Europe/Berlin"), utc(2026, 10, 24, 12),
       utc(2026, 10, 26, 1, 30)},
      // Berlin springs forward on 2026-03-29 02:00 -> 03:00: 02:30 does not exist.
      {"Berlin gap skipped", cron("0 30 2 * * *", "Europe/Berlin"), utc(2026, 3, 28, 12), utc(2026, 3, 30, 0, 30)},
      {"New York repeated 01:30", cron("0 30 1 * * *", "America/New_York"), utc(2026, 11, 1, 0),
       utc(2026, 11, 2, 6, 30)},
      {"New York gap 02:30", cron("0 30 2 * * *", "America/New_York"), utc(2026, 3, 8, 0), utc(2026, 3, 9, 6, 30)},
      // Lord Howe shifts by 30 minutes: 02:00 -> 02:30 on 2026-10-04 (UTC+10:30 -> +11).
      {"Lord Howe half-hour gap", cron("0 15 2 * * *", "Australia/Lord_Howe"), utc(2026, 10, 3, 0),
       utc(2026, 10, 4, 15, 15)},
      // and back 02:00 -> 01:30 on 2026-04-05: 01:45 happens twice.
      {"Lord Howe half-hour repeat", cron("0 45 1 * * *", "Australia/Lord_Howe"), utc(2026, 4, 4, 0),
       utc(2026, 4, 5, 15, 15)},
      {"29 February", cron("0 0 0 29 2 *"), utc(2026, 1, 1), utc(2028, 2, 29)},
      {"31 February never", cron("0 0 0 31 2 *"), utc(2026, 1, 1), std::nullopt},
      {"past years only", cron("0 0 0 1 1 * 2020"), utc(2026, 1, 1), std::nullopt},
      {"last second of 2100", cron("59 59 23 31 12 *"), utc(2100, 12, 31, 23, 59, 58), utc(2100, 12, 31, 23, 59, 59)},
      {"after the last second of 2100", cron("* * * * * *"), utc(2100, 12, 31, 23, 59, 59), std::nullopt},
      // Day of month AND day of week: 1st of a month that is a Monday (2 = Monday).
      {"dom and dow", cron("0 0 12 1 * 2"), utc(2026, 1, 1), utc(2026, 6, 1, 12)},
      {"every 15 s", cron("*/15 * * * * *"), utc(2026, 1, 1, 0, 0, 15), utc(2026, 1, 1, 0, 0, 30)},
      {"every 15 s between", cron("*/15 * * * * *"), utc(2026, 1, 1, 0, 0, 15) + 999, utc(2026, 1, 1, 0, 0, 30)},
      {"weekly is Sunday", cron("@weekly"), utc(2026, 3, 6), utc(2026, 3, 8)},
      {"trimmed", cron("  @daily \n"), utc(2026, 3, 6, 5), utc(2026, 3, 7)},
      {"empty", cron("   "), utc(2026, 3, 6), std::nullopt},
      {"five fields", cron("0 * * * *"), utc(2026, 3, 6), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compute_next_run_ms(c.schedule, c.now), c.want);
  }
}

TEST(CronNextRun, EveryBoundary) {
  auto every = [](uint64_t ms, std::optional<uint64_t> anchor) {
    CronSchedule s;
    s.kind = CronSchedule::Kind::Every;
    s.every_ms = ms;
    s.anchor_ms = anchor;
    return s;
  };
  struct Case {
    const char* name;
    CronSchedule schedule;
    uint64_t now;
    std::optional<uint64_t> want;
  };
  const uint64_t max = UINT64_MAX;
  // The next run is the first anchor + k·period strictly after now; with no anchor, now itself is
  // the anchor (1000 → 61000). An anchor after now is returned as it is, a zero period counts as 1
  // ms, and a sum past UINT64_MAX gives no run.
  const Case cases[] = {
      {"no anchor", every(60000, std::nullopt), 1000, 61000},
      {"on a step", every(60000, 0), 120000, 180000},
      {"one ms past a step", every(60000, 0), 120001, 180000},
      {"one ms before a step", every(60000, 0), 119999, 120000},
      {"anchor later than now", every(5, 500000), 1000, 500000},
      {"zero period is 1 ms", every(0, std::nullopt), 1000, 1001},
      {"the largest step", every(max, 0), 5, max},
      {"overflow of the step", every(max, 0), max, std::nullopt},
      {"overflow of the anchor", every(10, max - 5), max - 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compute_next_run_ms(c.schedule, c.now), c.want);
  }
}

TEST(CronNextRun, AtForms) {
  struct Case {
    const char* at;
    std::optional<uint64_t> want;
  };
  const uint64_t now = utc(2026, 1, 1);
  const uint64_t eight = utc(2030, 1, 1, 8);
  // The T form needs a zone; the space form without one is read as UTC. Fractions are cut to
  // milliseconds, second 60 rolls over to the next minute, and single-digit or missing separators
  // are accepted. Surrounding blanks and past times are rejected.
  const Case cases[] = {
      {"2030-01-01T08:00:00+08:00", utc(2030, 1, 1)},
      {"2030-01-01t08:00:00+08:00", utc(2030, 1, 1)},
      {"2030-01-01 08:00:00+08:00", utc(2030, 1, 1)},
      {"2030-01-01T08:00:00Z", eight},
      {"2030-01-01T08:00:00.123456z", eight + 123},
      {"2030-01-01T08:00:00.5-01:30", eight + 90 * 60000 + 500},
      {"2030-01-01T23:59:60Z", utc(2030, 1, 2)},
      {"2030-01-01 08:00:00", eight},
      {"2030-1-1 8:0:0", eight},
      {"2030-01-01  08:00:00", eight},
      {"2030-01-0108:00:00", eight},
      {"2030-01-01T08:00:00", std::nullopt},
      {"2030-01-01T08:00Z", std::nullopt},
      {"2030-02-30T08:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01 08:00:00 ", std::nullopt},
      {" 2030-01-01T08:00:00Z", std::nullopt},
      {"2020-01-01T08:00:00Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"0001-01-01 00:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    CronSchedule s;
    s.kind = CronSchedule::Kind::At;
    s.at = c.at;
    EXPECT_EQ(compute_next_run_ms(s, now), c.want);
  }
  CronSchedule s;
  s.kind = CronSchedule::Kind::At;
  s.at = "2030-01-01T08:00:00Z";
  EXPECT_EQ(compute_next_run_ms(s, eight), std::nullopt);  // at now is not later
}

TEST(CronZones, OnlySystemNames) {
  // Only exact names from the system zone list are accepted; paths, case changes, a posix/ prefix,
  // a trailing newline and data file names are refused and fall back to UTC.
  EXPECT_TRUE(is_known_zone_name("Europe/Berlin"));
  EXPECT_TRUE(is_known_zone_name("UTC"));
  EXPECT_TRUE(is_known_zone_name("Etc/GMT+5"));
  for (const char* bad : {"", "../../etc/passwd", "/etc/passwd", "Europe/../Europe/Berlin", "europe/berlin",
                          "posix/Europe/Berlin", "Europe/Berlin\n", "zone.tab", "tzdata.zi"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_known_zone_name(bad));
    EXPECT_EQ(zone_or_utc(bad), cctz::utc_time_zone());
  }
}

TEST(CronDescription, NamesDaysAsTheParserCounts) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // Weekday numbers follow the parser, with 1 as Sunday, 2 as Monday and 7 as Saturday. A weekday
  // range is echoed as written, the year field is ignored, midnight falls back to "Cron: " plus
  // the expression, and macros are returned as they are.
  const Case cases[] = {
      {"0 */5 * * * *", "每 5 分钟, 每小时"},
      {"0 * * * * *", "每分钟"},
      {"0 0 9 * * *", "9 点"},
      {"0 30 9 * * *", "第 30 分钟, 9 点"},
      {"0 0 0 * * *", "Cron: 0 0 0 * * *"},
      {"0 0 0 1 * ?", "每月 1 号"},
      {"0 0 9 * * 2", "9 点, 每周一"},
      {"0 0 9 * * 1", "9 点, 每周日"},
      {"0 0 9 * * 7", "9 点, 每周六"},
      {"0 0 9 ? * MON-FRI", "9 点, 每MON-FRI"},
      {"0 0 */2 * * *", "每 2 小时"},
      {"0 0 * * * *", "每小时"},
      {"0 0 9 * * 2 2030", "9 点, 每周一"},
      {"@daily", "@daily"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(describe_cron_expression(c.expr), c.want);
  }
}

}  // namespace
}  // namespace marlune::cron
