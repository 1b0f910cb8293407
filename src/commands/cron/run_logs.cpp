// The gateway's run logs, cron/runs/<job id>.jsonl, read only. The gateway
// appends while we read, so a broken line is skipped, never an error.
#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "commands/cron/cron.hpp"
#include "commands/cron/run_logs.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "gateway/paths.hpp"

namespace marlune::cron {

using command::Args;
using command::Reply;

namespace {

bool blank(std::string_view line) {
  for (char c : line)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// Calls fn(line, index) for each line that is not blank; a "\r" before the
// "\n" belongs to the line break.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  std::size_t pos = 0, index = 0;
  while (pos < text.size()) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const std::size_t end = nl ? static_cast<const char*>(nl) - text.data() : text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank(line)) fn(line, index++);
    pos = end + 1;
  }
}

// The "ts" of a line written the gateway's way, {"ts":123,...}, without
// reading the rest; nullopt for any other form. Only a line read whole
// counts, so a wrong guess costs a full read, never a wrong answer.
std::optional<uint64_t> quick_ts(std::string_view line) {
  constexpr std::string_view kHead = "{\"ts\":";
  if (!line.starts_with(kHead)) return std::nullopt;
  std::size_t i = kHead.size();
  while (i < line.size() && line[i] == ' ') ++i;
  uint64_t v = 0;
  std::size_t digits = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    if (digits == 19) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(line[i] - '0');
    ++digits;
    ++i;
  }
  if (digits == 0 || (digits > 1 && line[kHead.size()] == '0')) return std::nullopt;
  if (i >= line.size() || (line[i] != ',' && line[i] != '}' && line[i] != ' ')) return std::nullopt;
  return v;
}

}  // namespace

std::string cron_runs_dir() { return gateway::get_gateway_home() + "/cron/runs"; }
std::string run_log_path(const std::string& job_id) { return cron_runs_dir() + "/" + job_id + ".jsonl"; }

Result<std::string> read_log_text(const std::string& path) {
  auto text = fs::read_file(path);
  if (!text) return err(fmt::format("读取日志文件失败: {}", text.error()));
  if (!text::is_valid_utf8(*text)) return err("读取日志文件失败: stream did not contain valid UTF-8");
  return text;
}

std::vector<CronRunLogEntry> newest_run_log_entries(std::string_view text, std::size_t limit) {
  struct Line {
    uint64_t ts;
    std::size_t index;
    std::string_view text;
    bool guessed;
  };
  std::vector<Line> lines;
  std::vector<CronRunLogEntry> out;
  for_each_line(text, [&](std::string_view line, std::size_t index) {
    if (auto ts = quick_ts(line)) {
      lines.push_back({*ts, index, line, true});
      return;
    }
    // Any other layout is read whole here.
    auto entry = rec::decode_text<CronRunLogEntry>(line);
    if (entry) lines.push_back({entry->ts, index, line, false});
  });
  auto newer = [](const Line& a, const Line& b) { return a.ts != b.ts ? a.ts > b.ts : a.index < b.index; };
  if (limit >= lines.size()) {
    std::sort(lines.begin(), lines.end(), newer);
    for (const Line& l : lines) {
      auto entry = rec::decode_text<CronRunLogEntry>(l.text);
      if (entry && entry->ts == l.ts) out.push_back(std::move(*entry));
    }
    return out;
  }
  // Most lines are read whole only when they are among the newest; a line
  // that then fails to read makes room for the next one.
  std::size_t window = std::min(lines.size(), limit + limit / 4 + 8);
  std::size_t sorted = 0;
  while (out.size() < limit && sorted < lines.size()) {
    if (window > sorted) {
      std::partial_sort(lines.begin() + static_cast<std::ptrdiff_t>(sorted),
                        lines.begin() + static_cast<std::ptrdiff_t>(window), lines.end(), newer);
    }
    for (; sorted < window && out.size() < limit; ++sorted) {
      auto entry = rec::decode_text<CronRunLogEntry>(lines[sorted].text);
      if (entry && entry->ts == lines[sorted].ts) out.push_back(std::move(*entry));
    }
    window = std::min(lines.size(), window * 2 + 8);
  }
  return out;
}

Result<std::vector<CronRunLogEntry>> read_run_log_entries(const std::string& path, std::size_t limit) {
  auto text = read_log_text(path);
  if (!text) return std::move(text).take_err();
  return newest_run_log_entries(*text, limit);
}

uint64_t count_log_lines(std::string_view text) {
  uint64_t n = 0;
  for_each_line(text, [&](std::string_view, std::size_t) { ++n; });
  return n;
}

Reply get_cron_run_logs(const Args& args) {
  auto id = args.get<std::string>("jobId");
  if (!id) return std::move(id).take_err();
  auto limit_arg = args.get_opt<uint64_t>("limit");
  if (!limit_arg) return std::move(limit_arg).take_err();
  const std::size_t limit = limit_arg->has_value() ? std::min<uint64_t>(**limit_arg, 200) : 50;
  log::info(kLogTarget, "[Cron] Reading Brimhold run logs for job: {}, limit: {}", *id, limit);
  log::info(kLogTarget, "[Cron] 获取 Brimhold 执行日志文件路径 for job: {}", *id);
  const std::string path = run_log_path(*id);
  log::info(kLogTarget, "[Cron] Brimhold 执行日志文件路径: {}", path);
  CronRunLogPage page;
  // A job id is one file name inside the runs folder, never a path.
  if (!is_log_name(*id) || !fs::exists_lstat(path)) return command::answer_record(page);
  auto entries = read_run_log_entries(path, limit);
  if (!entries) return std::move(entries).take_err();
  page.entries = std::move(*entries);
  page.total = page.entries.size();
  return command::answer_record(page);
}

Reply get_cron_run_log_files(const Args&) {
  log::info(kLogTarget, "[Cron] Getting Brimhold run log files list");
  const std::string dir = cron_runs_dir();
  CronRunLogFileList list;
  if (!fs::exists_lstat(dir)) return command::answer_record(list);
  namespace sfs = std::filesystem;
  std::error_code ec;
  sfs::directory_iterator it(dir, ec);
  if (ec) return err(fmt::format("读取日志目录失败: {}", fs::os_error_text(ec.value())));
  for (; it != sfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "jsonl") continue;
    const std::string stem = name.substr(0, dot);
    if (!text::is_valid_utf8(stem)) continue;
    CronRunLogFile file;
    file.name = stem;
    const std::string path = dir + "/" + name;
    file.path = text::is_valid_utf8(path) ? path : "";
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      file.size = static_cast<uint64_t>(st.st_size);
      if (st.st_mtim.tv_sec >= 0) {
        file.modified_ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 +
                           static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
      }
    }
    if (auto text = fs::read_file(path); text && text::is_valid_utf8(*text)) {
      file.entry_count = count_log_lines(*text);
    }
    list.files.push_back(std::move(file));
  }
  std::stable_sort(list.files.begin(), list.files.end(),
                   [](const CronRunLogFile& a, const CronRunLogFile& b) { return a.modified_ms > b.modified_ms; });
  list.total = list.files.size();
  log::info(kLogTarget, "[Cron] Found {} run log files", list.total);
  return command::answer_record(list);
}

Reply get_cron_run_log_file_content(const Args& args) {
  auto name = args.get<std::string>("fileName");
  if (!name) return std::move(name).take_err();
  log::info(kLogTarget, "[Cron] Reading run log file content: {}", *name);
  const std::string path = cron_runs_dir() + "/" + *name + ".jsonl";
  if (!is_log_name(*name) || !fs::exists_lstat(path)) return err(fmt::format("日志文件 '{}' 不存在", *name));
  auto entries = read_run_log_entries(path, SIZE_MAX);
  if (!entries) return std::move(entries).take_err();
  log::info(kLogTarget, "[Cron] Read {} entries from file: {}", entries->size(), *name);
  CronRunLogPage page;
  page.entries = std::move(*entries);
  page.total = page.entries.size();
  return command::answer_record(page);
}

}  // namespace marlune::cron
