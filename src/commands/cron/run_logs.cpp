// The gateway's run logs, cron/runs/<job id>.jsonl, read only. The gateway
// appends while we read, so a broken line is skipped, never an error.
#include <limits.h>
#include <fmt/core.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The newest lines seen so far, at most `capacity`, by their time stamp
// (equal times: the earlier line counts as newer). Only each line's leading
// "ts" is known here; lines are read whole once the newest are known.
// A held line points into the caller's text until own_texts() copies it,
// which a reader of blocks calls before it reuses a block.
class NewestLines {
 public:
  explicit NewestLines(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }
  // True once a readable-looking line was left out for want of room.
  bool dropped() const { return dropped_; }
  // Whether a line with this time stamp, later in the file than every line
  // seen, would be kept.
  bool wants(uint64_t ts) const {
    return held_.size() < capacity_ || (capacity_ > 0 && ts > held_.front().ts);
  }

  void add(std::string_view line, std::size_t index, uint64_t ts) {
    if (!wants(ts)) {
      dropped_ = true;
      return;
    }
    if (held_.size() < capacity_) {
      held_.push_back({ts, index, line, {}, false});
      std::push_heap(held_.begin(), held_.end(), newer);
      return;
    }
    dropped_ = true;
    std::pop_heap(held_.begin(), held_.end(), newer);
    Held& slot = held_.back();
    slot.ts = ts;
    slot.index = index;
    slot.view = line;
    slot.owned = false;  // keeps the string's buffer for the next copy
    std::push_heap(held_.begin(), held_.end(), newer);
  }

  void own_texts() {
    for (Held& h : held_) {
      if (h.owned) continue;
      h.copy.assign(h.view.data(), h.view.size());
      h.owned = true;
    }
  }

  // Reads the held lines whole, newest first, until `limit` entries are
  // read; a line that does not read is passed over. Answers the entries and
  // whether every held line was tried.
  std::vector<CronRunLogEntry> read_newest(std::size_t limit) {
    std::sort(held_.begin(), held_.end(), newer);
    std::vector<CronRunLogEntry> out;
    for (const Held& h : held_) {
      if (out.size() >= limit) break;
      auto entry = rec::decode_text<CronRunLogEntry>(h.owned ? std::string_view(h.copy) : h.view);
      if (entry && entry->ts == h.ts) out.push_back(std::move(*entry));
    }
    return out;
  }

 private:
  struct Held {
    uint64_t ts;
    std::size_t index;
    std::string_view view;
    std::string copy;
    bool owned;
  };
  // The heap's top is the oldest held line.
  static bool newer(const Held& a, const Held& b) { return a.ts != b.ts ? a.ts > b.ts : a.index < b.index; }

  std::size_t capacity_;
  bool dropped_ = false;
  std::vector<Held> held_;
};

// Offers one line that is not blank to `newest`. A line in the gateway's
// layout is judged by its leading "ts" alone; any other layout is read
// whole to find its time stamp.
void offer_line(std::string_view line, std::size_t index, NewestLines& newest) {
  if (auto ts = quick_ts(line)) {
    newest.add(line, index, *ts);
    return;
  }
  if (auto entry = rec::decode_text<CronRunLogEntry>(line)) newest.add(line, index, entry->ts);
}

// Room for some guessed lines that then do not read, beyond the limit.
std::size_t first_capacity(std::size_t limit) {
  if (limit == 0) return 0;
  if (limit > (SIZE_MAX - 8) / 2) return SIZE_MAX;
  return limit + limit / 4 + 8;
}

// The newest `limit` readable entries of the lines that `scan` offers to a
// NewestLines; when guessed lines fail to read and lines were left out, the
// scan runs again with more room. `scan` answers an error text or nothing.
template <class Scan>
Result<std::vector<CronRunLogEntry>> newest_entries(std::size_t limit, Scan&& scan) {
  std::size_t capacity = first_capacity(limit);
  for (;;) {
    NewestLines newest(capacity);
    if (auto st = scan(newest); !st) return std::move(st).take_err();
    std::vector<CronRunLogEntry> out = newest.read_newest(limit);
    if (out.size() >= limit || !newest.dropped()) return out;
    capacity = capacity > SIZE_MAX / 2 ? SIZE_MAX : capacity * 2;
  }
}

// The longest job id or file name whose log, the name and ".jsonl", is one
// file name.
constexpr std::size_t kLongestLogName = NAME_MAX - 6;

constexpr std::string_view kNotUtf8 = "读取日志文件失败: stream did not contain valid UTF-8";
constexpr std::size_t kBlock = 1u << 20;

Err read_error(int e) { return err(fmt::format("读取日志文件失败: {}", fs::os_error_text(e))); }

// An open descriptor of the log, for the caller to own. A FIFO, socket or
// device among the logs is refused at once, never waited on.
Result<int> open_log(const std::string& path) {
  auto fd = fs::open_regular_file(path);
  if (!fd) return err("读取日志文件失败: " + fd.error());
  return fd;
}

// Reads up to `room` bytes, retrying EINTR; 0 at the end of the file.
Result<std::size_t> read_some(int fd, char* into, std::size_t room) {
  for (;;) {
    const ssize_t n = ::read(fd, into, room);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return read_error(errno);
  }
}

// The length of `text` without a UTF-8 sequence cut short at its end: the
// rest of it is still to come (or, at the end of a file, never came).
std::size_t whole_sequences(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if (c < 0x80) return n;
    if (c < 0xC0) continue;  // a continuation byte: look further back
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return len > back ? n - back : n;
  }
  return n;
}

// Reads the file in large blocks and offers each line that is not blank to
// `newest`, without holding the whole file: a line is split off with memchr
// and only its leading "ts" looked at. Every finished line must be UTF-8, as
// when the file was read at once; the last line, not yet ended by a line
// break, may be one the gateway is still writing, and one cut inside a
// character is passed over.
Status scan_log_file(const std::string& path, NewestLines& newest) {
  auto opened = open_log(path);
  if (!opened) return std::move(opened).take_err();
  const fs::UniqueFd fd(*opened);
  std::string buf(kBlock, '\0');
  std::size_t filled = 0;  // bytes in buf; [0, filled) starts at a line start
  std::size_t index = 0;
  bool eof = false;
  while (!eof) {
    if (filled == buf.size()) buf.resize(buf.size() * 2);  // one line longer than the block
    auto n = read_some(fd.fd, buf.data() + filled, buf.size() - filled);
    if (!n) return std::move(n).take_err();
    eof = *n == 0;
    filled += *n;
    // Whole lines only, unless the file has ended; a line break is never
    // inside a UTF-8 sequence, so the check can stop at one.
    const char* data = buf.data();
    const char* last = static_cast<const char*>(::memrchr(data, '\n', filled));
    const std::size_t finished = last ? static_cast<std::size_t>(last - data) + 1 : 0;
    std::size_t usable = finished;
    if (eof) {
      const std::string_view unfinished(data + finished, filled - finished);
      if (text::is_valid_utf8(unfinished)) usable = filled;
      filled = usable;
    } else if (!last) {
      continue;
    }
    const std::string_view chunk(buf.data(), usable);
    if (!text::is_valid_utf8(chunk)) return err(std::string(kNotUtf8));
    if (newest.capacity() > 0) {
      for_each_line(chunk, [&](std::string_view line, std::size_t) { offer_line(line, index++, newest); });
      newest.own_texts();
    }
    std::memmove(buf.data(), buf.data() + usable, filled - usable);
    filled -= usable;
  }
  return {};
}

}  // namespace

std::string cron_runs_dir() { return gateway::get_gateway_home() + "/cron/runs"; }
std::string run_log_path(const std::string& job_id) { return cron_runs_dir() + "/" + job_id + ".jsonl"; }

std::vector<CronRunLogEntry> newest_run_log_entries(std::string_view text, std::size_t limit) {
  auto entries = newest_entries(limit, [&](NewestLines& newest) -> Status {
    for_each_line(text, [&](std::string_view line, std::size_t index) { offer_line(line, index, newest); });
    return {};
  });
  return entries ? std::move(*entries) : std::vector<CronRunLogEntry>{};
}

Result<std::vector<CronRunLogEntry>> read_run_log_entries(const std::string& path, std::size_t limit) {
  return newest_entries(limit, [&](NewestLines& newest) { return scan_log_file(path, newest); });
}

Result<uint64_t> count_log_file_lines(const std::string& path) {
  auto opened = open_log(path);
  if (!opened) return std::move(opened).take_err();
  const fs::UniqueFd fd(*opened);
  // One block, whatever the length of a line: only whether the current line
  // holds anything but white space is carried over, with the bytes of a
  // character that a block boundary cut.
  std::string buf(kBlock + 4, '\0');
  std::size_t carried = 0;
  uint64_t count = 0;
  bool content = false;
  // The current line holds bytes that are not UTF-8. A finished line like
  // that makes the file unreadable, as for the reader; the last line, not
  // yet ended, is one the reader passes over, so it is not counted.
  bool broken = false;
  for (;;) {
    auto n = read_some(fd.fd, buf.data() + carried, kBlock);
    if (!n) return std::move(n).take_err();
    if (*n == 0) break;
    const std::size_t filled = carried + *n;
    // Cut between characters, so each piece of a line is checked on its own.
    const std::size_t whole = whole_sequences(std::string_view(buf.data(), filled));
    const std::string_view chunk(buf.data(), whole);
    std::size_t pos = 0;
    for (;;) {
      const void* nl = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
      const std::size_t end = nl ? static_cast<const char*>(nl) - chunk.data() : chunk.size();
      const std::string_view piece = chunk.substr(pos, end - pos);
      if (!broken && !text::is_valid_utf8(piece)) broken = true;
      if (!content && !blank(piece)) content = true;
      if (!nl) break;
      if (broken) return err(std::string(kNotUtf8));
      count += content ? 1 : 0;
      content = false;
      pos = end + 1;
    }
    std::memmove(buf.data(), buf.data() + whole, filled - whole);
    carried = filled - whole;
  }
  // A character cut short at the end, or a byte that is never UTF-8: the
  // last line is still being written, and the reader skips it.
  if (carried == 0 && content && !broken) ++count;
  return count;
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
  if (!is_log_name(*id)) return command::answer_record(page);
  if (id->size() > kLongestLogName)
    return err(fmt::format("定时任务 ID 过长: {} 字节，最多 {} 字节", id->size(), kLongestLogName));
  if (!fs::exists_lstat(path)) return command::answer_record(page);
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
    if (auto count = count_log_file_lines(path)) file.entry_count = *count;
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
  if (is_log_name(*name) && name->size() > kLongestLogName)
    return err(fmt::format("日志文件名过长: {} 字节，最多 {} 字节", name->size(), kLongestLogName));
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
