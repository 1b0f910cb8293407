/*
 * Works out when a job's schedule next falls due, for three kinds of schedule: a fixed interval
 * from an anchor, a single at-time given as text, and a cron expression read in a time zone.
 * compute_next_run_ms picks the kind. The at-time readers turn text into civil fields, and to_ms
 * turns those into Unix milliseconds with range and overflow checks. The cron path walks civil
 * times with next_matching_civil and keeps the first one that the zone maps to exactly one
 * instant. Each answer is strictly later than `now`, or nullopt.
 */
#include "commands/cron/next_run.hpp"

#include <cctype>
#include <limits>

#include "commands/cron/zones.hpp"
#include "core/text.hpp"

namespace marlune::cron {

namespace {

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1..12; to_ms checks the month before it calls this, so the table is never indexed
  // out of range.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

struct Fields {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Milliseconds since 1970 for valid fields and an offset in seconds; nullopt
// before 1970 or for a date that does not exist.
std::optional<uint64_t> to_ms(const Fields& f, int64_t offset_seconds, uint64_t millis) {
  // Hours and minutes come only from digits, so they are never negative. A second of 60 is allowed
  // and simply lands on the next minute: 23:59:60 gives the same instant as 00:00:00 of the
  // following day.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month) ||
      f.hour > 23 || f.minute > 59 || f.second > 60) {
    return std::nullopt;
  }
  const cctz::civil_second c(f.year, f.month, f.day, f.hour, f.minute, 0);
  // The offset is subtracted to reach UTC: 12:00 at +08:00 (offset 28800) is 04:00 UTC.
  const int64_t secs = (c - cctz::civil_second(1970, 1, 1, 0, 0, 0)) + f.second - offset_seconds;
  if (secs < 0) return std::nullopt;
  const auto u = static_cast<uint64_t>(secs);
  // Rejects any value whose times 1000 plus millis would not fit in uint64_t.
  if (u > (std::numeric_limits<uint64_t>::max() - millis) / 1000) return std::nullopt;
  return u * 1000 + millis;
}

// Exactly `n` digits at `i`.
bool digits(std::string_view s, std::size_t& i, std::size_t n, int64_t& out) {
  if (i + n > s.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = s[i + k];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  i += n;
  return true;
}

bool expect(std::string_view s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// Date and time are fixed-width and separated by 'T', 't' or a space, and an offset or 'Z' is
// required. Fractional seconds may have any number of digits, but only the first three are kept,
// padded: ".5" gives 500 ms and ".123456" gives 123.
std::optional<uint64_t> read_rfc3339(std::string_view s) {
  std::size_t i = 0;
  int64_t y, mo, d, h, mi, sec;
  if (!digits(s, i, 4, y) || !expect(s, i, '-') || !digits(s, i, 2, mo) || !expect(s, i, '-') ||
      !digits(s, i, 2, d)) {
    return std::nullopt;
  }
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
  ++i;
  if (!digits(s, i, 2, h) || !expect(s, i, ':') || !digits(s, i, 2, mi) || !expect(s, i, ':') ||
      !digits(s, i, 2, sec)) {
    return std::nullopt;
  }
  uint64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t n = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (n < 3) millis = millis * 10 + static_cast<uint64_t>(s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t k = n; k < 3; ++k) millis *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int64_t oh, om;
    // Both offset parts are two digits with a colon between them; "-05:30" gives -19800 seconds.
    if (!digits(s, i, 2, oh) || !expect(s, i, ':') || !digits(s, i, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Any text after the offset makes the whole reading fail.
  if (i != s.size()) return std::nullopt;
  Fields f{y, int(mo), int(d), int(h), int(mi), int(sec)};
  return to_ms(f, offset, millis);
}

// "%Y-%m-%d %H:%M:%S": blanks before each number are skipped, the space
// matches any run of blanks (or none), nothing may follow the seconds.
std::optional<uint64_t> read_plain_utc(std::string_view s) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  };
  // Reads one to `max_digits` digits after skipping blanks, so "2024-1-5 3:4:5" reads as
  // 2024-01-05 03:04:05 UTC.
  auto number = [&](std::size_t max_digits, int64_t& out) {
    skip();
    std::size_t n = 0;
    out = 0;
    while (i < s.size() && n < max_digits && std::isdigit(static_cast<unsigned char>(s[i]))) {
      out = out * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    return n > 0;
  };
  int64_t y, mo, d, h, mi, sec;
  if (!number(4, y) || !expect(s, i, '-') || !number(2, mo) || !expect(s, i, '-') ||
      !number(2, d)) {
    return std::nullopt;
  }
  skip();
  if (!number(2, h) || !expect(s, i, ':') || !number(2, mi) || !expect(s, i, ':') ||
      !number(2, sec) || i != s.size()) {
    return std::nullopt;
  }
  Fields f{y, int(mo), int(d), int(h), int(mi), int(sec)};
  return to_ms(f, 0, 0);
}

}  // namespace

// Answers the first point of the grid anchor + k·every that is strictly after `now`, or the anchor
// itself while `now` is still before it. A zero interval counts as 1 ms. Example: every 60000,
// anchor 1000, now 125000 gives k = 124000/60000 + 1 = 3, so the answer is 181000. With no anchor
// the answer is now + every.
std::optional<uint64_t> next_every_ms(uint64_t every_ms, std::optional<uint64_t> anchor_ms,
                                      uint64_t now) {
  const uint64_t a = anchor_ms.value_or(now);
  const uint64_t s = every_ms == 0 ? 1 : every_ms;
  if (now < a) return a;
  const uint64_t k = (now - a) / s + 1;
  if (k > std::numeric_limits<uint64_t>::max() / s) return std::nullopt;
  const uint64_t step = s * k;
  if (a > std::numeric_limits<uint64_t>::max() - step) return std::nullopt;
  return a + step;
}

std::optional<uint64_t> next_at_ms(std::string_view at, uint64_t now) {
  if (auto t = read_rfc3339(at); t && *t > now) return t;
  // A text that is not RFC 3339, or is not later than `now` in that reading, falls through to the
  // plain UTC reading.
  if (auto t = read_plain_utc(at); t && *t > now) return t;
  return std::nullopt;
}

std::optional<uint64_t> next_cron_ms(const CronExpr& expr, const cctz::time_zone& zone,
                                     uint64_t now) {
  using seconds_tp = cctz::time_point<cctz::seconds>;
  // Cron fields have whole-second resolution. For now = 5000 ms, `after` is 6 s, so a run due
  // exactly at `now` is not given again.
  const auto after = static_cast<int64_t>(now / 1000) + 1;  // whole seconds, strictly later
  cctz::civil_second from = zone.lookup(seconds_tp(cctz::seconds(after))).cs;
  while (true) {
    auto c = next_matching_civil(expr, from);
    if (!c) return std::nullopt;
    const auto found = zone.lookup(*c);
    // A wall-clock time the zone skips or repeats that day is no candidate.
    if (found.kind == cctz::time_zone::civil_lookup::UNIQUE) {
      const int64_t secs = found.pre.time_since_epoch().count();
      if (secs >= after) return static_cast<uint64_t>(secs) * 1000;
    }
    // Moves one civil second past a rejected candidate. A 02:30 that a spring-forward day skips is
    // passed over, and the search goes on to the next match.
    from = *c + 1;
  }
}

std::vector<uint64_t> next_cron_runs(const CronExpr& expr, const cctz::time_zone& zone, uint64_t now,
                                     std::size_t count) {
  std::vector<uint64_t> runs;
  // Each found run becomes the next `now`, so the instants strictly increase. The list is shorter
  // than `count` when the expression runs out before the last year.
  while (runs.size() < count) {
    auto next = next_cron_ms(expr, zone, now);
    if (!next) break;
    runs.push_back(*next);
    now = *next;
  }
  return runs;
}

std::vector<uint64_t> next_cron_runs_utc(const CronExpr& expr, uint64_t now, std::size_t count) {
  return next_cron_runs(expr, cctz::utc_time_zone(), now, count);
}

std::optional<uint64_t> compute_next_run_ms(const CronSchedule& schedule, uint64_t now) {
  switch (schedule.kind) {
    case CronSchedule::Kind::Every: return next_every_ms(schedule.every_ms, schedule.anchor_ms, now);
    case CronSchedule::Kind::At: return next_at_ms(schedule.at, now);
    case CronSchedule::Kind::Cron: {
      // An empty or unparsable expression gives nullopt rather than an error. A missing tz reaches
      // zone_or_utc as "".
      const std::string expr = text::trim(schedule.expr);
      if (expr.empty()) return std::nullopt;
      auto parsed = parse_cron_expr(expr);
      if (!parsed) return std::nullopt;
      return next_cron_ms(*parsed, zone_or_utc(schedule.tz.value_or("")), now);
    }
  }
  // Reached only for a kind value outside the three cases.
  return std::nullopt;
}

}  // namespace marlune::cron
