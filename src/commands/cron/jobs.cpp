// The job commands. Every command that changes jobs holds the store's lock
// from its read to its write, so two commands never lose each other's change.
#include <fmt/core.h>

#include <mutex>
#include <set>

#include "commands/cron/cron.hpp"
#include "commands/cron/cron_expr.hpp"
#include "commands/cron/next_run.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace marlune::cron {

using command::Args;
using command::Reply;

namespace {

std::mutex& store_lock() { return fs::lock_for(cron_store_path()); }

Err not_found(const std::string& id) { return err(fmt::format("定时任务 '{}' 不存在", id)); }

CronJob* find_job(std::vector<CronJob>& jobs, const std::string& id) {
  for (auto& job : jobs)
    if (job.id == id) return &job;
  return nullptr;
}

Reply answer_job(const CronJob& job) { return command::answer_record(job); }

}  // namespace

std::string unused_job_id(const std::vector<CronJob>& jobs) {
  std::set<std::string_view> taken;
  for (const auto& job : jobs) taken.insert(job.id);
  while (true) {
    std::string id = new_cron_job_id();
    if (!taken.contains(id)) return id;
  }
}

CronJobList make_job_list(std::vector<CronJob> jobs) {
  CronJobList list;
  for (const auto& job : jobs) {
    if (job.enabled) ++list.enabled_count;
    if (job.state.running_at_ms) ++list.running_count;
  }
  list.total = jobs.size();
  list.jobs = std::move(jobs);
  return list;
}

CronStats count_stats(const std::vector<CronJob>& jobs, uint64_t now) {
  CronStats s;
  constexpr uint64_t kDay = 86'400'000;
  for (const auto& job : jobs) {
    ++s.total;
    if (job.enabled) ++s.enabled;
    if (job.state.running_at_ms) ++s.running;
    if (job.enabled && job.state.next_run_at_ms && *job.state.next_run_at_ms > now) ++s.pending;
    const auto& last = job.state.last_run_at_ms;
    if (last && (now < kDay || *last > now - kDay)) {
      ++s.runs_last_24h;
      if (job.state.last_run_status == "ok") ++s.recent_success;
      if (job.state.last_run_status == "error") ++s.recent_error;
    }
  }
  s.disabled = s.total - s.enabled;
  return s;
}

CronValidation validate_expression(const std::string& expr, uint64_t now) {
  CronValidation v;
  const std::string trimmed = text::trim(expr);
  if (trimmed.empty()) {
    v.error = "Cron 表达式不能为空";
    return v;
  }
  auto parsed = parse_cron_expr(trimmed);
  if (!parsed) {
    v.error = fmt::format("无效的 Cron 表达式: Invalid expression: {}", kInvalidCronMessage);
    return v;
  }
  v.valid = true;
  v.next_runs = next_cron_runs_utc(*parsed, now, 5);
  v.description = describe_cron_expression(trimmed);
  return v;
}

Reply get_cron_jobs(const Args&) {
  log::info(kLogTarget, "[Cron] Getting cron jobs list...");
  auto store = load_cron_store();
  if (!store) return std::move(store).take_err();
  CronJobList list = make_job_list(std::move(store->jobs));
  log::info(kLogTarget, "[Cron] Returning {} jobs, {} enabled, {} running", list.total, list.enabled_count,
            list.running_count);
  return command::answer_record(list);
}

Reply get_cron_job(const Args& args) {
  auto id = args.get<std::string>("jobId");
  if (!id) return std::move(id).take_err();
  log::info(kLogTarget, "[Cron] Getting cron job: {}", *id);
  auto store = load_cron_store();
  if (!store) return std::move(store).take_err();
  const CronJob* job = find_job(store->jobs, *id);
  if (!job) return not_found(*id);
  return answer_job(*job);
}

Reply create_cron_job(const Args& args) {
  auto p = args.get<CreateCronJobParams>("params");
  if (!p) return std::move(p).take_err();
  log::info(kLogTarget, "[Cron] Creating cron job: {}", p->name);
  std::lock_guard lock(store_lock());
  auto store = load_cron_store();
  if (!store) return std::move(store).take_err();
  const uint64_t now = now_millis();
  CronJob job;
  job.id = unused_job_id(store->jobs);
  job.name = p->name;
  job.enabled = p->enabled.value_or(true);
  job.schedule = p->schedule;
  job.payload = p->payload;
  job.agent_id = p->agent_id;
  job.delivery = p->delivery;
  job.failure_alert = p->failure_alert;
  job.session_key = p->session_key;
  job.session_target = p->session_target.value_or("main");
  job.wake_mode = p->wake_mode.value_or(default_wake_mode());
  job.delete_after_run = p->delete_after_run.value_or(false);
  job.state.next_run_at_ms = compute_next_run_ms(job.schedule, now);
  job.created_at_ms = job.updated_at_ms = now;
  store->jobs.push_back(job);
  if (auto saved = save_cron_store(*store); !saved) return std::move(saved).take_err();
  log::info(kLogTarget, "[Cron] Created cron job: {}", job.id);
  return answer_job(job);
}

Reply update_cron_job(const Args& args) {
  auto p = args.get<UpdateCronJobParams>("params");
  if (!p) return std::move(p).take_err();
  log::info(kLogTarget, "[Cron] Updating cron job: {}", p->job_id);
  std::lock_guard lock(store_lock());
  auto store = load_cron_store();
  if (!store) return std::move(store).take_err();
  CronJob* job = find_job(store->jobs, p->job_id);
  if (!job) return not_found(p->job_id);
  const uint64_t now = now_millis();
  if (p->name) job->name = *p->name;
  if (p->enabled) job->enabled = *p->enabled;
  if (p->schedule) job->schedule = *p->schedule;
  if (p->payload) job->payload = *p->payload;
  if (p->agent_id) job->agent_id = p->agent_id;
  if (p->session_target) job->session_target = *p->session_target;
  if (p->wake_mode) job->wake_mode = *p->wake_mode;
  if (p->delivery) job->delivery = p->delivery;
  if (p->failure_alert) job->failure_alert = p->failure_alert;
  if (p->delete_after_run) job->delete_after_run = *p->delete_after_run;
  if (p->session_key) job->session_key = p->session_key;
  job->updated_at_ms = now;
  job->state.next_run_at_ms = compute_next_run_ms(job->schedule, now);
  const CronJob updated = *job;
  if (auto saved = save_cron_store(*store); !saved) return std::move(saved).take_err();
  log::info(kLogTarget, "[Cron] Updated cron job: {}", p->job_id);
  return answer_job(updated);
}

Reply toggle_cron_job(const Args& args) {
  auto id = args.get<std::string>("jobId");
  if (!id) return std::move(id).take_err();
  auto enabled = args.get<bool>("enabled");
  if (!enabled) return std::move(enabled).take_err();
  log::info(kLogTarget, "[Cron] Toggling cron job {}: enabled={}", *id, *enabled);
  std::lock_guard lock(store_lock());
  auto store = load_cron_store();
  if (!store) return std::move(store).take_err();
  CronJob* job = find_job(store->jobs, *id);
  if (!job) return not_found(*id);
  job->enabled = *enabled;
  job->updated_at_ms = now_millis();
  job->state.next_run_at_ms =
      *enabled ? compute_next_run_ms(job->schedule, now_millis()) : std::nullopt;
  const CronJob updated = *job;
  if (auto saved = save_cron_store(*store); !saved) return std::move(saved).take_err();
  log::info(kLogTarget, "[Cron] Toggled cron job: {}", *id);
  return answer_job(updated);
}

Reply duplicate_cron_job(const Args& args) {
  auto id = args.get<std::string>("jobId");
  if (!id) return std::move(id).take_err();
  log::info(kLogTarget, "[Cron] Duplicating cron job: {}", *id);
  std::lock_guard lock(store_lock());
  auto store = load_cron_store();
  if (!store) return std::move(store).take_err();
  const CronJob* source = find_job(store->jobs, *id);
  if (!source) return not_found(*id);
  CronJob copy = *source;
  copy.id = unused_job_id(store->jobs);
  const uint64_t now = now_millis();
  copy.name = fmt::format("{} (副本)", source->name);
  copy.created_at_ms = copy.updated_at_ms = now;
  copy.state = CronJobState{};
  copy.state.next_run_at_ms = compute_next_run_ms(copy.schedule, now);
  store->jobs.push_back(copy);
  if (auto saved = save_cron_store(*store); !saved) return std::move(saved).take_err();
  log::info(kLogTarget, "[Cron] Duplicated cron job: {} -> {}", *id, copy.id);
  return answer_job(copy);
}

Reply delete_cron_job(const Args& args) {
  auto id = args.get<std::string>("jobId");
  if (!id) return std::move(id).take_err();
  log::info(kLogTarget, "[Cron] Deleting cron job: {}", *id);
  std::lock_guard lock(store_lock());
  auto store = load_cron_store();
  if (!store) return std::move(store).take_err();
  const auto removed = std::erase_if(store->jobs, [&](const CronJob& j) { return j.id == *id; });
  if (removed == 0) return not_found(*id);
  if (auto saved = save_cron_store(*store); !saved) return std::move(saved).take_err();
  log::info(kLogTarget, "[Cron] Deleted cron job: {}", *id);
  return command::answer_text(fmt::format("定时任务 '{}' 已删除", *id));
}

Reply get_cron_stats(const Args&) {
  log::info(kLogTarget, "[Cron] Getting cron stats...");
  auto store = load_cron_store();
  if (!store) return std::move(store).take_err();
  const CronStats s = count_stats(store->jobs, now_millis());
  log::info(kLogTarget,
            "[Cron] Stats: CronStats {{ total: {}, enabled: {}, disabled: {}, running: {}, pending: {}, "
            "recent_success: {}, recent_error: {}, runs_last_24h: {} }}",
            s.total, s.enabled, s.disabled, s.running, s.pending, s.recent_success, s.recent_error,
            s.runs_last_24h);
  return command::answer_record(s);
}

Reply get_cron_job_history(const Args& args) {
  auto id = args.get<std::string>("jobId");
  if (!id) return std::move(id).take_err();
  auto limit = args.get_opt<uint64_t>("limit");
  if (!limit) return std::move(limit).take_err();
  log::info(kLogTarget, "[Cron] Getting history for job: {}", *id);
  auto store = load_cron_store();
  if (!store) return std::move(store).take_err();
  const CronJob* job = find_job(store->jobs, *id);
  if (!job) return not_found(*id);
  json::Value list = json::Value::array();
  const CronJobState& st = job->state;
  if (st.last_run_at_ms && limit->value_or(10) > 0) {
    json::Value entry = json::Value::object();
    entry["durationMs"] = st.last_duration_ms ? json::Value(*st.last_duration_ms) : json::Value();
    entry["error"] = st.last_error ? json::Value(*st.last_error) : json::Value();
    entry["status"] = st.last_run_status ? json::Value(*st.last_run_status) : json::Value();
    entry["timestamp"] = *st.last_run_at_ms;
    list.push_back(std::move(entry));
  }
  return command::answer_json(list);
}

Reply export_cron_jobs(const Args&) {
  log::info(kLogTarget, "[Cron] Exporting cron jobs...");
  auto store = load_cron_store();
  if (!store) return std::move(store).take_err();
  auto text = json::try_pretty(rec::encode(store->jobs));
  if (!text) return err(fmt::format("导出失败: {}", text.error()));
  log::info(kLogTarget, "[Cron] Exported {} jobs", store->jobs.size());
  return command::answer_text(*text);
}

Reply import_cron_jobs(const Args& args) {
  auto text = args.get<std::string>("jobsJson");
  if (!text) return std::move(text).take_err();
  log::info(kLogTarget, "[Cron] Importing cron jobs...");
  auto jobs = read_cron_jobs_text(*text);
  if (!jobs) return err(fmt::format("解析导入数据失败: {}", jobs.error()));
  std::lock_guard lock(store_lock());
  auto store = load_cron_store();
  if (!store) return std::move(store).take_err();
  const uint64_t now = now_millis();
  for (auto& job : *jobs) {
    job.id = unused_job_id(store->jobs);
    job.created_at_ms = job.updated_at_ms = now;
    job.state.next_run_at_ms = compute_next_run_ms(job.schedule, now);
    store->jobs.push_back(std::move(job));
  }
  if (auto saved = save_cron_store(*store); !saved) return std::move(saved).take_err();
  log::info(kLogTarget, "[Cron] Imported {} jobs", jobs->size());
  return command::answer_record(make_job_list(std::move(store->jobs)));
}

Reply validate_cron_expression(const Args& args) {
  auto expr = args.get<std::string>("expr");
  if (!expr) return std::move(expr).take_err();
  log::info(kLogTarget, "[Cron] Validating cron expression: {}", *expr);
  return command::answer_record(validate_expression(*expr, now_millis()));
}

}  // namespace marlune::cron
