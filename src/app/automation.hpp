#pragma once
// The test hooks of an automated run, wired in one place so that the entry
// point needs to know no feature.

namespace marlune::app {

// Points the program at the stand-ins an automated run brings: a private
// gateway port, install scripts that never reach the machine's package
// manager, a root in front of the fixed tool folders, the built-in skills
// folder, and the release feed (a loopback stand-in, or no network at all).
// Each hook reads its own environment variable. Call it only when the
// program was started for automation: a normal start never looks at them.
void apply_test_hooks_from_env();

}  // namespace marlune::app
