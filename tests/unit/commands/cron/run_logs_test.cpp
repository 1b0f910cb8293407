// The run-log reader reads a file in blocks and keeps only the newest lines:
// what it answers must be what reading every line whole and sorting gives,
// wherever the blocks happen to split the lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "commands/cron/run_logs.hpp"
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
      {"in a last line without a line break", lines + "\xc3"},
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

}  // namespace
}  // namespace marlune::cron
