#pragma once
// When a schedule next falls due, strictly after `now` (Unix milliseconds).
// Never fails: an unreadable schedule, or one with no later instant, gives
// nullopt. All arithmetic is overflow-checked.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <cctz/time_zone.h>

#include "commands/cron/cron_expr.hpp"
#include "commands/cron/store.hpp"

namespace marlune::cron {

std::optional<uint64_t> compute_next_run_ms(const CronSchedule& schedule, uint64_t now);

std::optional<uint64_t> next_every_ms(uint64_t every_ms, std::optional<uint64_t> anchor_ms,
                                      uint64_t now);
// An at-time: RFC 3339 with an offset, else "Y-m-d H:M:S" read as UTC; the
// first reading later than now wins. Instants before 1970 are none.
std::optional<uint64_t> next_at_ms(std::string_view at, uint64_t now);
// The first due instant of a parsed expression strictly after `now`.
std::optional<uint64_t> next_cron_ms(const CronExpr& expr, const cctz::time_zone& zone,
                                     uint64_t now);
// Up to `count` due instants after `now`, the fields read in `zone`.
std::vector<uint64_t> next_cron_runs(const CronExpr& expr, const cctz::time_zone& zone, uint64_t now,
                                     std::size_t count);
// The same in UTC.
std::vector<uint64_t> next_cron_runs_utc(const CronExpr& expr, uint64_t now, std::size_t count);

}  // namespace marlune::cron
