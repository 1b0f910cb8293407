#pragma once
// Runs the same work in several real processes at once, for the tests that
// check what two copies of the program do to one file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace marlune::testing {

// A pid no process has: the child has been waited for.
inline pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Runs `work` in `n` child processes at once and waits for them all; each
// child exits non-zero when its work fails.
inline void in_processes(int n, const std::function<bool(int)>& work) {
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(work(i) ? 0 : 1);
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Runs `work` in a child process and answers the text it returned, or
// nullopt when the child did not finish on its own: it was killed by the
// alarm after `limit_seconds` (work that waits forever) or by another
// signal. A call that must never wait then fails its test instead of
// hanging the whole run.
inline std::optional<std::string> answer_in_child(const std::function<std::string()>& work,
                                                  unsigned limit_seconds = 20) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(limit_seconds);
    const std::string text = work();
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

// Runs `check` on a FIFO twice: with nothing at its other end, then with a
// writer that holds it open and sends nothing (a read then waits for good).
inline void with_and_without_a_silent_writer(const std::string& fifo, const std::function<void()>& check) {
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "a writer that sends nothing" : "no writer");
    const int held = writer ? ::open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (writer) ASSERT_GE(held, 0);
    check();
    if (held >= 0) ::close(held);
  }
}

// Runs `check` in a child process without the rights of root (as user and
// group 65534 when this process runs as root), which may search, read and
// write any folder; the child's exit status says whether it held. What the
// child uses must be reachable by any user: a tree under a folder only root
// may enter is not.
inline bool holds_without_privileges(const std::function<bool()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace marlune::testing
