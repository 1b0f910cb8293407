#pragma once
// Handing a path or address to the desktop from command code, with the same
// test hook the window shell's opener honours: when MARLUNE_OPEN_LOG names a
// file, the target is appended to it as one line instead of being launched.
// The shell removes that variable at start-up unless it runs for automation,
// so a normal run always launches.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace marlune::desktop {

// Starts `xdg-open <target>` directly (no shell) and does not wait for it;
// the child is reaped in the background. The error is the system's text
// when the program cannot be started.
Status open_target(const std::string& target);

// Appends `line` and a line feed to `file` (created 0644 when missing).
Status append_line(const std::string& file, std::string_view line);

}  // namespace marlune::desktop
