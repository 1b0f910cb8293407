#pragma once
// Runs a piece of work in a child process whose address space may grow only
// by a given amount, for the tests that bound what an input may cost in
// memory: work that needs more fails to allocate there instead of taking the
// machine, and the test sees it as such.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>

namespace marlune::testing {

// Sanitizers reserve terabytes of address space up front, so a limit on it
// says nothing about what the work allocates.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAddressSpaceBounds = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kAddressSpaceBounds = false;
#else
inline constexpr bool kAddressSpaceBounds = true;
#endif
#else
inline constexpr bool kAddressSpaceBounds = true;
#endif

enum class Bounded { yes, no, out_of_memory };

// The address space this process has now, in bytes (0 when it cannot tell).
inline std::size_t address_space_now() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0;
  const int read = std::fscanf(f, "%lu", &pages);
  std::fclose(f);
  return read == 1 ? pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// `work`'s answer when it finished within `budget` bytes more address space
// than the process had when it started; out_of_memory when it ran out of it
// (an allocation failed and the child ended on that) or the child died.
inline Bounded within_memory(std::size_t budget, const std::function<bool()>& work) {
  const std::size_t base = address_space_now();
  const pid_t pid = ::fork();
  if (pid < 0) return Bounded::out_of_memory;
  if (pid == 0) {
    rlimit limit{base + budget, base + budget};
    if (base == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    ::alarm(120);
    try {
      ::_exit(work() ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return Bounded::out_of_memory;
  switch (WEXITSTATUS(status)) {
    case 0: return Bounded::yes;
    case 1: return Bounded::no;
    default: return Bounded::out_of_memory;
  }
}

}  // namespace marlune::testing
