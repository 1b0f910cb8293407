/*
 * Holds one exit handler behind a mutex; request() hands the code to it, or flushes stdio and ends
 * the process at once when none is installed.
 */
#include "core/app_exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace marlune::app_exit {
namespace {
std::mutex g_mu;
Handler g_handler;
bool g_test = false;
}  // namespace

void set_handler(Handler handler) {
  std::lock_guard lk(g_mu);
  g_handler = std::move(handler);
  g_test = false;
}

void set_test_handler(Handler handler) {
  std::lock_guard lk(g_mu);
  g_handler = std::move(handler);
  g_test = static_cast<bool>(g_handler);
}

void request(int code) {
  Handler h;
  {
    std::lock_guard lk(g_mu);
    // The handler is copied so it runs without the lock held, and can itself call ending() or
    // set_handler() without deadlocking.
    h = g_handler;
  }
  if (h) {
    h(code);
    return;
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

bool ending() {
  std::lock_guard lk(g_mu);
  return !g_test;
}

}  // namespace marlune::app_exit
