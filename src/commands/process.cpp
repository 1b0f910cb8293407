/*
 * Runs child programs with their output captured, resolves program names against a search path,
 * copies the environment into a map, and answers the pages' questions about the gateway tool and
 * ports. run_captured spawns the child with posix_spawnp, reads its stdout and stderr together
 * through poll, then reaps it; the Fd guard closes every descriptor on each return path. pause
 * sleeps unless a hook installed through set_pause_for_tests takes over, and that hook is shared
 * under a mutex. For ports, the gateway's own port is checked with the CLI's health command and
 * any other port with a time-limited loopback connect.
 */
#include "commands/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "commands/service.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "utils/shell.hpp"
#include "utils/text.hpp"

extern char** environ;

namespace marlune::process {

namespace {

constexpr std::string_view kLog = "marlune::commands::process";

// Guards g_pause only. pause copies the hook under this lock and calls the copy unlocked, so a
// hook that blocks or replaces itself never holds the lock.
std::mutex g_pause_mu;
std::function<void(std::chrono::milliseconds)> g_pause;

// Owns one descriptor, with -1 meaning none, and closes it on reset or destruction; copying is
// deleted so one descriptor is never closed twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The pointers borrow each string's buffer, so v must outlive the result and stay unchanged; the
// trailing nullptr ends the list as spawn calls require.
std::vector<char*> c_argv(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    // Entries without '=' or with an empty name are skipped; when a name repeats, the later entry
    // wins.
    if (eq == std::string_view::npos || eq == 0) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  return env;
}

std::optional<std::string> resolve_program(const std::string& name, const std::string& search_path) {
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    // An empty element means the current directory. For "a:" the loop tries "a/name", then
    // "./name" (start reaches 2, the size, and the range is empty). An empty search_path tries
    // only "./name".
    std::string dir = end > start ? search_path.substr(start, end - start) : std::string(".");
    std::string cand = dir + "/" + name;
    struct stat st {};
    // Only a regular file this process may execute matches; a directory or a non-executable file
    // of that name lets the search go on.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
      return cand;
    start = end + 1;
  }
  return std::nullopt;
}

RunOutput run_captured(const std::vector<std::string>& argv, const std::map<std::string, std::string>* env) {
  RunOutput r;
  if (argv.empty()) {
    r.start_error = fs::os_error_text(EINVAL);
    return r;
  }
  int out_p[2], err_p[2];
  if (::pipe2(out_p, O_CLOEXEC) != 0) {
    r.start_error = fs::os_error_text(errno);
    return r;
  }
  Fd out_r(out_p[0]), out_w(out_p[1]);
  if (::pipe2(err_p, O_CLOEXEC) != 0) {
    r.start_error = fs::os_error_text(errno);
    return r;
  }
  Fd err_r(err_p[0]), err_w(err_p[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin is /dev/null, so a child that reads input gets end of file instead of waiting.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child should not inherit signals this program chose to ignore.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** child_env = environ;
  if (env) {
    env_store.reserve(env->size());
    for (const auto& [k, v] : *env) env_store.push_back(k + "=" + v);
    envp = c_argv(env_store);
    child_env = envp.data();
  }
  auto args = c_argv(argv);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), child_env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends must close here. While they stay open, the read ends never reach end
  // of file and the loop below never ends.
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    r.start_error = fs::os_error_text(rc);
    return r;
  }
  r.started = true;

  // Both pipes are drained in one loop, so a child that fills one pipe cannot stall while the
  // parent waits on the other.
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  int open_streams = 2;
  char buf[16384];
  while (open_streams > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // A stream is dropped at end of file or on a read error other than EINTR or EAGAIN. poll
        // ignores a negative fd, and the Fd guards still close the real descriptors.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal leaves exit_code as it was.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

void pause(std::chrono::milliseconds d) {
  std::function<void(std::chrono::milliseconds)> fn;
  {
    std::lock_guard lk(g_pause_mu);
    fn = g_pause;
  }
  if (fn) {
    fn(d);
    return;
  }
  std::this_thread::sleep_for(d);
}

// An empty function restores the real sleep.
void set_pause_for_tests(std::function<void(std::chrono::milliseconds)> fn) {
  std::lock_guard lk(g_pause_mu);
  g_pause = std::move(fn);
}

// ---------------------------------------------------------------------------
// Commands

app::Reply get_brimhold_version(const app::Args&) {
  log::info(kLog, "[进程检查] 获取 Brimhold 版本...");
  // The version is whatever the CLI prints for --version, trimmed; any failure answers null, not
  // an error.
  auto r = shell::run_gateway_cli({"--version"});
  if (!r) {
    log::debug(kLog, "[进程检查] 获取版本失败: {}", r.error());
    return app::answer_null();
  }
  std::string v = text::trim(*r);
  log::info(kLog, "[进程检查] Brimhold 版本: {}", v);
  return app::answer_text(v);
}

app::Reply check_brimhold_installed(const app::Args&) {
  log::info(kLog, "[进程检查] 检查 Brimhold 是否已安装...");
  // Answers only whether the CLI can be found; the CLI is not run.
  bool found = shell::find_gateway_cli().has_value();
  log::info(kLog, "[进程检查] Brimhold 安装状态: {}", found ? "已安装" : "未安装");
  return app::answer_json(json::Value(found));
}

namespace {

// A plain TCP connect to loopback, bounded so a silent firewall cannot hold
// the page's call.
bool loopback_port_accepts(uint16_t port, std::chrono::milliseconds limit) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  Fd sock(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An immediate connect means something is listening. Any other error except EINPROGRESS, such as
  // a refusal, counts as not accepting.
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{s, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  // A timeout (n == 0) or a poll failure counts as not accepting.
  if (n <= 0) return false;
  int so_err = 0;
  socklen_t len = sizeof so_err;
  // SO_ERROR holds the result of the pending connect: 0 on success, otherwise an error such as a
  // refusal.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &so_err, &len) != 0) return false;
  return so_err == 0;
}

}  // namespace

app::Reply check_port_in_use(const app::Args& args) {
  auto port = args.get<uint16_t>("port");
  if (!port) return std::move(port).take_err();
  log::info(kLog, "[进程检查] 检查端口 {} 是否被占用...", *port);
  const uint16_t gw = service::gateway_port();
  if (*port == gw) {
    // For the gateway's own port the question is whether the gateway answers,
    // not whether something happens to listen there.
    log::debug(kLog, "[进程检查] 使用 brimhold health 检查端口 {}...", gw);
    bool up = shell::run_gateway_cli({"health", "--timeout", "2000"}).ok();
    log::info(kLog, "[进程检查] 端口 {} 状态: {}", gw, up ? "被占用" : "空闲");
    return app::answer_json(json::Value(up));
  }
  log::debug(kLog, "[进程检查] 使用 TCP 连接检查端口 {}...", *port);
  // Only IPv4 loopback is tried, with a 500 ms limit, so a listener bound only to another address
  // reports the port as free.
  bool used = loopback_port_accepts(*port, std::chrono::milliseconds(500));
  if (used)
    log::info(kLog, "[进程检查] 端口 {} 被占用", *port);
  else
    log::info(kLog, "[进程检查] 端口 {} 空闲", *port);
  return app::answer_json(json::Value(used));
}

}  // namespace marlune::process
