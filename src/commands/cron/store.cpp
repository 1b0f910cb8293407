// Reading and writing the job store through the records' field tables.
#include "commands/cron/store.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "gateway/paths.hpp"
#include "gateway/client/client.hpp"
#include "core/fs.hpp"
#include "core/json_doc.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"

namespace marlune::cron {

Result<CronStoreFile> read_cron_store_text(std::string_view text) {
  return rec::decode_text<CronStoreFile>(text);
}
Result<std::vector<CronJob>> read_cron_jobs_text(std::string_view text) {
  return rec::decode_text<std::vector<CronJob>>(text);
}
Result<CronSchedule> read_cron_schedule(const json::Value& v) { return rec::decode<CronSchedule>(v); }
Result<CronPayload> read_cron_payload(const json::Value& v) { return rec::decode<CronPayload>(v); }
Result<CronDelivery> read_cron_delivery(const json::Value& v) { return rec::decode<CronDelivery>(v); }
Result<CronFailureAlert> read_cron_failure_alert(const json::Value& v) {
  return rec::decode<CronFailureAlert>(v);
}

json::Ordered cron_job_json(const CronJob& job) { return rec::encode(job); }

std::string cron_store_text(const CronStoreFile& store) { return json::pretty(rec::encode(store)); }

std::string cron_jobs_store_text(const std::vector<CronJob>& jobs) {
  return json::pretty(rec::encode(jobs));
}

std::string cron_job_result_text(const CronJob& job) { return json::compact(cron_job_json(job)); }

std::string cron_store_path() { return gateway::get_gateway_home() + "/cron/jobs.json"; }

Result<CronStoreFile> load_cron_store() {
  const std::string path = cron_store_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a store that is not there reads as empty: an unreadable one must
    // not be taken for empty and then overwritten by the next save.
    if (errno == ENOENT || errno == ENOTDIR) return CronStoreFile{};
    return err(fmt::format("读取定时任务存储失败: {}", fs::os_error_text(errno)));
  }
  auto content = fs::read_file(path);
  if (!content) return err(fmt::format("读取定时任务存储失败: {}", content.error()));
  if (!text::is_valid_utf8(*content))
    return err("读取定时任务存储失败: stream did not contain valid UTF-8");
  auto store = read_cron_store_text(*content);
  if (!store) return err(fmt::format("解析定时任务存储失败: {}", store.error()));
  return store;
}

Status save_cron_store(const CronStoreFile& store) {
  auto text = json::try_pretty(rec::encode(store));
  if (!text) return err(fmt::format("序列化定时任务存储失败: {}", text.error()));
  if (auto wrote = fs::write_file_creating_dirs(cron_store_path(), *text); !wrote)
    return err(fmt::format("写入定时任务存储失败: {}", wrote.error()));
  return {};
}

std::string new_cron_job_id() { return "cron-" + gateway::new_uuid_v4().substr(0, 8); }

uint64_t now_millis() {
  const int64_t ms = timefmt::now_ms();
  return ms < 0 ? 0 : uint64_t(ms);
}

}  // namespace marlune::cron
