// The job commands. Every change goes through edit_cron_store, which holds
// the store's lock from the read to the write for threads and other copies
// of the program alike, so no command loses another's change.
#include <fmt/core.h>

#include <iterator>
#include <unordered_set>

#include "commands/cron/cron.hpp"
#include "commands/cron/cron_expr.hpp"
#include "commands/cron/next_run.hpp"
#include "commands/cron/zones.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace marlune::cron {

using command::Args;
using command::Reply;

namespace {

// Every command that looks up a job by id and misses gives this error, whether it only reads the
// store or fails from inside an edit callback.
Err not_found(const std::string& id) { return err(fmt::format("定时任务 '{}' 不存在", id)); }

// Answers the first job with the id, or nullptr. The pointer points into `jobs`, so any push_back
// or erase on that vector invalidates it.
CronJob* find_job(std::vector<CronJob>& jobs, const std::string& id) {
  for (auto& job : jobs)
    if (job.id == id) return &job;
  return nullptr;
}

Reply answer_job(const CronJob& job) { return command::answer_record(job); }

}  // namespace

// Draws ids until one is not yet in `taken` and records it there, so calls that share one set
// never hand out the same id twice. A null `draw` falls back to new_cron_job_id.
std::string take_unused_job_id(std::unordered_set<std::string>& taken, JobIdSource draw) {
  if (draw == nullptr) draw = &new_cron_job_id;
  while (true) {
    std::string id = draw();
    if (taken.insert(id).second) return id;
  }
}

// Builds the set of current ids afresh on each call, which suits a single new id. A batch should
// share one set through take_unused_job_id, as the import does.
std::string unused_job_id(const std::vector<CronJob>& jobs, JobIdSource draw) {
  std::unordered_set<std::string> taken;
  taken.reserve(jobs.size());
  for (const auto& job : jobs) taken.insert(job.id);
  return take_unused_job_id(taken, draw);
}

CronJobList make_job_list(std::vector<CronJob> jobs) {
  CronJobList list;
  // The counts are taken before `jobs` is moved into the list; a job counts as running while its
  // running_at_ms is set.
  for (const auto& job : jobs) {
    if (job.enabled) ++list.enabled_count;
    if (job.state.running_at_ms) ++list.running_count;
  }
  list.total = jobs.size();
  list.jobs = std::move(jobs);
  return list;
}

// `pending` counts enabled jobs whose next run is strictly after `now`. A run is recent when its
// last start falls within the day before `now`: for now = 100'000'000 that means last >
// 13'600'000. When `now` is under a day, now - kDay would wrap below zero, so every recorded run
// counts.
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
  // `disabled` is derived rather than counted, so enabled + disabled always equals total.
  s.disabled = s.total - s.enabled;
  return s;
}

// The checks run in this order: empty after trimming, then the parse, then the zone. The first
// failure returns with only `error` set, before `valid` is set.
CronValidation validate_expression(const std::string& expr, uint64_t now, const std::optional<std::string>& tz) {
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
  // The zone name is only looked up among the system's zone names; no other
  // text reaches the file system. An empty name is no zone, as in a job.
  cctz::time_zone zone = cctz::utc_time_zone();
  if (tz && !tz->empty()) {
    if (!is_known_zone_name(*tz)) {
      v.error = fmt::format("无效的时区: {}", *tz);
      return v;
    }
    zone = zone_or_utc(*tz);
  }
  v.valid = true;
  // May list fewer than five runs when the expression has no later due time up to the last year.
  v.next_runs = next_cron_runs(*parsed, zone, now, 5);
  v.description = describe_cron_expression(trimmed);
  return v;
}

Reply get_cron_jobs(const Args&) {
  log::info(kLogTarget, "[Cron] Getting cron jobs list...");
  auto store = read_cron_store();
  if (!store) return std::move(store).take_err();
  // The store's jobs are moved into the list, since the store is not used again.
  CronJobList list = make_job_list(std::move(store->jobs));
  log::info(kLogTarget, "[Cron] Returning {} jobs, {} enabled, {} running", list.total, list.enabled_count,
            list.running_count);
  return command::answer_record(list);
}

Reply get_cron_job(const Args& args) {
  auto id = args.get<std::string>("jobId");
  if (!id) return std::move(id).take_err();
  log::info(kLogTarget, "[Cron] Getting cron job: {}", *id);
  // Only reads, so no edit is needed.
  auto store = read_cron_store();
  if (!store) return std::move(store).take_err();
  const CronJob* job = find_job(store->jobs, *id);
  if (!job) return not_found(*id);
  return answer_job(*job);
}

Reply create_cron_job(const Args& args) {
  auto p = args.get<CreateCronJobParams>("params");
  if (!p) return std::move(p).take_err();
  log::info(kLogTarget, "[Cron] Creating cron job: {}", p->name);
  CronJob job;
  // The id and time stamps are set inside the edit, so the new id is checked against the jobs as
  // they stand under the lock. `job` keeps a copy for the reply.
  auto saved = edit_cron_store([&](CronStoreFile& store) -> Result<bool> {
    const uint64_t now = now_millis();
    job = CronJob{};
    job.id = unused_job_id(store.jobs);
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
    // nullopt when the schedule has no later instant, for example an at-time already in the past.
    job.state.next_run_at_ms = compute_next_run_ms(job.schedule, now);
    job.created_at_ms = job.updated_at_ms = now;
    store.jobs.push_back(job);
    return true;
  });
  if (!saved) return std::move(saved).take_err();
  log::info(kLogTarget, "[Cron] Created cron job: {}", job.id);
  return answer_job(job);
}

namespace {

// Runs `change` on the job `id` inside one edit and answers the job as
// written.
Reply edit_job(const std::string& id, const std::function<void(CronJob&)>& change) {
  CronJob updated;
  auto saved = edit_cron_store([&](CronStoreFile& store) -> Result<bool> {
    CronJob* job = find_job(store.jobs, id);
    if (!job) return not_found(id);
    change(*job);
    updated = *job;
    return true;
  });
  if (!saved) return std::move(saved).take_err();
  return answer_job(updated);
}

}  // namespace

// Only fields the caller sent replace the job's own. The next run is always recomputed from now,
// even with an unchanged schedule, so an Every schedule with no anchor restarts its interval:
// every 60000 gives now + 60000.
Reply update_cron_job(const Args& args) {
  auto p = args.get<UpdateCronJobParams>("params");
  if (!p) return std::move(p).take_err();
  log::info(kLogTarget, "[Cron] Updating cron job: {}", p->job_id);
  auto answer = edit_job(p->job_id, [&](CronJob& job) {
    const uint64_t now = now_millis();
    if (p->name) job.name = *p->name;
    if (p->enabled) job.enabled = *p->enabled;
    if (p->schedule) job.schedule = *p->schedule;
    if (p->payload) job.payload = *p->payload;
    if (p->agent_id) job.agent_id = p->agent_id;
    if (p->session_target) job.session_target = *p->session_target;
    if (p->wake_mode) job.wake_mode = *p->wake_mode;
    if (p->delivery) job.delivery = p->delivery;
    if (p->failure_alert) job.failure_alert = p->failure_alert;
    if (p->delete_after_run) job.delete_after_run = *p->delete_after_run;
    if (p->session_key) job.session_key = p->session_key;
    job.updated_at_ms = now;
    job.state.next_run_at_ms = compute_next_run_ms(job.schedule, now);
  });
  if (answer) log::info(kLogTarget, "[Cron] Updated cron job: {}", p->job_id);
  return answer;
}

Reply toggle_cron_job(const Args& args) {
  auto id = args.get<std::string>("jobId");
  if (!id) return std::move(id).take_err();
  auto enabled = args.get<bool>("enabled");
  if (!enabled) return std::move(enabled).take_err();
  log::info(kLogTarget, "[Cron] Toggling cron job {}: enabled={}", *id, *enabled);
  auto answer = edit_job(*id, [&](CronJob& job) {
    // Disabling clears the next run; enabling recomputes it from the current time.
    job.enabled = *enabled;
    job.updated_at_ms = now_millis();
    job.state.next_run_at_ms = *enabled ? compute_next_run_ms(job.schedule, now_millis()) : std::nullopt;
  });
  if (answer) log::info(kLogTarget, "[Cron] Toggled cron job: {}", *id);
  return answer;
}

Reply duplicate_cron_job(const Args& args) {
  auto id = args.get<std::string>("jobId");
  if (!id) return std::move(id).take_err();
  log::info(kLogTarget, "[Cron] Duplicating cron job: {}", *id);
  CronJob copy;
  // `copy` is taken and its name built from source->name before push_back, which may reallocate
  // the vector and leave `source` dangling.
  auto saved = edit_cron_store([&](CronStoreFile& store) -> Result<bool> {
    const CronJob* source = find_job(store.jobs, *id);
    if (!source) return not_found(*id);
    copy = *source;
    // The copy must get a new id from the store as it is under the lock; keeping the original's id
    // would give two jobs the same id.
    copy.id = unused_job_id(store.jobs);
    const uint64_t now = now_millis();
    copy.name = fmt::format("{} (副本)", source->name);
    copy.created_at_ms = copy.updated_at_ms = now;
    // The copy has not run yet: none of the original's run state, not even
    // what the gateway recorded beside it, belongs to it.
    copy.state = CronJobState{};
    copy.state.next_run_at_ms = compute_next_run_ms(copy.schedule, now);
    // Only an object has keys to erase; any other stored value is kept as it is.
    if (copy.stored.is_object()) copy.stored.erase("state");
    store.jobs.push_back(copy);
    return true;
  });
  if (!saved) return std::move(saved).take_err();
  log::info(kLogTarget, "[Cron] Duplicated cron job: {} -> {}", *id, copy.id);
  return answer_job(copy);
}

Reply delete_cron_job(const Args& args) {
  auto id = args.get<std::string>("jobId");
  if (!id) return std::move(id).take_err();
  log::info(kLogTarget, "[Cron] Deleting cron job: {}", *id);
  auto saved = edit_cron_store([&](CronStoreFile& store) -> Result<bool> {
    // erase_if removes every job with this id, and a count of zero means no such job.
    const auto removed = std::erase_if(store.jobs, [&](const CronJob& j) { return j.id == *id; });
    if (removed == 0) return not_found(*id);
    return true;
  });
  if (!saved) return std::move(saved).take_err();
  log::info(kLogTarget, "[Cron] Deleted cron job: {}", *id);
  return command::answer_text(fmt::format("定时任务 '{}' 已删除", *id));
}

Reply get_cron_stats(const Args&) {
  log::info(kLogTarget, "[Cron] Getting cron stats...");
  auto store = read_cron_store();
  if (!store) return std::move(store).take_err();
  // Reads without an edit and takes the time once, so all the counts use the same `now`.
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
  auto store = read_cron_store();
  if (!store) return std::move(store).take_err();
  const CronJob* job = find_job(store->jobs, *id);
  if (!job) return not_found(*id);
  json::Value list = json::Value::array();
  const CronJobState& st = job->state;
  // The job keeps only its last run, so the history holds at most one entry. It is empty when the
  // job never ran or the limit is 0, and the default limit of 10 still gives that one entry.
  if (st.last_run_at_ms && limit->value_or(10) > 0) {
    json::Value entry = json::Value::object();
    // Missing parts of the last run are written as JSON null rather than left out.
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
  // Each job as stored, the gateway's keys included: an export is a backup.
  auto store = read_cron_store(true);
  if (!store) return std::move(store).take_err();
  json::Ordered jobs = json::Ordered::array();
  for (const auto& job : store->jobs) jobs.push_back(cron_job_stored_json(job));
  // Formatting can fail, and that failure is answered as an export error.
  auto text = json::try_pretty(jobs);
  if (!text) return err(fmt::format("导出失败: {}", text.error()));
  log::info(kLogTarget, "[Cron] Exported {} jobs", store->jobs.size());
  return command::answer_text(*text);
}

Reply import_cron_jobs(const Args& args) {
  auto text = args.get<std::string>("jobsJson");
  if (!text) return std::move(text).take_err();
  log::info(kLogTarget, "[Cron] Importing cron jobs...");
  // The text is parsed before the lock is taken, so an unreadable import never opens an edit.
  auto jobs = read_cron_jobs_text_keeping_unknown(*text);
  if (!jobs) return err(fmt::format("解析导入数据失败: {}", jobs.error()));
  // Counted before the edit moves the jobs out of *jobs.
  const size_t count = jobs->size();
  auto saved = edit_cron_store([&](CronStoreFile& store) -> Result<bool> {
    // One set of the taken ids for the whole import: checking each new id
    // against the whole list made a large import quadratic.
    std::unordered_set<std::string> taken;
    taken.reserve(store.jobs.size() + jobs->size());
    for (const auto& job : store.jobs) taken.insert(job.id);
    const uint64_t now = now_millis();
    for (auto& job : *jobs) {
      // Each imported job gets a fresh id, time stamps and next run, whatever the text held. Each
      // new id goes into `taken`, so two imported jobs can never share one.
      job.id = take_unused_job_id(taken);
      job.created_at_ms = job.updated_at_ms = now;
      job.state.next_run_at_ms = compute_next_run_ms(job.schedule, now);
    }
    // Jobs are large records: an empty store takes the imported list as it
    // is rather than moving each job over.
    if (store.jobs.empty()) {
      store.jobs = std::move(*jobs);
    } else {
      store.jobs.insert(store.jobs.end(), std::make_move_iterator(jobs->begin()),
                        std::make_move_iterator(jobs->end()));
    }
    return true;
  });
  if (!saved) return std::move(saved).take_err();
  log::info(kLogTarget, "[Cron] Imported {} jobs", count);
  // The reply lists every job in the store returned by the edit, not only the imported ones.
  return command::answer_record(make_job_list(std::move(saved->jobs)));
}

Reply validate_cron_expression(const Args& args) {
  auto expr = args.get<std::string>("expr");
  if (!expr) return std::move(expr).take_err();
  auto tz = args.get_opt<std::string>("tz");
  if (!tz) return std::move(tz).take_err();
  log::info(kLogTarget, "[Cron] Validating cron expression: {}", *expr);
  // An absent tz passes nullopt, which validate_expression reads as UTC.
  return command::answer_record(validate_expression(*expr, now_millis(), *tz));
}

}  // namespace marlune::cron
