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
// Unix milliseconds now.
int64_t now_ms();

}  // namespace marlune::timefmt
