// Running a job at once: the gateway owns the scheduler, so the job id goes
// to it as given and its answer says whether the run was queued.
#include <fmt/core.h>

#include "commands/cron/cron.hpp"
#include "core/log.hpp"
#include "gateway/address.hpp"
#include "gateway/client/client.hpp"

namespace marlune::cron {

// What this command answers: the job id as given, "enqueued" or "error" as status, and on success
// the run id from the gateway, carried in session_id.
struct CronRunResult {
  std::string job_id;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> summary;
  std::optional<std::string> session_id;
  std::optional<uint64_t> duration_ms;
};
MARLUNE_RECORD(CronRunResult, rec::req("jobId", &CronRunResult::job_id),
               rec::req("status", &CronRunResult::status),
               rec::opt_skip("error", &CronRunResult::error),
               rec::opt_skip("summary", &CronRunResult::summary),
               rec::opt_skip("sessionId", &CronRunResult::session_id),
               rec::opt_skip("durationMs", &CronRunResult::duration_ms));

command::Reply run_cron_job(const command::Args& args) {
  auto id = args.get<std::string>("jobId");
  if (!id) return std::move(id).take_err();
  log::info(kLogTarget, "[Cron] Running cron job via Gateway API: {}", *id);
  // The listening check comes before any connection attempt, so a stopped gateway gets its own
  // message rather than a connection error.
  if (!gateway::is_gateway_port_listening()) {
    log::warn(kLogTarget, "[Cron] Gateway 服务未运行 (端口 {} 未监听)", gateway::gateway_port());
    return err("Gateway 服务未运行，请先启动 Brimhold 服务");
  }
  auto socket = gateway::ensure_gateway_connection();
  if (!socket) return std::move(socket).take_err();
  log::info(kLogTarget, "[Cron] 发送 cron.run 请求...");
  const json::Value params = {{"id", *id}, {"mode", "force"}};
  auto payload = gateway::send_gateway_request(*socket, "cron.run", params);
  if (!payload) return std::move(payload).take_err();

  // Defaults for an odd answer: a payload that is not an object, or lacks a boolean "enqueued",
  // counts as not queued with the fallback reason; members of the wrong type are ignored one by
  // one.
  bool enqueued = false;
  std::optional<std::string> run_id;
  std::string reason = "未知错误";
  if (payload->is_object()) {
    if (auto it = payload->find("enqueued"); it != payload->end() && it->is_boolean()) enqueued = it->get<bool>();
    if (auto it = payload->find("runId"); it != payload->end() && it->is_string()) run_id = it->get<std::string>();
    if (auto it = payload->find("error"); it != payload->end() && it->is_string()) reason = it->get<std::string>();
  }
  // Fields in declaration order: error and summary are filled just below, and duration_ms is never
  // set here.
  CronRunResult result{*id, enqueued ? "enqueued" : "error", {}, {}, run_id, {}};
  if (enqueued) {
    // A missing run id is logged as None, a present one as Some("…").
    log::info(kLogTarget, "[Cron] 任务已加入队列，runId: {}", run_id ? fmt::format("Some(\"{}\")", *run_id) : "None");
    result.summary = "已加入任务运行队列，运行结果请查看执行日志";
  } else {
    // Reason is the gateway's "error" string when it sent one, otherwise the fallback set above.
    log::warn(kLogTarget, "[Cron] 任务加入队列失败: {}", reason);
    result.error = reason;
  }
  return command::answer_record(result);
}

}  // namespace marlune::cron
