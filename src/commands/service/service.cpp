#include "commands/service/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "gateway/address.hpp"
#include "gateway/env_file.hpp"
#include "gateway/cli.hpp"
#include "gateway/paths.hpp"
#include "core/fs.hpp"
#include "core/text_file.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace marlune::service {

namespace {

constexpr std::string_view kLog = "marlune::commands::service";
constexpr std::string_view kShellLog = log::kShell;

std::string bracketed(const std::vector<uint32_t>& pids) {
  std::string s = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(pids[i]);
  }
  return s + "]";
}

bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}


// ---------------------------------------------------------------------------
// Detached launch. Everything the children need is prepared before fork():
// after it only async-signal-safe calls are allowed, since other threads of
// this program may hold locks at that moment.

struct LaunchMsg {
  char kind;  // 'P' gateway pid, 'E' setup errno, 'X' exec errno, 'W' the gateway's wait status
  int32_t value;
};

// How long the launcher stays to report the gateway's end: a little longer
// than the start command waits for the port.
constexpr unsigned kWatchSeconds = 20;
std::atomic<unsigned> g_watch_seconds{kWatchSeconds};

void on_watch_alarm(int) {}

void close_fds_except(int keep) {
  for (auto [from, to] : {std::pair<unsigned, unsigned>{3U, static_cast<unsigned>(keep) - 1U},
                          std::pair<unsigned, unsigned>{static_cast<unsigned>(keep) + 1U, ~0U}}) {
    if (from > to) continue;
    if (::syscall(SYS_close_range, from, to, 0U) == 0) continue;
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (long fd = from; fd < max && static_cast<unsigned long>(fd) <= to; ++fd) ::close(static_cast<int>(fd));
  }
}

void send_msg(int fd, char kind, int32_t value) {
  LaunchMsg m{kind, value};
  ssize_t ignored = ::write(fd, &m, sizeof m);
  (void)ignored;
}

void mark_inherited_fds_cloexec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

struct Launched {
  pid_t pid = -1;
  // Read end on which the launcher reports the gateway's wait status ('W')
  // when it ends within the watch; end of file otherwise. The caller
  // closes it.
  int watch_fd = -1;
};

// Double fork: the intermediate child starts a new session and exits at once,
// so the gateway is re-parented away from us (no zombie, no controlling
// terminal), and none of our descriptors survive its exec. The second child
// starts the gateway as its own child and stays for a few seconds only, to
// tell an early end and its status (which nobody else could learn): holding
// nothing but its report pipe, it then leaves the gateway to init.
Result<Launched> launch_detached(const std::string& exe, const std::vector<std::string>& args,
                                 std::vector<std::string> env_store, int in_fd, int out_fd, int err_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const unsigned watch_seconds = g_watch_seconds.load();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return err(fs::os_error_text(errno));
  int w[2];
  if (::pipe2(w, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return err(fs::os_error_text(e));
  }

  pid_t c1 = ::fork();
  if (c1 < 0) {
    int e = errno;
    for (int fd : {p[0], p[1], w[0], w[1]}) ::close(fd);
    return err(fs::os_error_text(e));
  }
  if (c1 == 0) {
    ::close(p[0]);
    ::close(w[0]);
    if (::setsid() < 0) {
      send_msg(p[1], 'E', errno);
      ::_exit(1);
    }
    pid_t c2 = ::fork();
    if (c2 < 0) {
      send_msg(p[1], 'E', errno);
      ::_exit(1);
    }
    if (c2 == 0) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        ::sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      pid_t gw = ::fork();
      if (gw < 0) {
        send_msg(p[1], 'E', errno);
        ::_exit(1);
      }
      if (gw == 0) {
        if (in_fd >= 0) ::dup2(in_fd, 0);
        if (out_fd >= 0) ::dup2(out_fd, 1);
        if (err_fd >= 0) ::dup2(err_fd, 2);
        mark_inherited_fds_cloexec();
        ::execve(exe.c_str(), argv.data(), envp.data());
        send_msg(p[1], 'X', errno);
        ::_exit(127);
      }
      send_msg(p[1], 'P', static_cast<int32_t>(gw));
      // Only the report pipe stays open here: any other descriptor of ours
      // held on for seconds could keep someone's pipe from ending.
      ::close(p[1]);
      close_fds_except(w[1]);
      for (int fd : {0, 1, 2})
        if (fd != w[1]) ::close(fd);
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ign, nullptr);  // the reader may be gone
      struct sigaction alarm_wakes {};
      alarm_wakes.sa_handler = on_watch_alarm;  // no SA_RESTART: ends the wait
      ::sigaction(SIGALRM, &alarm_wakes, nullptr);
      ::alarm(watch_seconds);
      int status = 0;
      if (::waitpid(gw, &status, 0) == gw) send_msg(w[1], 'W', status);
      ::_exit(0);
    }
    ::_exit(0);
  }

  ::close(p[1]);
  ::close(w[1]);
  int status = 0;
  while (::waitpid(c1, &status, 0) < 0 && errno == EINTR) {
  }
  // The read end reaches end of file when the gateway's exec succeeded (the
  // write end is close-on-exec) or when it reported why it failed.
  pid_t child = -1;
  int failure = 0;
  LaunchMsg m{};
  for (;;) {
    ssize_t got = ::read(p[0], &m, sizeof m);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof m)) break;
    if (m.kind == 'P')
      child = m.value;
    else
      failure = m.value ? m.value : EIO;
  }
  ::close(p[0]);
  if (failure || child <= 0) {
    ::close(w[0]);
    return err(fs::os_error_text(failure ? failure : ECHILD));
  }
  return Launched{child, w[0]};
}

// The gateway's wait status when the launcher has reported its end; nullopt
// while it runs or once the launcher has stopped watching.
std::optional<int> ended_status(int watch_fd) {
  if (watch_fd < 0) return std::nullopt;
  pollfd pfd{watch_fd, POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0) return std::nullopt;
  LaunchMsg m{};
  ssize_t got;
  do {
    got = ::read(watch_fd, &m, sizeof m);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof m) || m.kind != 'W') return std::nullopt;
  return m.value;
}

off_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// What a log gained since `from`: its last `cap` bytes at most, whatever the
// tool printed.
std::string appended_tail(const std::string& path, off_t from, size_t cap) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.fd < 0) return {};
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || st.st_size <= from) return {};
  const off_t start = std::max(from, st.st_size - static_cast<off_t>(cap));
  std::string out(static_cast<size_t>(st.st_size - start), '\0');
  ssize_t got = ::pread(fd.fd, out.data(), out.size(), start);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text::lossy_utf8(out);
}

// The answer for a gateway that ended with an error before it listened: how
// it ended, then what it printed (its error output, else its normal output).
std::string early_exit_error(int status, const GatewayLaunch& launch) {
  constexpr size_t kShownBytes = 2000;
  std::string how = WIFSIGNALED(status) ? "brimhold gateway 被信号 " + std::to_string(WTERMSIG(status)) + " 终止"
                                        : "brimhold gateway 已退出 (退出码 " + std::to_string(WEXITSTATUS(status)) + ")";
  std::string said = text::trim(appended_tail(launch.err_path, launch.err_from, kShownBytes));
  if (said.empty()) said = text::trim(appended_tail(launch.out_path, launch.out_from, kShownBytes));
  return said.empty() ? how : how + ": " + said;
}

int open_log(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
}

}  // namespace

std::vector<uint32_t> parse_pid_list(std::string_view out) {
  std::vector<uint32_t> pids;
  for (const auto& raw : text::split_lines(out)) {
    std::string line = text::trim(raw);
    if (!line.empty() && line[0] == '+') line.erase(0, 1);
    if (line.empty() || line.size() > 10) continue;
    if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    uint64_t v = std::stoull(line);
    if (v > UINT32_MAX) continue;
    pids.push_back(static_cast<uint32_t>(v));
  }
  return pids;
}

std::vector<uint32_t> list_port_pids() {
  // Listening TCP sockets only (clients of the gateway are never listed), and
  // only processes of this user: another user's service is not ours to stop.
  std::string cmd = "lsof -t -a -iTCP:" + std::to_string(gateway::gateway_port()) + " -sTCP:LISTEN -u " +
                    std::to_string(::geteuid());
  auto r = process::run_captured("sh", {"-c", cmd}, {});
  if (!r) return {};
  return parse_pid_list(text::lossy_utf8(r->out));
}

void signal_process(uint32_t pid, bool force) {
  // PID 0 and values beyond pid_t would address process groups or wrap.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return;
  struct stat st {};
  std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
  ::kill(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM);
}

void set_launch_watch_for_tests(std::optional<std::chrono::seconds> limit) {
  // At least a second: alarm(0) would set no bound at all.
  g_watch_seconds = limit ? static_cast<unsigned>(std::max<std::chrono::seconds::rep>(limit->count(), 1)) : kWatchSeconds;
}

Result<GatewayLaunch> spawn_gateway_process() {
  log::info(kShellLog, "[Shell] 后台启动 brimhold gateway...");
  auto cli = gateway::find_gateway_cli();
  if (!cli) {
    log::warn(kShellLog, "[Shell] 找不到 brimhold 命令");
    return err("找不到 brimhold 命令，请确保已通过 npm install -g brimhold 安装");
  }
  log::info(kShellLog, "[Shell] brimhold 路径: {}", *cli);
  log::info(kShellLog, "[Shell] 加载用户环境变量...");
  auto file_env = gateway::load_gateway_env_file();
  log::info(kShellLog, "[Shell] 已加载 {} 个环境变量", file_env.size());
  for (const auto& kv : file_env) log::debug(kShellLog, "[Shell] - 环境变量: {}", kv.first);

  const std::string path = process::build_extended_path();
  log::info(kShellLog, "[Shell] 扩展 PATH: {}", path);
  if (ends_with(*cli, ".cmd"))
    log::info(kShellLog, "[Shell] Windows 模式: 直接执行 .cmd");
  else
    log::info(kShellLog, "[Shell] Unix 模式: 直接执行");
  auto env = process::child_environment(gateway::gateway_env_overrides(file_env, path, gateway::exported_gateway_token()));

  const std::string logs = gateway::get_gateway_home() + "/logs";
  auto made = fs::create_dirs(logs, 0700);
  (void)made;
  const std::string out_path = logs + "/gateway.log";
  const std::string err_path = logs + "/gateway.err.log";
  log::info(kShellLog, "[Shell] 日志输出到: {} / {}", out_path, err_path);
  int out_fd = open_log(out_path);
  int err_fd = open_log(err_path);
  GatewayLaunch launch;
  launch.out_path = out_path;
  launch.err_path = err_path;
  launch.out_from = file_size(out_path);
  launch.err_from = file_size(err_path);
  int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  log::info(kShellLog, "[Shell] 启动 gateway 进程...");
  Result<Launched> launched = err(fs::os_error_text(ENOENT));
  if (auto exe = process::resolve_program(*cli, path))
    launched = launch_detached(*exe, {*exe, "gateway", "--port", std::to_string(gateway::gateway_port())}, std::move(env), in_fd,
                               out_fd, err_fd);
  for (int fd : {out_fd, err_fd, in_fd})
    if (fd >= 0) ::close(fd);
  if (!launched) {
    log::warn(kShellLog, "[Shell] ✗ Gateway 启动失败: {}", launched.error());
    return err("启动失败 (路径: " + *cli + "): " + launched.error());
  }
  log::info(kShellLog, "[Shell] ✓ Gateway 进程已启动, PID: {}", launched->pid);
  launch.pid = launched->pid;
  launch.watch_fd = launched->watch_fd;
  return launch;
}

Result<std::string> start_gateway_service() {
  log::info(kLog, "[服务] 启动服务...");
  if (!list_port_pids().empty()) {
    log::info(kLog, "[服务] 服务已在运行中");
    return err("服务已在运行中");
  }
  auto cli = gateway::find_gateway_cli();
  if (!cli) {
    log::info(kLog, "[服务] 找不到 brimhold 命令");
    return err("找不到 brimhold 命令，请先通过 npm install -g brimhold 安装");
  }
  log::info(kLog, "[服务] brimhold 路径: \"{}\"", *cli);
  log::info(kLog, "[服务] 后台启动 gateway...");
  auto launch = spawn_gateway_process();
  if (!launch) return err("启动服务失败: " + launch.error());
  fs::UniqueFd watch(launch->watch_fd);

  const uint16_t port = gateway::gateway_port();
  log::info(kLog, "[服务] 等待端口 {} 开始监听...", port);
  for (int attempt = 1; attempt <= 15; ++attempt) {
    process::pause(std::chrono::seconds(1));
    auto pids = list_port_pids();
    if (!pids.empty()) {
      log::info(kLog, "[服务] ✓ 启动成功 ({}秒), PID: {}", attempt, pids.front());
      return "服务已启动，PID: " + std::to_string(pids.front());
    }
    // A tool that ends with an error before listening will not listen
    // later: its own words say why, now rather than after the wait. One
    // that ends well may have handed the service on, so the wait goes on.
    if (auto status = ended_status(watch.fd)) {
      watch.reset();
      if (!(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
        std::string message = early_exit_error(*status, *launch);
        log::warn(kLog, "[服务] ✗ gateway 进程提前退出: {}", message);
        return err(std::move(message));
      }
    }
    if (attempt % 3 == 0) log::debug(kLog, "[服务] 等待中... ({}秒)", attempt);
  }
  log::info(kLog, "[服务] 等待超时，端口仍未监听");
  return err("服务启动超时（15秒），请检查 brimhold 日志");
}

Result<std::string> stop_gateway_service() {
  log::info(kLog, "[服务] 停止服务...");
  const uint16_t port = gateway::gateway_port();
  auto pids = list_port_pids();
  if (pids.empty()) {
    log::info(kLog, "[服务] 端口 {} 无进程监听，服务未运行", port);
    return std::string("服务未在运行");
  }
  log::info(kLog, "[服务] 发现 {} 个进程监听端口 {}: {}", pids.size(), port, bracketed(pids));
  for (auto pid : pids) signal_process(pid, false);
  process::pause(std::chrono::seconds(2));
  pids = list_port_pids();
  if (pids.empty()) {
    log::info(kLog, "[服务] ✓ 已停止");
    return std::string("服务已停止");
  }
  log::info(kLog, "[服务] 仍有 {} 个进程存活，强制终止...", pids.size());
  for (auto pid : pids) signal_process(pid, true);
  process::pause(std::chrono::seconds(1));
  pids = list_port_pids();
  if (pids.empty()) {
    log::info(kLog, "[服务] ✓ 已强制停止");
    return std::string("服务已停止");
  }
  return err("无法停止服务，仍有进程: " + bracketed(pids));
}

std::vector<std::string> merge_log_lines(const std::vector<std::string>& sources, uint32_t n) {
  std::vector<std::string> pool;
  for (const auto& src : sources)
    for (const auto& raw : text::split_lines(src)) {
      std::string line = text::trim(raw);
      if (!line.empty()) pool.push_back(std::move(line));
    }
  std::sort(pool.begin(), pool.end());
  pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
  if (pool.size() > n) pool.erase(pool.begin(), pool.end() - n);
  return pool;
}

// ---------------------------------------------------------------------------
// Commands

namespace {
command::Reply text_or_error(Result<std::string> r) {
  if (!r) return std::move(r).take_err();
  return command::answer_text(*r);
}
}  // namespace

command::Reply start_service(const command::Args&) { return text_or_error(start_gateway_service()); }

command::Reply stop_service(const command::Args&) { return text_or_error(stop_gateway_service()); }

command::Reply restart_service(const command::Args&) {
  log::info(kLog, "[服务] 重启服务...");
  auto stopped = stop_gateway_service();
  (void)stopped;
  process::pause(std::chrono::seconds(1));
  return text_or_error(start_gateway_service());
}

command::Reply get_service_status(const command::Args&) {
  auto pids = list_port_pids();
  json::Ordered o;
  o["running"] = !pids.empty();
  o["pid"] = pids.empty() ? json::Ordered(nullptr) : json::Ordered(pids.front());
  o["port"] = gateway::gateway_port();
  o["uptime_seconds"] = nullptr;
  o["memory_mb"] = nullptr;
  o["cpu_percent"] = nullptr;
  return command::answer_json(o);
}

command::Reply get_logs(const command::Args& args) {
  auto lines = args.get_opt<uint32_t>("lines");
  if (!lines) return std::move(lines).take_err();
  const uint32_t n = lines->value_or(100);
  const std::string home = gateway::get_gateway_home();
  const std::string paths[] = {home + "/logs/gateway.log", home + "/logs/gateway.err.log", home + "/stderr.log",
                               home + "/stdout.log"};
  std::vector<std::string> outputs;
  for (const auto& p : paths) {
    if (!fs::exists_stat(p)) continue;
    auto r = process::run_captured("tail", {"-n", std::to_string(n), p}, {});
    if (!r || !r->success()) continue;
    outputs.push_back(text::lossy_utf8(r->out));
  }
  json::Value arr = json::Value::array();
  for (auto& l : merge_log_lines(outputs, n)) arr.push_back(std::move(l));
  return command::answer_json(arr);
}

}  // namespace marlune::service
