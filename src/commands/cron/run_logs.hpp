#pragma once
// The gateway's run logs: one JSON line per logged run event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "core/result.hpp"

namespace marlune::cron {

struct CronRunLogEntry {
  uint64_t ts = 0;
  std::string job_id;
  std::optional<std::string> job_name;
  std::string action;
  std::optional<std::string> status, error, summary;
  std::optional<uint64_t> run_at_ms, duration_ms, next_run_at_ms;
  std::optional<std::string> delivery_status, session_id, session_key, model, provider;
};
MARLUNE_RECORD(CronRunLogEntry, rec::req("ts", &CronRunLogEntry::ts),
               rec::req("jobId", &CronRunLogEntry::job_id),
               rec::opt_skip("jobName", &CronRunLogEntry::job_name),
               rec::req("action", &CronRunLogEntry::action),
               rec::opt_skip("status", &CronRunLogEntry::status),
               rec::opt_skip("error", &CronRunLogEntry::error),
               rec::opt_skip("summary", &CronRunLogEntry::summary),
               rec::opt_skip("runAtMs", &CronRunLogEntry::run_at_ms),
               rec::opt_skip("durationMs", &CronRunLogEntry::duration_ms),
               rec::opt_skip("nextRunAtMs", &CronRunLogEntry::next_run_at_ms),
               rec::opt_skip("deliveryStatus", &CronRunLogEntry::delivery_status),
               rec::opt_skip("sessionId", &CronRunLogEntry::session_id),
               rec::opt_skip("sessionKey", &CronRunLogEntry::session_key),
               rec::opt_skip("model", &CronRunLogEntry::model),
               rec::opt_skip("provider", &CronRunLogEntry::provider));

struct CronRunLogPage {
  std::vector<CronRunLogEntry> entries;
  uint64_t total = 0;
  bool has_more = false;
};
MARLUNE_RECORD(CronRunLogPage, rec::req("entries", &CronRunLogPage::entries),
               rec::req("total", &CronRunLogPage::total),
               rec::req("hasMore", &CronRunLogPage::has_more));

struct CronRunLogFile {
  std::string name;
  std::string path;
  uint64_t size = 0;
  uint64_t modified_ms = 0;
  uint64_t entry_count = 0;
};
MARLUNE_RECORD(CronRunLogFile, rec::req("name", &CronRunLogFile::name),
               rec::req("path", &CronRunLogFile::path), rec::req("size", &CronRunLogFile::size),
               rec::req("modifiedMs", &CronRunLogFile::modified_ms),
               rec::req("entryCount", &CronRunLogFile::entry_count));

struct CronRunLogFileList {
  std::vector<CronRunLogFile> files;
  uint64_t total = 0;
};
MARLUNE_RECORD(CronRunLogFileList, rec::req("files", &CronRunLogFileList::files),
               rec::req("total", &CronRunLogFileList::total));

std::string cron_runs_dir();
std::string run_log_path(const std::string& job_id);
// A job id or file name names one file inside the runs folder: no "/" and
// no NUL.
inline bool is_log_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}
// The readable entries of a log text, newest first (equal times keep their
// order in the file), at most `limit`.
std::vector<CronRunLogEntry> newest_run_log_entries(std::string_view text, std::size_t limit);
Result<std::vector<CronRunLogEntry>> read_run_log_entries(const std::string& path, std::size_t limit);
// The lines of a log file that are not blank, readable or not, read in
// blocks. A finished line that is not UTF-8 is an error; a last line not
// yet ended by a line break that is not UTF-8 (cut inside a character, or
// holding a bad byte anywhere) is not counted, as the reader skips it.
Result<uint64_t> count_log_file_lines(const std::string& path);

}  // namespace marlune::cron
