#pragma once
// Ending the program from a command. The window shell installs the handler
// so that an exit asked for by a command (an update that started its new
// version) goes through the same path as closing the window.
#include <functional>

namespace marlune::app_exit {

// `code` is the exit status. The handler may be called from any thread.
using Handler = std::function<void(int code)>;

// Installed by the shell at start-up (nullptr removes it).
void set_handler(Handler handler);

// Asks the program to end with `code`. Without a handler the process ends
// at once.
void request(int code);

// After request(): whether the caller should give no answer and wait for the
// end. False only while a test handler is installed (see below).
bool ending();

// Tests: the handler records the request instead of ending anything, and
// ending() answers false so the caller returns normally.
void set_test_handler(Handler handler);

}  // namespace marlune::app_exit
