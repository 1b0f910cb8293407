#pragma once
// Scheduled jobs: the commands the jobs page calls.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "command/command.hpp"
#include "commands/cron/store.hpp"

namespace marlune::cron {

struct CronJobList {
  std::vector<CronJob> jobs;
  uint64_t total = 0;
  uint64_t enabled_count = 0;
  uint64_t running_count = 0;
};
MARLUNE_RECORD(CronJobList, rec::req("jobs", &CronJobList::jobs),
               rec::req("total", &CronJobList::total),
               rec::req("enabledCount", &CronJobList::enabled_count),
               rec::req("runningCount", &CronJobList::running_count));

struct CreateCronJobParams {
  std::string name;
  CronSchedule schedule;
  CronPayload payload;
  std::optional<std::string> agent_id;
  std::optional<std::string> session_target;
  std::optional<std::string> wake_mode;
  std::optional<CronDelivery> delivery;
  std::optional<CronFailureAlert> failure_alert;
  std::optional<bool> delete_after_run;
  std::optional<std::string> session_key;
  std::optional<bool> enabled;
};
MARLUNE_RECORD(CreateCronJobParams, rec::req("name", &CreateCronJobParams::name),
               rec::req("schedule", &CreateCronJobParams::schedule),
               rec::req("payload", &CreateCronJobParams::payload),
               rec::opt("agentId", &CreateCronJobParams::agent_id),
               rec::opt("sessionTarget", &CreateCronJobParams::session_target),
               rec::opt("wakeMode", &CreateCronJobParams::wake_mode),
               rec::opt("delivery", &CreateCronJobParams::delivery),
               rec::opt("failureAlert", &CreateCronJobParams::failure_alert),
               rec::opt("deleteAfterRun", &CreateCronJobParams::delete_after_run),
               rec::opt("sessionKey", &CreateCronJobParams::session_key),
               rec::opt("enabled", &CreateCronJobParams::enabled));

struct UpdateCronJobParams {
  std::string job_id;
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<CronSchedule> schedule;
  std::optional<CronPayload> payload;
  std::optional<std::string> agent_id;
  std::optional<std::string> session_target;
  std::optional<std::string> wake_mode;
  std::optional<CronDelivery> delivery;
  std::optional<CronFailureAlert> failure_alert;
  std::optional<bool> delete_after_run;
  std::optional<std::string> session_key;
};
MARLUNE_RECORD(UpdateCronJobParams, rec::req("jobId", &UpdateCronJobParams::job_id),
               rec::opt("name", &UpdateCronJobParams::name),
               rec::opt("enabled", &UpdateCronJobParams::enabled),
               rec::opt("schedule", &UpdateCronJobParams::schedule),
               rec::opt("payload", &UpdateCronJobParams::payload),
               rec::opt("agentId", &UpdateCronJobParams::agent_id),
               rec::opt("sessionTarget", &UpdateCronJobParams::session_target),
               rec::opt("wakeMode", &UpdateCronJobParams::wake_mode),
               rec::opt("delivery", &UpdateCronJobParams::delivery),
               rec::opt("failureAlert", &UpdateCronJobParams::failure_alert),
               rec::opt("deleteAfterRun", &UpdateCronJobParams::delete_after_run),
               rec::opt("sessionKey", &UpdateCronJobParams::session_key));

struct CronStats {
  uint64_t total = 0, enabled = 0, disabled = 0, running = 0, pending = 0;
  uint64_t recent_success = 0, recent_error = 0, runs_last_24h = 0;
};
MARLUNE_RECORD(CronStats, rec::req("total", &CronStats::total),
               rec::req("enabled", &CronStats::enabled), rec::req("disabled", &CronStats::disabled),
               rec::req("running", &CronStats::running), rec::req("pending", &CronStats::pending),
               rec::req("recentSuccess", &CronStats::recent_success),
               rec::req("recentError", &CronStats::recent_error),
               rec::req("runsLast24h", &CronStats::runs_last_24h));

struct CronValidation {
  bool valid = false;
  std::optional<std::string> error;
  std::vector<uint64_t> next_runs;
  std::optional<std::string> description;
};
MARLUNE_RECORD(CronValidation, rec::req("valid", &CronValidation::valid),
               rec::opt_skip("error", &CronValidation::error),
               rec::req("nextRuns", &CronValidation::next_runs),
               rec::opt_skip("description", &CronValidation::description));

// The one way to change the job store, for the job commands and for the
// chat's clean-up of a deleted session's jobs. Holds the store's lock, for
// threads and other copies of the program alike, from the read to the write:
// reads the store (with what the gateway wrote beside each job), runs `edit`,
// and writes the store when `edit` answers true. The store is not written
// when `edit` fails or answers false (its folder and lock file are made all
// the same); read and write errors come back as their texts. Answers the store as it stands after the edit. Not recursive: `edit`
// must not start another edit or read.
Result<CronStoreFile> edit_cron_store(const std::function<Result<bool>(CronStoreFile& store)>& edit);
// A read under the same lock, so that it never falls between the read and
// the write of another copy's edit. It creates nothing: a missing store reads
// as empty, and a lock file that is not there or cannot be used is done
// without. `keep_unknown` keeps the gateway's keys beside each job, as an
// edit does (CronJob::stored).
Result<CronStoreFile> read_cron_store(bool keep_unknown = false);

// Counting and history over a loaded store, at a given now.
CronJobList make_job_list(std::vector<CronJob> jobs);
CronStats count_stats(const std::vector<CronJob>& jobs, uint64_t now);
// The next runs are the ones of `tz` when it names a zone (UTC without it,
// or when it is empty); a name that is no zone of the system is an error of
// the answer.
CronValidation validate_expression(const std::string& expr, uint64_t now,
                                   const std::optional<std::string>& tz = std::nullopt);
// Where candidate ids come from: fresh random ids, unless a test needs
// collisions it can count on.
using JobIdSource = std::string (*)();
// A fresh id that no job of the list holds.
std::string unused_job_id(const std::vector<CronJob>& jobs, JobIdSource draw = nullptr);
// A fresh id not in `taken`, which it joins: for many new ids at once.
std::string take_unused_job_id(std::unordered_set<std::string>& taken, JobIdSource draw = nullptr);

command::Reply get_cron_jobs(const command::Args& args);
command::Reply get_cron_job(const command::Args& args);
command::Reply create_cron_job(const command::Args& args);
command::Reply update_cron_job(const command::Args& args);
command::Reply toggle_cron_job(const command::Args& args);
command::Reply duplicate_cron_job(const command::Args& args);
command::Reply delete_cron_job(const command::Args& args);
command::Reply get_cron_stats(const command::Args& args);
command::Reply get_cron_job_history(const command::Args& args);
command::Reply export_cron_jobs(const command::Args& args);
command::Reply import_cron_jobs(const command::Args& args);
command::Reply validate_cron_expression(const command::Args& args);
command::Reply get_cron_run_logs(const command::Args& args);
command::Reply get_cron_run_log_files(const command::Args& args);
command::Reply get_cron_run_log_file_content(const command::Args& args);
command::Reply run_cron_job(const command::Args& args);

}  // namespace marlune::cron
