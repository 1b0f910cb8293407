#pragma once
// The cron dialect the gateway schedules with: six or seven fields, seconds
// first, days of week 1 = Sunday ... 7 = Saturday, years 1970-2100, "?" in
// the day fields, and five "@" shortcuts. A day falls due only when it
// matches both the day of month AND the day of week.
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <cctz/civil_time.h>

namespace marlune::cron {

inline constexpr int kFirstYear = 1970;
inline constexpr int kLastYear = 2100;

struct CronExpr {
  std::bitset<60> seconds, minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // 1..31
  std::bitset<13> months;         // 1..12
  std::bitset<8> days_of_week;    // 1..7, 1 = Sunday
  std::bitset<kLastYear - kFirstYear + 1> years;
};

// The one message every parse failure gives.
inline constexpr std::string_view kInvalidCronMessage = "Invalid cron expression.";

// Parses an expression already trimmed; nullopt when it is not valid.
std::optional<CronExpr> parse_cron_expr(std::string_view text);

// The first civil second at or after `from` that matches every field, or
// nullopt when none does up to the end of the last year. Skips a whole
// year, month, day, hour or minute at a time, so an expression that never
// falls due answers at once.
std::optional<cctz::civil_second> next_matching_civil(const CronExpr& expr,
                                                      cctz::civil_second from);

// 1 = Sunday ... 7 = Saturday, as the dialect counts.
int cron_weekday(const cctz::civil_day& day);

// A short Chinese text for a valid expression; day names as the parser
// counts them (1 = 周日).
std::string describe_cron_expression(std::string_view trimmed);

}  // namespace marlune::cron
