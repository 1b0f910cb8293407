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

struct CronFailureDestination {
  std::optional<std::string> channel, to, account_id, mode;
};

struct CronDelivery {
  std::optional<std::string> mode, channel, to, account_id;
  std::optional<bool> best_effort;
  std::optional<CronFailureDestination> failure_destination;
};

struct CronFailureAlert {
  std::optional<uint32_t> after;
  std::optional<std::string> channel, to;
  std::optional<uint64_t> cooldown_ms;
  std::optional<std::string> mode, account_id;
};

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
};

struct CronStoreFile {
  uint32_t version = 1;
  std::vector<CronJob> jobs;
};

std::string cron_store_path();
// A missing store reads as {version 1, no jobs} and creates nothing.
Result<CronStoreFile> load_cron_store();
Status save_cron_store(const CronStoreFile& store);

// Readers from text (errors carry " at line L column C") and from values
// already decoded (no position).
Result<CronStoreFile> read_cron_store_text(std::string_view text);
Result<std::vector<CronJob>> read_cron_jobs_text(std::string_view text);
Result<CronSchedule> read_cron_schedule(const json::Value& v);
Result<CronPayload> read_cron_payload(const json::Value& v);
Result<CronDelivery> read_cron_delivery(const json::Value& v);
Result<CronFailureAlert> read_cron_failure_alert(const json::Value& v);

// Writers: the same keys in the same order for both layouts.
json::Ordered cron_job_json(const CronJob& job);
std::string cron_store_text(const CronStoreFile& store);       // store layout
std::string cron_jobs_store_text(const std::vector<CronJob>& jobs);  // store layout
std::string cron_job_result_text(const CronJob& job);          // result layout

std::string new_cron_job_id();
uint64_t now_millis();
inline std::string default_wake_mode() { return "next-heartbeat"; }

}  // namespace marlune::cron
