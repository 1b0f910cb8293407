#pragma once
// The gateway's job store cron/jobs.json and its records. The gateway runs
// the jobs and writes their run state; Marlune edits the same file in place,
// so the reader is strict and the writer keeps the gateway's layout.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace marlune::cron {

inline constexpr std::string_view kLogTarget = "marlune::commands::cron";

struct CronSchedule {
  enum class Kind { At, Every, Cron };
  Kind kind = Kind::At;
  std::string at;                       // At
  uint64_t every_ms = 0;                // Every
  std::optional<uint64_t> anchor_ms;    // Every
  std::string expr;                     // Cron
  std::optional<std::string> tz;        // Cron
  std::optional<uint64_t> stagger_ms;   // Cron
};
// The "kind" key names the variant; the other variants' members are unused.
MARLUNE_TAGGED(CronSchedule, "kind", &CronSchedule::kind,
               rec::alt("at", "CronSchedule::At", CronSchedule::Kind::At,
                        rec::req("at", &CronSchedule::at)),
               rec::alt("every", "CronSchedule::Every", CronSchedule::Kind::Every,
                        rec::req("everyMs", &CronSchedule::every_ms),
                        rec::opt_skip("anchorMs", &CronSchedule::anchor_ms)),
               rec::alt("cron", "CronSchedule::Cron", CronSchedule::Kind::Cron,
                        rec::req("expr", &CronSchedule::expr),
                        rec::opt_skip("tz", &CronSchedule::tz),
                        rec::opt_skip("staggerMs", &CronSchedule::stagger_ms)));

struct CronPayload {
  enum class Kind { SystemEvent, AgentTurn };
  Kind kind = Kind::SystemEvent;
  std::string text;  // SystemEvent
  // AgentTurn
  std::string message;
  std::optional<std::string> model;
  std::vector<std::string> fallbacks;
  std::optional<std::string> thinking;
  std::optional<uint32_t> timeout_seconds;
  std::optional<bool> allow_unsafe_external_content;
  std::optional<bool> light_context;
  std::optional<bool> deliver;
  std::optional<std::string> channel;
  std::optional<std::string> to;
  std::optional<bool> best_effort_deliver;
};
MARLUNE_TAGGED(CronPayload, "kind", &CronPayload::kind,
               rec::alt("systemEvent", "CronPayload::SystemEvent", CronPayload::Kind::SystemEvent,
                        rec::req("text", &CronPayload::text)),
               rec::alt("agentTurn", "CronPayload::AgentTurn", CronPayload::Kind::AgentTurn,
                        rec::req("message", &CronPayload::message),
                        rec::opt_skip("model", &CronPayload::model),
                        rec::def_skip_empty("fallbacks", &CronPayload::fallbacks),
                        rec::opt_skip("thinking", &CronPayload::thinking),
                        rec::opt_skip("timeoutSeconds", &CronPayload::timeout_seconds),
                        rec::opt_skip("allowUnsafeExternalContent",
                                      &CronPayload::allow_unsafe_external_content),
                        rec::opt_skip("lightContext", &CronPayload::light_context),
                        rec::opt_skip("deliver", &CronPayload::deliver),
                        rec::opt_skip("channel", &CronPayload::channel),
                        rec::opt_skip("to", &CronPayload::to),
                        rec::opt_skip("bestEffortDeliver", &CronPayload::best_effort_deliver)));

struct CronFailureDestination {
  std::optional<std::string> channel, to, account_id, mode;
};
MARLUNE_RECORD(CronFailureDestination, rec::opt_skip("channel", &CronFailureDestination::channel),
               rec::opt_skip("to", &CronFailureDestination::to),
               rec::opt_skip("accountId", &CronFailureDestination::account_id),
               rec::opt_skip("mode", &CronFailureDestination::mode));

struct CronDelivery {
  std::optional<std::string> mode, channel, to, account_id;
  std::optional<bool> best_effort;
  std::optional<CronFailureDestination> failure_destination;
};
MARLUNE_RECORD(CronDelivery, rec::opt_skip("mode", &CronDelivery::mode),
               rec::opt_skip("channel", &CronDelivery::channel),
               rec::opt_skip("to", &CronDelivery::to),
               rec::opt_skip("accountId", &CronDelivery::account_id),
               rec::opt_skip("bestEffort", &CronDelivery::best_effort),
               rec::opt_skip("failureDestination", &CronDelivery::failure_destination));

struct CronFailureAlert {
  std::optional<uint32_t> after;
  std::optional<std::string> channel, to;
  std::optional<uint64_t> cooldown_ms;
  std::optional<std::string> mode, account_id;
};
MARLUNE_RECORD(CronFailureAlert, rec::opt_skip("after", &CronFailureAlert::after),
               rec::opt_skip("channel", &CronFailureAlert::channel),
               rec::opt_skip("to", &CronFailureAlert::to),
               rec::opt_skip("cooldownMs", &CronFailureAlert::cooldown_ms),
               rec::opt_skip("mode", &CronFailureAlert::mode),
               rec::opt_skip("accountId", &CronFailureAlert::account_id));

struct CronJobState {
  std::optional<uint64_t> next_run_at_ms, running_at_ms, last_run_at_ms;
  std::optional<std::string> last_run_status, last_status, last_error, last_error_reason;
  std::optional<uint64_t> last_duration_ms;
  std::optional<uint32_t> consecutive_errors;
  std::optional<uint64_t> last_failure_alert_at_ms;
  std::optional<uint32_t> schedule_error_count;
  std::optional<std::string> last_delivery_status, last_delivery_error;
  std::optional<bool> last_delivered;
};
MARLUNE_RECORD(CronJobState, rec::opt_skip("nextRunAtMs", &CronJobState::next_run_at_ms),
               rec::opt_skip("runningAtMs", &CronJobState::running_at_ms),
               rec::opt_skip("lastRunAtMs", &CronJobState::last_run_at_ms),
               rec::opt_skip("lastRunStatus", &CronJobState::last_run_status),
               rec::opt_skip("lastStatus", &CronJobState::last_status),
               rec::opt_skip("lastError", &CronJobState::last_error),
               rec::opt_skip("lastErrorReason", &CronJobState::last_error_reason),
               rec::opt_skip("lastDurationMs", &CronJobState::last_duration_ms),
               rec::opt_skip("consecutiveErrors", &CronJobState::consecutive_errors),
               rec::opt_skip("lastFailureAlertAtMs", &CronJobState::last_failure_alert_at_ms),
               rec::opt_skip("scheduleErrorCount", &CronJobState::schedule_error_count),
               rec::opt_skip("lastDeliveryStatus", &CronJobState::last_delivery_status),
               rec::opt_skip("lastDeliveryError", &CronJobState::last_delivery_error),
               rec::opt_skip("lastDelivered", &CronJobState::last_delivered));

struct CronJob {
  std::string id;
  std::string name;
  bool enabled = true;
  CronSchedule schedule;
  std::optional<std::string> agent_id;
  std::string session_target = "main";
  std::string wake_mode = "next-heartbeat";
  CronPayload payload;
  std::optional<CronDelivery> delivery;
  std::optional<CronFailureAlert> failure_alert;
  bool delete_after_run = false;
  std::optional<std::string> session_key;
  CronJobState state;
  uint64_t created_at_ms = 0;
  uint64_t updated_at_ms = 0;
  // What the store held for this job beyond the record: the keys this
  // program does not know (the gateway adds its own), and under "schedule",
  // "payload", "delivery", "failureAlert" and "state" the same for those
  // records. Null for a job made here. The store writers add these keys back
  // after the record's own (see cron_store_text).
  json::Ordered stored;
};
// The array form holds exactly the 15 values: the gateway's format fills no
// defaults there.
MARLUNE_RECORD(CronJob, rec::req("id", &CronJob::id), rec::req("name", &CronJob::name),
               rec::def("enabled", &CronJob::enabled), rec::req("schedule", &CronJob::schedule),
               rec::opt_skip("agentId", &CronJob::agent_id),
               rec::def("sessionTarget", &CronJob::session_target),
               rec::def("wakeMode", &CronJob::wake_mode), rec::req("payload", &CronJob::payload),
               rec::opt_skip("delivery", &CronJob::delivery),
               rec::opt_skip("failureAlert", &CronJob::failure_alert),
               rec::def("deleteAfterRun", &CronJob::delete_after_run),
               rec::opt_skip("sessionKey", &CronJob::session_key),
               rec::def("state", &CronJob::state), rec::req("createdAtMs", &CronJob::created_at_ms),
               rec::req("updatedAtMs", &CronJob::updated_at_ms));
MARLUNE_RECORD_EXACT_ARRAY(CronJob);

struct CronStoreFile {
  uint32_t version = 1;
  std::vector<CronJob> jobs;
  // The keys of the store's top level beyond "version" and "jobs"; null for
  // a new store.
  json::Ordered stored;
};
MARLUNE_RECORD(CronStoreFile, rec::req("version", &CronStoreFile::version),
               rec::req("jobs", &CronStoreFile::jobs));
MARLUNE_RECORD_EXACT_ARRAY(CronStoreFile);

std::string cron_store_path();
// A missing store reads as {version 1, no jobs} and creates nothing. Loading
// takes no lock: commands read through read_cron_store and change the store
// through edit_cron_store (cron.hpp). The jobs come with what the store held
// for them (CronJob::stored), so that a save keeps the gateway's keys.
Result<CronStoreFile> load_cron_store();
// Writes the whole store; a new file is created 0600 and missing folders
// 0700, as the store holds what the jobs' messages say.
Status save_cron_store(const CronStoreFile& store);

// Readers from text (errors carry " at line L column C") and from values
// already decoded (no position). The text readers leave `stored` empty; the
// "_keeping_unknown" ones fill it for each job (and the store's top).
Result<CronStoreFile> read_cron_store_text(std::string_view text);
Result<std::vector<CronJob>> read_cron_jobs_text(std::string_view text);
Result<CronStoreFile> read_cron_store_text_keeping_unknown(std::string_view text);
Result<std::vector<CronJob>> read_cron_jobs_text_keeping_unknown(std::string_view text);
Result<CronSchedule> read_cron_schedule(const json::Value& v);
Result<CronPayload> read_cron_payload(const json::Value& v);
Result<CronDelivery> read_cron_delivery(const json::Value& v);
Result<CronFailureAlert> read_cron_failure_alert(const json::Value& v);

// Writers: the same keys in the same order for both layouts. The store
// writers put each record's keys first, then the keys of `stored` that the
// record does not name, in their stored order.
json::Ordered cron_job_json(const CronJob& job);
json::Ordered cron_job_stored_json(const CronJob& job);        // with the kept keys
std::string cron_store_text(const CronStoreFile& store);       // store layout
std::string cron_jobs_store_text(const std::vector<CronJob>& jobs);  // store layout
std::string cron_job_result_text(const CronJob& job);          // result layout

std::string new_cron_job_id();
uint64_t now_millis();
inline std::string default_wake_mode() { return "next-heartbeat"; }

}  // namespace marlune::cron
