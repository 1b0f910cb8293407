/*
 * Parses a cron expression with six or seven fields (seconds, minutes, hours, day of month, month,
 * day of week with 1 as Sunday, and an optional year) into one bitset per field. parse_cron_expr
 * expands a shortcut, splits the text with split_fields, and fills each bitset through
 * parse_field, which uses value_of and parse_step. Every field's bits are indexed by value, except
 * years, which are shifted by kFirstYear. next_matching_civil walks a civil time forward from the
 * year down to the second until every bitset accepts it. describe_cron_expression builds a short
 * Chinese phrase from the raw fields and does not use the parse.
 */
#include "commands/cron/cron_expr.hpp"

#include "core/text.hpp"

#include <array>
#include <cctype>
#include <vector>

namespace marlune::cron {

namespace {

// min and max bound the field inclusively. names is nullptr for fields that accept digits only.
struct FieldSpec {
  int min;
  int max;
  bool question;  // "?" allowed
  const std::array<std::pair<std::string_view, int>, 19>* names;
};

// Each table holds 19 entries so they share one pointer type. Names that do not fit go into
// kMoreMonthNames, whose unused entries stay empty and are skipped by value_of. "may" is listed
// once because its full name is the short one.
const std::array<std::pair<std::string_view, int>, 19> kMonthNames = {{
    {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4}, {"may", 5}, {"jun", 6}, {"jul", 7},
    {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}, {"january", 1},
    {"february", 2}, {"march", 3}, {"april", 4}, {"june", 6}, {"july", 7}, {"august", 8},
}};
const std::array<std::pair<std::string_view, int>, 19> kMoreMonthNames = {{
    {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12},
}};
// Days are numbered as the scheduler counts them, from 1 for Sunday to 7 for Saturday. The entries
// after the sixteenth are empty.
const std::array<std::pair<std::string_view, int>, 19> kDayNames = {{
    {"sun", 1}, {"sunday", 1}, {"mon", 2}, {"monday", 2}, {"tue", 3}, {"tues", 3},
    {"tuesday", 3}, {"wed", 4}, {"wednesday", 4}, {"thu", 5}, {"thurs", 5}, {"thursday", 5},
    {"fri", 6}, {"friday", 6}, {"sat", 7}, {"saturday", 7},
}};

// A number or (where the field has names) a name; -1 when it is neither.
int value_of(std::string_view token, const FieldSpec& spec, bool& is_name) {
  // A token that starts with a digit must be all digits and within the field's range, so "60"
  // fails as a second. The running value stops above 100000 so it cannot overflow. Anything else
  // is looked up as a lower-cased name, so "MON" gives 2.
  is_name = false;
  if (token.empty()) return -1;
  if (std::isdigit(static_cast<unsigned char>(token[0]))) {
    int v = 0;
    for (char c : token) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
      v = v * 10 + (c - '0');
      if (v > 100000) return -1;
    }
    return (v >= spec.min && v <= spec.max) ? v : -1;
  }
  if (!spec.names) return -1;
  const std::string l = text::lower_ascii(token);
  is_name = true;
  for (const auto* table : {spec.names, spec.names == &kMonthNames ? &kMoreMonthNames : nullptr}) {
    if (!table) continue;
    for (const auto& [name, v] : *table) {
      if (!name.empty() && name == l) return v;
    }
  }
  return -1;
}

bool parse_step(std::string_view s, int& step) {
  if (s.empty() || s.size() > 6) return false;
  step = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    step = step * 10 + (c - '0');
  }
  return step > 0;
}

template <std::size_t N>
bool parse_field(std::string_view field, const FieldSpec& spec, std::bitset<N>& out,
                 int offset = 0) {
  // A field is a list of items separated by commas. Each item has an optional "/step" and is "*"
  // (or "?" where allowed), a range a-b, or a single value. A single value with a step runs to the
  // field's maximum: "5/15" in minutes sets 5, 20, 35 and 50. A name with a step is refused.
  if (field.empty()) return false;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = field.find(',', pos);
    std::string_view item = field.substr(pos, comma == std::string_view::npos ? field.npos : comma - pos);
    // An empty item, as in "1,,2" or a trailing comma, fails the whole field.
    if (item.empty()) return false;
    int step = 1;
    bool has_step = false;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      if (!parse_step(item.substr(slash + 1), step)) return false;
      has_step = true;
      item = item.substr(0, slash);
    }
    int lo = 0, hi = 0;
    if (item == "*" || (item == "?" && spec.question)) {
      lo = spec.min;
      hi = spec.max;
    } else if (const std::size_t dash = item.find('-'); dash != std::string_view::npos) {
      bool n1 = false, n2 = false;
      lo = value_of(item.substr(0, dash), spec, n1);
      hi = value_of(item.substr(dash + 1), spec, n2);
      if (lo < 0 || hi < 0 || lo > hi) return false;
    } else {
      bool is_name = false;
      lo = value_of(item, spec, is_name);
      if (lo < 0) return false;
      if (is_name && has_step) return false;
      hi = has_step ? spec.max : lo;
    }
    // Bit v - offset is set for each value; only the year field passes an offset. For example,
    // "10-30/10" sets 10, 20 and 30.
    for (int v = lo; v <= hi; v += step) out.set(static_cast<std::size_t>(v - offset));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return true;
}

// These are the six blank characters of the C locale, checked without depending on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits into fields; blanks next to ",", "-" and "/" stay inside a field.
std::vector<std::string> split_fields(std::string_view text) {
  // Runs of blanks shrink to one space, or to nothing when a ',', '-' or '/' is on either side. So
  // "1, 2  3" becomes "1,2 3".
  std::string joined;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_space(text[i])) {
      joined += text[i];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_space(text[j])) ++j;
    const char before = joined.empty() ? ' ' : joined.back();
    const char after = j < text.size() ? text[j] : ' ';
    auto glue = [](char c) { return c == ',' || c == '-' || c == '/'; };
    if (!glue(before) && !glue(after)) joined += ' ';
    // Set to j - 1 so that the loop's ++i lands on the first non-blank character.
    i = j - 1;
  }
  std::vector<std::string> fields;
  std::size_t pos = 0;
  // Empty pieces, which come from a leading space, are skipped.
  while (pos < joined.size()) {
    std::size_t sp = joined.find(' ', pos);
    if (sp == std::string::npos) sp = joined.size();
    if (sp > pos) fields.emplace_back(joined.substr(pos, sp - pos));
    pos = sp + 1;
  }
  return fields;
}

std::optional<std::string_view> shortcut(std::string_view text) {
  // Each shortcut becomes a six-field form. @weekly's 1 is Sunday. Only these exact lower-case
  // words are expanded, and any other '@' text is refused below.
  if (text == "@yearly") return "0 0 0 1 1 *";
  if (text == "@monthly") return "0 0 0 1 * *";
  if (text == "@weekly") return "0 0 0 * * 1";
  if (text == "@daily") return "0 0 0 * * *";
  if (text == "@hourly") return "0 0 * * * *";
  return std::nullopt;
}

template <std::size_t N>
int next_set(const std::bitset<N>& bits, int from, int offset = 0) {
  for (int v = from; v - offset < static_cast<int>(N); ++v) {
    if (v - offset >= 0 && bits.test(static_cast<std::size_t>(v - offset))) return v;
  }
  return -1;
}

}  // namespace

std::optional<CronExpr> parse_cron_expr(std::string_view text) {
  if (auto s = shortcut(text)) text = *s;
  if (text.starts_with('@')) return std::nullopt;
  const auto fields = split_fields(text);
  if (fields.size() != 6 && fields.size() != 7) return std::nullopt;
  CronExpr e;
  // Each field gets its own range. The year field also passes kFirstYear as its bit offset.
  const FieldSpec sec{0, 59, false, nullptr}, hour{0, 23, false, nullptr};
  const FieldSpec dom{1, 31, true, nullptr}, mon{1, 12, false, &kMonthNames};
  const FieldSpec dow{1, 7, true, &kDayNames}, year{kFirstYear, kLastYear, false, nullptr};
  if (!parse_field(fields[0], sec, e.seconds) || !parse_field(fields[1], sec, e.minutes) ||
      !parse_field(fields[2], hour, e.hours) || !parse_field(fields[3], dom, e.days_of_month) ||
      !parse_field(fields[4], mon, e.months) || !parse_field(fields[5], dow, e.days_of_week)) {
    return std::nullopt;
  }
  if (fields.size() == 7) {
    if (!parse_field(fields[6], year, e.years, kFirstYear)) return std::nullopt;
  } else {
    // With six fields, every year is allowed.
    e.years.set();
  }
  return e;
}

int cron_weekday(const cctz::civil_day& day) {
  // Converts the weekday to the scheduler's numbering, from 1 for Sunday to 7 for Saturday.
  switch (cctz::get_weekday(day)) {
    case cctz::weekday::sunday: return 1;
    case cctz::weekday::monday: return 2;
    case cctz::weekday::tuesday: return 3;
    case cctz::weekday::wednesday: return 4;
    case cctz::weekday::thursday: return 5;
    case cctz::weekday::friday: return 6;
    case cctz::weekday::saturday: return 7;
  }
  return 1;
}

std::optional<cctz::civil_second> next_matching_civil(const CronExpr& e, cctz::civil_second c) {
  using cctz::civil_second;
  // A start before the first supported year is moved to that year's 1 January at midnight.
  if (c.year() < kFirstYear) c = civil_second(kFirstYear, 1, 1, 0, 0, 0);
  // Each step either accepts the current field or moves to the start of the
  // next possible value of it; the loop ends within a bounded number of
  // steps per year, and there are at most 131 years.
  while (c.year() <= kLastYear) {
    const int y = static_cast<int>(c.year());
    if (!e.years.test(static_cast<std::size_t>(y - kFirstYear))) {
      const int ny = next_set(e.years, y + 1, kFirstYear);
      if (ny < 0) return std::nullopt;
      c = civil_second(ny, 1, 1, 0, 0, 0);
      continue;
    }
    // When no later month is allowed this year, the walk moves to 1 January of the next year and
    // checks again. With months {3}, a start in May goes to the next January and then to March.
    if (!e.months.test(static_cast<std::size_t>(c.month()))) {
      const int nm = next_set(e.months, c.month() + 1);
      c = nm < 0 ? civil_second(y + 1, 1, 1, 0, 0, 0) : civil_second(y, nm, 1, 0, 0, 0);
      continue;
    }
    const cctz::civil_day day(c);
    // The day of month and the weekday must both match, so one of them is usually left as "*" or
    // "?". On a mismatch the walk moves to midnight of the next day, and the month is checked
    // again at the top of the loop.
    if (!e.days_of_month.test(static_cast<std::size_t>(c.day())) ||
        !e.days_of_week.test(static_cast<std::size_t>(cron_weekday(day)))) {
      const cctz::civil_day next = day + 1;
      c = civil_second(next.year(), next.month(), next.day(), 0, 0, 0);
      continue;
    }
    if (!e.hours.test(static_cast<std::size_t>(c.hour()))) {
      const int nh = next_set(e.hours, c.hour() + 1);
      // When no later hour is allowed, the walk moves to midnight of the next day; cctz handles
      // month and year rollover.
      c = nh < 0 ? civil_second(cctz::civil_day(c) + 1)
                 : civil_second(c.year(), c.month(), c.day(), nh, 0, 0);
      continue;
    }
    if (!e.minutes.test(static_cast<std::size_t>(c.minute()))) {
      const int nm = next_set(e.minutes, c.minute() + 1);
      c = nm < 0 ? civil_second(cctz::civil_hour(c) + 1)
                 : civil_second(c.year(), c.month(), c.day(), c.hour(), nm, 0);
      continue;
    }
    if (!e.seconds.test(static_cast<std::size_t>(c.second()))) {
      const int ns = next_set(e.seconds, c.second() + 1);
      c = ns < 0 ? civil_second(cctz::civil_minute(c) + 1)
                 : civil_second(c.year(), c.month(), c.day(), c.hour(), c.minute(), ns);
      continue;
    }
    // Every field matches, so the time passed in can be returned as it is.
    return c;
  }
  return std::nullopt;
}

std::string describe_cron_expression(std::string_view trimmed) {
  // Splits on blanks only, without the gluing of split_fields, so "1, 2" counts as two fields
  // here.
  std::vector<std::string> f;
  {
    std::size_t pos = 0;
    while (pos < trimmed.size()) {
      while (pos < trimmed.size() && is_space(trimmed[pos])) ++pos;
      std::size_t end = pos;
      while (end < trimmed.size() && !is_space(trimmed[end])) ++end;
      if (end > pos) f.emplace_back(trimmed.substr(pos, end - pos));
      pos = end;
    }
  }
  // Text with fewer than five fields comes back unchanged.
  if (f.size() < 5) return std::string(trimmed);
  // Six or seven fields both start with seconds; a five-field form never
  // parses, so it is read the same way.
  const std::string& minute = f[1];
  const std::string& hour = f[2];
  const std::string& dom = f[3];
  const std::string dow = f.size() > 5 ? f[5] : "*";
  auto step_of = [](const std::string& s) {
    const std::size_t a = s.find('/') + 1;
    const std::size_t b = s.find('/', a);
    return s.substr(a, b == std::string::npos ? std::string::npos : b - a);
  };
  std::vector<std::string> pieces;
  // A minute of "0" adds nothing to the phrase.
  if (minute == "*") pieces.push_back("每分钟");
  else if (minute.find('/') != std::string::npos) pieces.push_back("每 " + step_of(minute) + " 分钟");
  else if (minute != "0") pieces.push_back("第 " + minute + " 分钟");

  if (hour == "*") {
    // The every-hour phrase is added only when the minute piece is not already every minute.
    if (minute != "*") pieces.push_back("每小时");
  } else if (hour.find('/') != std::string::npos) {
    pieces.push_back("每 " + step_of(hour) + " 小时");
  } else if (hour != "0") {
    pieces.push_back(hour + " 点");
  }
  if (dom != "*" && dom != "?") pieces.push_back("每月 " + dom + " 号");
  if (dow != "*" && dow != "?") {
    // Named as the scheduler counts them: 1 is Sunday.
    static const std::array<std::string_view, 8> kNames = {"", "周日", "周一", "周二",
                                                           "周三", "周四", "周五", "周六"};
    std::string day = dow;
    // Only a single digit from 1 to 7 is named; forms like "MON" or "2-6" are shown as written.
    if (dow.size() == 1 && dow[0] >= '1' && dow[0] <= '7') day = kNames[dow[0] - '0'];
    pieces.push_back("每" + day);
  }
  // When nothing was said, the raw text is returned with a prefix: "0 0 0 * * *" gives "Cron: 0 0
  // 0 * * *".
  if (pieces.empty()) return "Cron: " + std::string(trimmed);
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ", ";
    out += pieces[i];
  }
  return out;
}

}  // namespace marlune::cron
