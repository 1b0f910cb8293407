// The run-log reader reads a file in blocks and keeps only the newest lines:
// what it answers must be what reading every line whole and sorting gives,
// wherever the blocks happen to split the lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "command/command.hpp"
#include "commands/cron/cron.hpp"
#include "commands/cron/run_logs.hpp"
#include "core/text.hpp"
#include "support/memory_bound.hpp"
#include "support/processes.hpp"
#include "unit/gateway/client/test_support.hpp"

namespace marlune::cron {
namespace {

using Seen = std::vector<std::pair<uint64_t, std::string>>;  // ts, action

Seen seen(const std::vector<CronRunLogEntry>& entries) {
  Seen out;
  for (const auto& e : entries) out.emplace_back(e.ts, e.action);
  return out;
}

// Every line read whole, then a stable sort: the answer by definition.
Seen expected(const std::string& text, std::size_t limit) {
  std::vector<CronRunLogEntry> all;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end + 1;
    if (std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c); })) continue;
    if (auto e = rec::decode_text<CronRunLogEntry>(line)) all.push_back(std::move(*e));
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.ts > b.ts; });
  if (all.size() > limit) all.resize(limit);
  return seen(all);
}

std::string line(uint64_t ts, const std::string& action, std::size_t pad = 0) {
  return "{\"ts\":" + std::to_string(ts) + ",\"jobId\":\"j\",\"action\":\"" + action + "\",\"summary\":\"" +
         std::string(pad, 's') + "\"}";
}

constexpr std::size_t kMiB = 1u << 20;

struct Case {
  const char* name;
  std::function<std::string()> make;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"lines across block boundaries, oldest first",
       [] {
         std::string t;
         for (int i = 0; t.size() < 3 * kMiB; ++i) t += line(1000 + i, "a" + std::to_string(i), 997) + "\n";
         return t;
       }},
      {"a line longer than a block, the newest in the middle",
       [] {
         std::string t;
         for (int i = 0; i < 300; ++i) t += line(100 + i, "before" + std::to_string(i), 3000) + "\n";
         t += line(99999, "long", 3 * kMiB / 2) + "\n";
         for (int i = 0; i < 300; ++i) t += line(500 + i, "after" + std::to_string(i), 3000) + "\n";
         return t;
       }},
      {"equal time stamps over several blocks",
       [] {
         std::string t;
         for (int i = 0; t.size() < 3 * kMiB; ++i) t += line(i % 3 == 0 ? 7 : 5, "tie" + std::to_string(i), 1500) + "\n";
         return t;
       }},
      {"no line break after the newest line, CR LF breaks",
       [] {
         std::string t;
         for (int i = 0; t.size() < 2 * kMiB; ++i) t += line(10 + i, "crlf" + std::to_string(i), 700) + "\r\n";
         return t + "  \r\n\n" + line(1u << 30, "last");
       }},
      {"the newest lines do not read whole, other layouts, blank lines",
       [] {
         std::string t;
         for (int i = 0; t.size() < 2 * kMiB; ++i) {
           if (i % 5 == 0) {
             t += "{\"ts\":" + std::to_string(5000000 + i) + ",\"jobId\":\"j\"}\n";  // no action
           } else if (i % 7 == 0) {
             t += "{\"jobId\":\"j\",\"action\":\"other" + std::to_string(i) + "\",\"ts\":" + std::to_string(3000 + i) +
                  "}\n";
           } else if (i % 11 == 0) {
             t += "\t \n";
           } else {
             t += line(3000 + i, "ok" + std::to_string(i), 600) + "\n";
           }
         }
         // More unreadable newest lines than any first guess holds.
         for (int i = 0; i < 600; ++i) t += "{\"ts\":" + std::to_string(9000000 + i) + ",\"ts\":1,\"jobId\":\"j\",\"action\":\"dup\"}\n";
         return t + "{\"ts\":9999999,\"jobId\":\"j\",\"action\":\"half";
       }},
  };
  return all;
}

TEST(CronRunLogReader, AgreesWithReadingEveryLineWhole) {
  testing::TempHome home;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string text = c.make();
    home.write("cron/runs/j.jsonl", text);
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{50}, std::size_t{200}, SIZE_MAX}) {
      SCOPED_TRACE(limit);
      const Seen want = expected(text, limit);
      auto got = read_run_log_entries(run_log_path("j"), limit);
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(seen(*got), want);
      EXPECT_EQ(seen(newest_run_log_entries(text, limit)), want);
    }
  }
}

TEST(CronRunLogReader, InvalidUtf8AnywhereFailsTheRead) {
  testing::TempHome home;
  struct Bad {
    const char* name;
    std::string text;
  };
  std::string lines;
  for (int i = 0; lines.size() < 2 * kMiB; ++i) lines += line(i, "a", 900) + "\n";
  const Bad bads[] = {
      {"in an old line after the first block", lines + "{\"ts\":1,\"jobId\":\"\xff\",\"action\":\"x\"}\n" + lines},
      {"in the last line, before its line break", lines + "{\"ts\":1,\"jobId\":\"\xff\",\"action\":\"x\"}\n"},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.name);
    home.write("cron/runs/j.jsonl", b.text);
    for (std::size_t limit : {std::size_t{0}, std::size_t{50}}) {
      auto got = read_run_log_entries(run_log_path("j"), limit);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), "读取日志文件失败: stream did not contain valid UTF-8");
    }
  }
  // Multi-byte characters wherever the block boundaries fall are fine.
  std::string text;
  for (int i = 0; text.size() < 3 * kMiB; ++i) {
    text += "{\"ts\":" + std::to_string(i) + ",\"jobId\":\"j\",\"action\":\"" + std::to_string(i) + "\",\"summary\":\"" +
            std::string(static_cast<std::size_t>(i % 97), 'x') + "\xe6\xbc\xa2\xe5\xad\x97\"}\n";
  }
  home.write("cron/runs/j.jsonl", text);
  auto got = read_run_log_entries(run_log_path("j"), 3);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(seen(*got), expected(text, 3));
}

// The gateway appends to a log while we read it: the last line, not yet
// ended by a line break, may stop anywhere, inside a character too.
struct Unfinished {
  const char* name;
  std::string tail;
};
const Unfinished kUnfinished[] = {
    {"cut after the first byte of a character", "{\"ts\":99,\"jobId\":\"j\",\"action\":\"\xe6"},
    {"cut after two bytes of a character", "{\"ts\":99,\"jobId\":\"j\",\"action\":\"\xe6\xbc"},
    {"cut inside a four-byte character", "{\"ts\":99,\"jobId\":\"j\",\"summary\":\"\xf0\x9f\x98"},
    {"only the first byte of a character", "\xc3"},
    // A byte that is never UTF-8, inside the line or at its end: the line is
    // no text the reader can take, wherever the bad byte lies.
    {"a bad byte inside the line", "{\"ts\":99,\"jobId\":\"j\",\"summ\xff" "ary\":\"x"},
    {"a bad byte at the end", "{\"ts\":99,\"jobId\":\"j\",\"action\":\"x\xff"},
    {"a bad byte, then more than a block", "{\"ts\":99,\"jobId\":\"j\",\"summ\xff" "ary\":\"" + std::string(3 * kMiB, 'x')},
};

TEST(CronRunLogReader, AnUnfinishedLastLineIsSkipped) {
  testing::TempHome home;
  std::string lines;
  for (int i = 0; lines.size() < 2 * kMiB; ++i) lines += line(i, "\xe6\xbc\xa2" + std::to_string(i), 700) + "\n";
  for (const Unfinished& u : kUnfinished) {
    SCOPED_TRACE(u.name);
    home.write("cron/runs/j.jsonl", lines + u.tail);
    for (std::size_t limit : {std::size_t{0}, std::size_t{50}, SIZE_MAX}) {
      SCOPED_TRACE(limit);
      auto got = read_run_log_entries(run_log_path("j"), limit);
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(seen(*got), expected(lines, limit));
    }
  }
}

uint64_t listed_count(const std::string& name) {
  auto reply = get_cron_run_log_files(command::Args("get_cron_run_log_files", nlohmann::json::object()));
  if (!reply.ok()) {
    ADD_FAILURE() << reply.error();
    return UINT64_MAX;
  }
  const auto answer = nlohmann::json::parse(*reply);
  for (const auto& f : answer["files"]) {
    if (f["name"] == name) return f["entryCount"].get<uint64_t>();
  }
  return UINT64_MAX;
}

TEST(CronRunLogFiles, CountsLinesWhereverTheBlocksSplitThem) {
  testing::TempHome home;
  std::string many;  // characters of three bytes across every block boundary
  std::size_t many_lines = 0;
  for (; many.size() < 3 * kMiB; ++many_lines) {
    many += line(many_lines, "\xe6\xbc\xa2", many_lines % 101) + (many_lines % 2 ? "\r\n" : "\n");
    if (many_lines % 9 == 0) many += " \t\r\n\n";
  }
  struct Count {
    const char* name;
    std::string text;
    uint64_t want;
  };
  const Count counts[] = {
      {"empty", "", 0},
      {"blank lines only", "\n \r\n\t\n", 0},
      {"no line break after the last line", "a\n\nb", 2},
      {"many lines over several blocks", many, many_lines},
      {"a line longer than a block", "x\n" + std::string(3 * kMiB, 'y') + "\nz\n", 3},
      {"not UTF-8 in a finished line counts nothing", many + "\xff\n" + many, 0},
  };
  for (const Count& c : counts) {
    SCOPED_TRACE(c.name);
    home.write("cron/runs/j.jsonl", c.text);
    EXPECT_EQ(listed_count("j"), c.want);
  }
  for (const Unfinished& u : kUnfinished) {
    SCOPED_TRACE(u.name);
    home.write("cron/runs/j.jsonl", many + u.tail);
    EXPECT_EQ(listed_count("j"), many_lines);
  }
}

// A FIFO among the run logs, whether or not something holds its other end,
// is answered at once: the listing counts nothing in it and lists the other
// logs, and reading it says what it is.
TEST(CronRunLogReader, AFifoAmongTheLogsIsAnsweredAtOnce) {
  testing::TempHome home;
  home.write("cron/runs/ok.jsonl", line(7, "ran") + "\n");
  const std::string fifo = home.gateway_home() + "/cron/runs/pipe.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string refused = "读取日志文件失败: " + fifo + " is a FIFO, not a regular file";
  const auto answer = [](const command::Reply& r) { return r.ok() ? "ok: " + *r : "error: " + r.error(); };
  testing::with_and_without_a_silent_writer(fifo, [&] {
    const auto listing = testing::answer_in_child(
        [&] { return answer(get_cron_run_log_files(command::Args("get_cron_run_log_files", nlohmann::json::object()))); });
    const auto content = testing::answer_in_child([&] {
      return answer(get_cron_run_log_file_content(
          command::Args("get_cron_run_log_file_content", {{"fileName", "pipe"}})));
    });
    const auto newest = testing::answer_in_child(
        [&] { return answer(get_cron_run_logs(command::Args("get_cron_run_logs", {{"jobId", "pipe"}}))); });
    ASSERT_TRUE(listing && content && newest) << "a read waited on the FIFO";
    ASSERT_TRUE(listing->starts_with("ok: ")) << *listing;
    const auto files = nlohmann::json::parse(listing->substr(4))["files"];
    std::map<std::string, uint64_t> counts;
    for (const auto& f : files) counts[f["name"].get<std::string>()] = f["entryCount"].get<uint64_t>();
    EXPECT_EQ(counts, (std::map<std::string, uint64_t>{{"ok", 1}, {"pipe", 0}}));
    EXPECT_EQ(*content, "error: " + refused);
    EXPECT_EQ(*newest, "error: " + refused);
  });
}

// A job id or file name too long for a file name is answered with what is
// wrong with it, never with the system's text about the path.
TEST(CronRunLogReader, ANameTooLongForAFileIsSaidToBe) {
  testing::TempHome home;
  struct Case {
    const char* name;
    std::string id;
    std::string logs_error;     // get_cron_run_logs; empty: the entries
    std::string content_error;  // get_cron_run_log_file_content
  };
  const std::string longest(249, 'j');  // with ".jsonl", 255 bytes
  const Case cases[] = {
      {"the longest name a log file has", longest, "", ""},
      {"one byte more", longest + "j", "定时任务 ID 过长: 250 字节，最多 249 字节",
       "日志文件名过长: 250 字节，最多 249 字节"},
      {"5,000 characters", std::string(5000, 'j'), "定时任务 ID 过长: 5000 字节，最多 249 字节",
       "日志文件名过长: 5000 字节，最多 249 字节"},
  };
  home.write("cron/runs/" + longest + ".jsonl", line(7, "ran") + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logs = get_cron_run_logs(command::Args("get_cron_run_logs", {{"jobId", c.id}}));
    const auto content =
        get_cron_run_log_file_content(command::Args("get_cron_run_log_file_content", {{"fileName", c.id}}));
    for (const auto& [reply, error] : {std::pair{&logs, c.logs_error}, std::pair{&content, c.content_error}}) {
      if (error.empty()) {
        ASSERT_TRUE(reply->ok()) << reply->error();
        EXPECT_EQ(nlohmann::json::parse(**reply)["entries"][0]["action"], "ran");
      } else {
        ASSERT_FALSE(reply->ok()) << **reply;
        EXPECT_EQ(reply->error(), error);
      }
    }
  }
}

// The count by definition, from the whole text: the lines that are not
// blank; none when a finished line is not UTF-8 (the reader fails); the
// last line, not yet ended, only when the reader can take it as text.
uint64_t count_by_definition(const std::string& text) {
  const std::size_t last = text.rfind('\n');
  const std::string finished = last == std::string::npos ? "" : text.substr(0, last + 1);
  const std::string unfinished = last == std::string::npos ? text : text.substr(last + 1);
  auto blank = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
  };
  if (!text::is_valid_utf8(finished)) return 0;
  uint64_t count = 0;
  std::size_t pos = 0;
  while (pos < finished.size()) {
    const std::size_t end = finished.find('\n', pos);
    count += blank(finished.substr(pos, end - pos)) ? 0 : 1;
    pos = end + 1;
  }
  if (text::is_valid_utf8(unfinished) && !blank(unfinished)) ++count;
  return count;
}

// Random logs, small ones and ones whose bytes around the first block
// boundary are random: the count is always the one by definition.
TEST(CronRunLogFiles, CountsWhatTheReaderTakesOnRandomLogs) {
  testing::TempHome home;
  const std::string pieces[] = {line(5, "ok"), "\n", "\r\n", " ", "\t", "x", "\xe6\xbc\xa2", "\xc3\xa9",
                                "\xf0\x9f\x98\x80", "\xff", "\xe6", "\xe6\xbc", "\x80", "\xf0\x9f"};
  std::mt19937 random(20261215);
  auto random_text = [&](std::size_t pieces_count) {
    std::string t;
    for (std::size_t i = 0; i < pieces_count; ++i) t += pieces[random() % std::size(pieces)];
    return t;
  };
  std::string near_a_block;
  while (near_a_block.size() < kMiB - 200) near_a_block += line(1, "a", 300) + "\n";
  for (int round = 0; round < 300; ++round) {
    std::string text = random_text(random() % 12);
    if (round % 10 == 0) text = near_a_block.substr(0, near_a_block.size() - random() % 400) + random_text(40 + random() % 80);
    SCOPED_TRACE(round);
    home.write("cron/runs/j.jsonl", text);
    ASSERT_EQ(listed_count("j"), count_by_definition(text)) << ::testing::PrintToString(text.substr(text.size() > 300 ? text.size() - 300 : 0));
  }
}

TEST(CronRunLogFiles, CountingALargeLogTakesLittleMemory) {
  if (!testing::kAddressSpaceBounds) GTEST_SKIP() << "address space bounds mean nothing under a sanitizer";
  testing::TempHome home;
  home.write("cron/runs/big.jsonl", line(1, "a") + "\n" + line(2, "b") + "\n");
  // A hole of 256 MiB after the two lines: one more line, of NUL bytes,
  // that costs no disk.
  const std::string path = run_log_path("big");
  ASSERT_EQ(::truncate(path.c_str(), 256 * static_cast<off_t>(kMiB)), 0);
  EXPECT_EQ(testing::within_memory(32 * kMiB, [] { return listed_count("big") == 3; }), testing::Bounded::yes);
}

}  // namespace
}  // namespace marlune::cron
