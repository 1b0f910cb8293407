#pragma once
// Moves the clock that leftovers are aged by, so a test can make what it
// just wrote count as old without waiting or touching the files.
#include <chrono>

#include "core/fs.hpp"

namespace marlune::testing {

class StaleClockAhead {
 public:
  explicit StaleClockAhead(std::chrono::system_clock::duration ahead) {
    fs::set_stale_clock_for_tests([ahead] { return std::chrono::system_clock::now() + ahead; });
  }
  ~StaleClockAhead() { fs::set_stale_clock_for_tests(nullptr); }
  StaleClockAhead(const StaleClockAhead&) = delete;
  StaleClockAhead& operator=(const StaleClockAhead&) = delete;
};

// Far enough ahead that whatever a test just wrote is past the stale age.
inline constexpr std::chrono::minutes kPastStaleAge = fs::kStaleAge + std::chrono::minutes(1);

}  // namespace marlune::testing
