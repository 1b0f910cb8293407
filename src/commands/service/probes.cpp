/*
 * Answers three process questions: the version the gateway tool prints for --version, whether that
 * tool can be found, and whether a port is taken. No failure becomes an error answer: a failed
 * version call answers null, and a port that cannot be reached answers false. The port check
 * splits on the gateway's own port. That port is judged by running the gateway's health command
 * with a 2000 ms timeout. Any other port gets a non-blocking loopback connect bounded at 500 ms.
 */
#include "commands/service/probes.hpp"

#include "gateway/address.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "commands/service/service.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "gateway/cli.hpp"
#include "core/text.hpp"

namespace marlune::service {

namespace {

constexpr std::string_view kLog = "marlune::commands::process";

using Fd = fs::UniqueFd;

}  // namespace

// ---------------------------------------------------------------------------
// Commands

command::Reply get_brimhold_version(const command::Args&) {
  log::info(kLog, "[进程检查] 获取 Brimhold 版本...");
  auto r = gateway::run_gateway_cli({"--version"});
  if (!r) {
    log::debug(kLog, "[进程检查] 获取版本失败: {}", r.error());
    // A failed run answers null rather than an error, and the reason reaches only the debug log.
    return command::answer_null();
  }
  // Trimming keeps a trailing newline from the tool's output out of the answer.
  std::string v = text::trim(*r);
  log::info(kLog, "[进程检查] Brimhold 版本: {}", v);
  return command::answer_text(v);
}

command::Reply check_brimhold_installed(const command::Args&) {
  log::info(kLog, "[进程检查] 检查 Brimhold 是否已安装...");
  bool found = gateway::find_gateway_cli().has_value();
  log::info(kLog, "[进程检查] Brimhold 安装状态: {}", found ? "已安装" : "未安装");
  return command::answer_json(json::Value(found));
}

namespace {

// A plain TCP connect to loopback, bounded so a silent firewall cannot hold
// the page's call.
bool loopback_port_accepts(uint16_t port, std::chrono::milliseconds limit) {
  // Non-blocking, so connect returns at once with EINPROGRESS instead of waiting for the kernel's
  // own connect timeout.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // Once the descriptor is owned here, it is closed on every return below.
  Fd sock(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  // Any error other than EINPROGRESS, such as a refused connection, means nothing accepts on that
  // port.
  if (errno != EINPROGRESS) return false;
  pollfd p{s, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  // Zero means the limit passed and below zero means poll failed; both count as the port not being
  // in use.
  if (n <= 0) return false;
  int so_err = 0;
  socklen_t len = sizeof so_err;
  // Writability only says the attempt finished. SO_ERROR of 0 marks a completed connect, and
  // anything else, such as a refusal, marks a failed one.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &so_err, &len) != 0) return false;
  return so_err == 0;
}

}  // namespace

command::Reply check_port_in_use(const command::Args& args) {
  auto port = args.get<uint16_t>("port");
  if (!port) return std::move(port).take_err();
  log::info(kLog, "[进程检查] 检查端口 {} 是否被占用...", *port);
  const uint16_t gw = gateway::gateway_port();
  if (*port == gw) {
    // For the gateway's own port the question is whether the gateway answers,
    // not whether something happens to listen there.
    log::debug(kLog, "[进程检查] 使用 brimhold health 检查端口 {}...", gw);
    // Only the health command's success decides here, so a different process listening on the
    // gateway port while the gateway is down answers false.
    bool up = gateway::run_gateway_cli({"health", "--timeout", "2000"}).ok();
    log::info(kLog, "[进程检查] 端口 {} 状态: {}", gw, up ? "被占用" : "空闲");
    return command::answer_json(json::Value(up));
  }
  log::debug(kLog, "[进程检查] 使用 TCP 连接检查端口 {}...", *port);
  bool used = loopback_port_accepts(*port, std::chrono::milliseconds(500));
  if (used)
    log::info(kLog, "[进程检查] 端口 {} 被占用", *port);
  else
    log::info(kLog, "[进程检查] 端口 {} 空闲", *port);
  return command::answer_json(json::Value(used));
}

}  // namespace marlune::service
