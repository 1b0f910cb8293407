#pragma once
// Time zones by name. A name is looked up only among the names the system's
// tzdata lists, so no other text ever reaches the file system; anything else
// is UTC.
#include <string>
#include <string_view>

#include <cctz/time_zone.h>

namespace marlune::cron {

// True when `name` is one of the system's time-zone names (exact text).
bool is_known_zone_name(std::string_view name);
// The zone of that name, or UTC for an unknown or empty name, or when the
// name is listed but its data cannot be loaded.
cctz::time_zone zone_or_utc(std::string_view name);

}  // namespace marlune::cron
