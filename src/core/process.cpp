/*
 * Finds and runs outside programs and collects their output. run_captured resolves the program on
 * a search path and builds the child's environment from this process's environment plus overrides.
 * It spawns the child with input from /dev/null and both outputs on pipes, drains the pipes
 * together, then waits and records the exit code. The shell helpers build on it and turn the
 * output into trimmed text or an error message. Standard folder lookups are prefixed by a root
 * kept in the shared Locations; tests can redirect it and replace the pause hook, and both are
 * guarded by g_hooks_mu.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "core/fs.hpp"
#include "core/text.hpp"

// Read by child_environment, which copies the inherited environment from it.
extern char** environ;

namespace marlune::process {
namespace {

std::mutex g_hooks_mu;
// Stays default-constructed until a test sets it. locations() returns a copy, so callers never
// keep the lock.
Locations g_locations;
std::function<void(std::chrono::milliseconds)> g_pause_hook;

}  // namespace

Locations locations() {
  std::lock_guard lk(g_hooks_mu);
  return g_locations;
}

// Returns nothing when the file is absent, unreadable, not valid UTF-8 or blank; otherwise it
// returns the trimmed alias text.
std::optional<std::string> nvm_default_alias(const std::string& home) {
  // Opened as every file is read, so a FIFO there never holds the search.
  auto read = fs::read_file_if_exists(home + "/.nvm/alias/default");
  if (!read || !*read) return std::nullopt;
  const std::string& raw = **read;
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  std::string alias = text::trim(raw);
  if (alias.empty()) return std::nullopt;
  return alias;
}

namespace {

// Searches the overrides from the back, so a name given twice yields its last value, as in
// child_environment. Otherwise it falls back to this process's environment, and an unset variable
// reads as empty. With no PATH anywhere, only names containing a slash can be resolved.
std::string env_lookup(const EnvOverrides& overrides, const std::string& name) {
  for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

using Fd = fs::UniqueFd;

// Reads both pipes until both reach end of input. Reading them together is
// what keeps a child that fills one pipe while we wait on the other from
// blocking forever.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    // Waits with no timeout, so this returns only once both pipes are done or poll fails with an
    // error other than EINTR.
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // An fd of -1 marks a finished pipe, and poll skips negative descriptors.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // ignored by poll from now on
        --open_count;
      }
    }
  }
}

// On failure it prefers the stderr text, then the stdout text, then a message with the exit code.
// Unlike run_bash_command, it also falls back to stdout.
Result<std::string> cmd_like_result(Result<ChildOutput> run) {
  if (!run) return std::move(run).take_err();
  const std::string out = text::trim(text::lossy_utf8(run->out));
  if (run->success()) return out;
  const std::string err_text = text::trim(text::lossy_utf8(run->err));
  if (!err_text.empty()) return err(err_text);
  if (!out.empty()) return err(out);
  return err("Command failed with exit code: " + text::some_none(run->code));
}

}  // namespace

void set_locations_for_tests(std::optional<Locations> loc) {
  std::lock_guard lk(g_hooks_mu);
  g_locations = loc.value_or(Locations{});
}

// For example, MARLUNE_TEST_TOOL_ROOT=/tmp/t makes find_system_program search /tmp/t/usr/local/bin
// and the other system folders. Every other Locations field keeps its default.
std::optional<std::string> apply_test_locations_from_env() {
  const char* root = std::getenv("MARLUNE_TEST_TOOL_ROOT");
  // A relative root would move with the working folder; only a fixed place counts.
  if (!root || root[0] != '/') return std::nullopt;
  Locations loc;
  loc.root = root;
  set_locations_for_tests(loc);
  return loc.root;
}

// Copies the hook under the lock and calls it outside, so a hook may itself call
// set_pause_hook_for_tests without deadlock.
void pause(std::chrono::milliseconds d) {
  std::function<void(std::chrono::milliseconds)> hook;
  {
    std::lock_guard lk(g_hooks_mu);
    hook = g_pause_hook;
  }
  if (hook) {
    hook(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

void set_pause_hook_for_tests(std::function<void(std::chrono::milliseconds)> hook) {
  std::lock_guard lk(g_hooks_mu);
  g_pause_hook = std::move(hook);
}

// HOME wins when it is set and non-empty. The account database is consulted only when
// locations().account_database is set.
std::optional<std::string> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return text::lossy_utf8(h);
  if (!locations().account_database) return std::nullopt;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, and 16384 bytes is then the starting size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return text::lossy_utf8(found->pw_dir);
}

std::optional<std::string> find_system_program(const std::string& name) {
  // Names with a slash are refused, so only the fixed system folders under the root are ever
  // searched.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const Locations loc = locations();
  return resolve_program(name, loc.root + "/usr/local/bin:" + loc.root + "/usr/bin:" + loc.root + "/bin:" + loc.root +
                                   "/usr/sbin:" + loc.root + "/sbin");
}

// The order of entries sets priority: the standard folders come first, then folders under home,
// and the inherited PATH last.
std::string build_extended_path() {
  const Locations loc = locations();
  std::vector<std::string> entries = {loc.root + "/opt/homebrew/bin", loc.root + "/usr/local/bin", loc.root + "/usr/bin",
                                      loc.root + "/bin"};
  if (const auto home = home_dir()) {
    const std::string& h = *home;
    // The alias is used as written after a "v", so "22.1.0" gives .../node/v22.1.0/bin whether or
    // not that folder exists.
    if (auto alias = nvm_default_alias(h)) entries.push_back(h + "/.nvm/versions/node/v" + *alias + "/bin");
    // Only the first of these folders that exists is added.
    for (const char* v : {"v22.22.0", "v22.12.0", "v22.11.0", "v22.0.0", "v23.0.0"}) {
      std::string dir = h + "/.nvm/versions/node/" + v + "/bin";
      if (fs::is_dir_stat(dir)) {
        entries.push_back(std::move(dir));
        break;
      }
    }
    // These entries are added without checking that they exist; a missing folder simply matches
    // nothing during lookup.
    for (const char* rel : {"/.fnm/aliases/default/bin", "/.volta/bin", "/.asdf/shims", "/.local/share/mise/shims"}) {
      entries.push_back(h + rel);
    }
  }
  // A PATH that is not valid UTF-8 is left out entirely.
  if (const char* p = std::getenv("PATH"); p && *p && text::is_valid_utf8(p)) entries.emplace_back(p);

  std::string joined;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) joined += ':';
    joined += entries[i];
  }
  return joined;
}

// stat follows symbolic links, so a link to a runnable regular file counts. Folders that carry
// execute permission do not count.
bool is_runnable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> first_runnable(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates)
    if (is_runnable(c)) return c;
  return std::nullopt;
}

// A name containing a slash is returned unchecked, and spawning then decides whether it runs.
// Otherwise "node" with "/x::/y" tries /x/node and then /y/node, skipping the empty middle entry.
std::optional<std::string> resolve_program(const std::string& program, const std::string& search_path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    // An empty entry would mean the working folder; a program is never taken
    // from there by accident.
    if (end > start) {
      std::string candidate = search_path.substr(start, end - start) + "/" + program;
      if (is_runnable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Drops every inherited entry whose name an override gives, then applies the overrides in order.
// Overrides {PATH=a} and {PATH=b} first append PATH=a and then replace it, leaving one PATH=b.
std::vector<std::string> child_environment(const EnvOverrides& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : overrides) {
      if (k == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : overrides) {
    bool seen = false;  // a name given twice: the last one wins
    for (auto it = env.begin(); it != env.end(); ++it) {
      if (it->compare(0, k.size() + 1, k + "=") == 0) {
        *it = k + "=" + v;
        seen = true;
        break;
      }
    }
    if (!seen) env.push_back(k + "=" + v);
  }
  return env;
}

Result<ChildOutput> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 const EnvOverrides& overrides) {
  // Resolved against the PATH the child will receive, which can differ from this process's own.
  const auto resolved = resolve_program(program, env_lookup(overrides, "PATH"));
  // A program that is not found is reported with the same text a failed exec with ENOENT would
  // give.
  if (!resolved) return err(fs::os_error_text(ENOENT));

  std::vector<std::string> env = child_environment(overrides);
  std::vector<char*> envp;
  // These pointers point into env's strings, so env must outlive the spawn call.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  // argv[0] is the name as given, not the resolved path.
  argv_store.push_back(program);
  for (const auto& a : args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of any other child spawned at the same time. dup2 in the
  // child clears the flag on fds 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return err(fs::os_error_text(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  // On this early return, Fd closes out_r and out_w.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return err(fs::os_error_text(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads from /dev/null, so it cannot wait on this process's input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);

  // The child starts with default signal handling and nothing blocked, even
  // when this process ignores SIGPIPE or blocks signals on its threads.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, resolved->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return err(fs::os_error_text(rc));

  // The parent's write ends must close before draining; otherwise the pipes never reach end of
  // input and drain never returns.
  out_w.reset();
  err_w.reset();
  ChildOutput result;
  drain(out_r.fd, err_r.fd, result.out, result.err);

  int status = 0;
  // Reaps the child only after both pipes are done, and retries on EINTR.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return err(fs::os_error_text(errno));
  }
  // A child ended by a signal leaves result.code unset here, so the later messages report no exit
  // code.
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  return result;
}

Result<std::string> run_bash_command(const std::string& script) {
  // bash is resolved on the extended PATH, and the child receives that same PATH.
  auto run = run_captured("bash", {"-c", script}, {{"PATH", build_extended_path()}});
  if (!run) return std::move(run).take_err();
  if (run->success()) return text::trim(text::lossy_utf8(run->out));
  std::string err_text = text::trim(text::lossy_utf8(run->err));
  if (!err_text.empty()) return err(std::move(err_text));
  return err("Command failed with exit code: " + text::some_none(run->code));
}

Result<std::string> get_program_version(const std::string& program) {
  auto run = run_captured(program, {"--version"}, {{"PATH", build_extended_path()}});
  if (!run) return std::move(run).take_err();
  if (run->success()) return text::trim(text::lossy_utf8(run->out));
  // Unlike run_bash_command, a failure with empty stderr gives an empty error message.
  return err(text::trim(text::lossy_utf8(run->err)));
}

Result<std::string> run_cmd_command(const std::string& command_line) {
  // There are no overrides, so cmd and powershell are looked up on this process's own PATH.
  return cmd_like_result(run_captured("cmd", {"/c", command_line}, {}));
}

Result<std::string> run_powershell(const std::string& script) {
  return cmd_like_result(
      run_captured("powershell", {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script}, {}));
}

}  // namespace marlune::process
