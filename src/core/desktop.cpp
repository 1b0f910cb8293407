/*
 * Opens a target through xdg-open, spawned with no shell, or appends it to the file
 * MARLUNE_OPEN_LOG names when that is non-empty; a detached thread reaps each child.
 */
#include "core/desktop.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/fs.hpp"

extern char** environ;

namespace marlune::desktop {

Status append_line(const std::string& file, std::string_view line) {
  fs::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.fd < 0) return err(fs::os_error_text(errno));
  std::string l(line);
  l += '\n';
  ssize_t n = ::write(fd.fd, l.data(), l.size());
  // A short write counts as a failure too, reported as EIO because write sets no errno for a short
  // count.
  if (n != static_cast<ssize_t>(l.size())) return err(fs::os_error_text(n < 0 ? errno : EIO));
  return {};
}

Status open_target(const std::string& target) {
  if (const char* log = std::getenv("MARLUNE_OPEN_LOG"); log && *log) return append_line(log, target);
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return err(fs::os_error_text(rc));
  std::thread([pid] {
    int status = 0;
    // Retries only when a signal interrupts the wait; any other failure ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace marlune::desktop
