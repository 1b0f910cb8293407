#pragma once
// The gateway service: started as a detached child of the gateway tool,
// known afterwards only through the process listening on its port.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.hpp"
#include "core/result.hpp"
#include "core/process.hpp"

namespace marlune::service {


// PIDs in the lister's output, one decimal per line; other lines skipped.
std::vector<uint32_t> parse_pid_list(std::string_view out);
// PIDs of this user's processes listening on the gateway port (TCP).
std::vector<uint32_t> list_port_pids();
// SIGTERM, or SIGKILL when forced; only to a process of this user.
void signal_process(uint32_t pid, bool force);

// A gateway just started, and where to look when it ends early.
struct GatewayLaunch {
  int pid = -1;
  // Reports the gateway's wait status should it end within the start wait;
  // the caller closes it.
  int watch_fd = -1;
  // The logs, and where this run's output begins in each.
  std::string out_path, err_path;
  int64_t out_from = 0, err_from = 0;
};

// Starts the gateway tool detached (own session, no inherited descriptors,
// no zombie), output appended to logs/gateway.log and logs/gateway.err.log.
Result<GatewayLaunch> spawn_gateway_process();
// How long the launcher stays to report the gateway's end (20 seconds, a
// little longer than the start waits for the port); tests shorten it.
// nullopt restores it.
void set_launch_watch_for_tests(std::optional<std::chrono::seconds> limit);
Result<std::string> start_gateway_service();
Result<std::string> stop_gateway_service();

// Sorts, de-duplicates and keeps the last `n` of the non-blank trimmed lines
// of several sources.
std::vector<std::string> merge_log_lines(const std::vector<std::string>& sources, uint32_t n);

// Commands.
command::Reply start_service(const command::Args& args);
command::Reply stop_service(const command::Args& args);
command::Reply restart_service(const command::Args& args);
command::Reply get_service_status(const command::Args& args);
command::Reply get_logs(const command::Args& args);

}  // namespace marlune::service
