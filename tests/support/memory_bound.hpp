#pragma once
// Runs work in a forked child whose address space may grow by at most a
// given number of bytes, for the tests that check a command's memory is
// bounded by its answer rather than by the size of a file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <string>

namespace marlune::testing {

// The sanitizers reserve address space by the terabyte; a bound on it says
// nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAddressSpaceBoundsWork = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kAddressSpaceBoundsWork = false;
#else
inline constexpr bool kAddressSpaceBoundsWork = true;
#endif
#else
inline constexpr bool kAddressSpaceBoundsWork = true;
#endif

// The process's address space in bytes now (VmSize).
inline std::size_t address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `work` in a child that may map at most `extra` bytes beyond what it
// has when it starts; true when the work answered true. A child that runs
// out of room (an allocation throws, the process aborts) answers false.
inline bool within_address_space(std::size_t extra, const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const rlim_t limit = address_space_bytes() + extra;
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(2);
    bool ok = false;
    try {
      ok = work();
    } catch (...) {
      ok = false;
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace marlune::testing
