#include "core/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace marlune::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    set_sink(nullptr);
    init("", "never", false);
  }
  std::vector<std::string> lines_;
};

const std::regex kPlainLine(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) [a-z:]+\] .*\n$)");

TEST_F(LogTest, LineLayoutPerLevel) {
  init("trace", "never", false);
  struct Case {
    Level level;
    const char* middle;
  };
  const Case cases[] = {
      {Level::Error, " ERROR marlune] "}, {Level::Warn, " WARN  marlune] "},
      {Level::Info, " INFO  marlune] "},  {Level::Debug, " DEBUG marlune] "},
      {Level::Trace, " TRACE marlune] "},
  };
  for (const auto& c : cases) {
    lines_.clear();
    write(c.level, kMain, "🐚 Marlune 启动");
    ASSERT_EQ(lines_.size(), 1u);
    SCOPED_TRACE(lines_[0]);
    EXPECT_TRUE(std::regex_match(lines_[0], kPlainLine));
    EXPECT_EQ(lines_[0].substr(21), std::string(c.middle) + "🐚 Marlune 启动\n");
  }
}

TEST_F(LogTest, FormatArgumentsAndContinuationLines) {
  init("", "never", false);
  info(kShell, "[Shell] 退出码: {}\nstdout: {}\n{}", 3, "a", "b");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].substr(21), " INFO  marlune::utils::shell] [Shell] 退出码: 3\n    stdout: a\n    b\n");
  lines_.clear();
  warn(kMain, "trailing\n");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].substr(21), " WARN  marlune] trailing\n    \n");
}

TEST_F(LogTest, FilterDirectives) {
  struct Case {
    const char* filter;
    Level level;
    std::string_view target;
    bool written;
  };
  const std::string_view cron = "marlune::commands::cron";
  const Case cases[] = {
      {"", Level::Info, kMain, true},
      {"", Level::Warn, kShell, true},
      {"", Level::Debug, kShell, false},
      {"debug", Level::Debug, kShell, true},
      {"debug", Level::Trace, kShell, false},
      {"DeBuG", Level::Debug, kMain, true},
      {"warn", Level::Info, kMain, false},
      {"warn", Level::Warn, kMain, true},
      {"off", Level::Error, kMain, false},
      {"marlune::utils::shell=debug", Level::Debug, kShell, true},
      {"marlune::utils::shell=debug", Level::Debug, "marlune::utils::shell::pipe", true},
      {"marlune::utils::shell=debug", Level::Debug, "marlune::utils::shellx", false},
      // Only the named target is enabled when no level-only entry is given.
      {"marlune::utils::shell=debug", Level::Error, kMain, false},
      {"info,marlune::utils::shell=debug", Level::Debug, kShell, true},
      {"info,marlune::utils::shell=debug", Level::Debug, kMain, false},
      {"info,marlune::utils::shell=debug", Level::Info, cron, true},
      // The longest matching target wins, whatever the order.
      {"marlune::commands=trace,marlune=warn", Level::Trace, cron, true},
      {"marlune=warn,marlune::commands=trace", Level::Info, kMain, false},
      {"debug,marlune=warn", Level::Info, cron, false},
      {"debug,marlune=warn", Level::Debug, "other", true},
      // A bare target name enables every level for it.
      {"marlune::commands::cron", Level::Trace, cron, true},
      {"marlune::commands::cron", Level::Info, kMain, false},
      {"marlune::commands::cron=", Level::Trace, cron, true},
      {"marlune=off,marlune::utils::shell=info", Level::Error, kMain, false},
      {"marlune=off,marlune::utils::shell=info", Level::Info, kShell, true},
      // Of two entries for the same target the later one counts.
      {"info,debug", Level::Debug, kMain, true},
      {"debug,info", Level::Debug, kMain, false},
      {" debug , ,", Level::Debug, kMain, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + std::string(c.target));
    init(c.filter, "never", false);
    EXPECT_EQ(enabled(c.level, c.target), c.written);
  }
  EXPECT_TRUE(lines_.empty()) << lines_[0];
}

TEST_F(LogTest, InvalidDirectivesWarnOnceEachAndAreIgnored) {
  struct Case {
    const char* filter;
    size_t warnings;
    Level level;
    bool written;  // for target "marlune"
  };
  const Case cases[] = {
      {"debug,marlune=bogus", 1, Level::Debug, true},
      {"marlune=loud,marlune=louder,info", 2, Level::Info, true},
      {"a=b=c,warn", 1, Level::Warn, true},
      {"=debug,info", 1, Level::Debug, false},
      {"info/regex", 1, Level::Info, true},
      // Nothing usable left: only errors pass.
      {"marlune=bogus", 1, Level::Error, true},
      {"marlune=bogus", 1, Level::Warn, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    lines_.clear();
    init(c.filter, "never", false);
    ASSERT_EQ(lines_.size(), c.warnings);
    for (const auto& l : lines_) {
      EXPECT_EQ(l.rfind("warning: invalid logging directive '", 0), 0u) << l;
      EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
    }
    EXPECT_EQ(enabled(c.level, kMain), c.written);
  }
}

TEST_F(LogTest, StyleRules) {
  struct Case {
    const char* style;
    bool tty;
    bool colour;
  };
  const Case cases[] = {
      {"auto", true, true},   {"auto", false, false},  {"always", false, true}, {"always", true, true},
      {"never", true, false}, {"never", false, false}, {"", true, true},        {"bogus", true, true},
      {"bogus", false, false}, {"ALWAYS", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.style) + (c.tty ? " tty" : " file"));
    init("info", c.style, c.tty);
    lines_.clear();
    error(kMain, "boom");
    ASSERT_EQ(lines_.size(), 1u);
    const std::string& l = lines_[0];
    if (c.colour) {
      EXPECT_EQ(l.rfind("\x1b[2m[\x1b[0m", 0), 0u) << l;
      EXPECT_NE(l.find("\x1b[1;31mERROR\x1b[0m marlune\x1b[2m]\x1b[0m boom\n"), std::string::npos) << l;
    } else {
      EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
      EXPECT_TRUE(std::regex_match(l, kPlainLine)) << l;
    }
  }
}

// The variables are read when the logger is built; standard error is not a
// terminal under the test runner, so "auto" means no colour here.
TEST_F(LogTest, BuiltFromTheEnvironment) {
  struct Case {
    const char* filter;  // nullptr: unset
    const char* style;
    Level level;
    bool written;
    bool colour;
  };
  const Case cases[] = {
      {nullptr, nullptr, Level::Info, true, false},
      {nullptr, nullptr, Level::Debug, false, false},
      {"", "never", Level::Info, true, false},
      {"warn", "always", Level::Info, false, true},
      {"marlune=debug", "always", Level::Debug, true, true},
      {"debug", "auto", Level::Debug, true, false},
  };
  const bool tty = isatty(STDERR_FILENO) == 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter ? c.filter : "(unset)") + " / " + (c.style ? c.style : "(unset)"));
    if (c.filter) setenv("MARLUNE_LOG", c.filter, 1); else unsetenv("MARLUNE_LOG");
    if (c.style) setenv("MARLUNE_LOG_STYLE", c.style, 1); else unsetenv("MARLUNE_LOG_STYLE");
    init_from_env();
    EXPECT_EQ(enabled(c.level, kMain), c.written);
    lines_.clear();
    error(kMain, "x");
    ASSERT_EQ(lines_.size(), 1u);
    const bool want_colour = c.colour || (tty && (!c.style || std::string_view(c.style) == "auto"));
    EXPECT_EQ(lines_[0].find('\x1b') != std::string::npos, want_colour);
  }
  unsetenv("MARLUNE_LOG");
  unsetenv("MARLUNE_LOG_STYLE");
}

// Many threads write to the real standard error at once; every record must
// arrive as whole lines.
TEST_F(LogTest, WholeLinesUnderConcurrency) {
  set_sink(nullptr);
  init("info", "never", false);
  char path[] = "/tmp/marlune-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  dup2(fd, STDERR_FILENO);

  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  const std::string filler(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) info(kMain, "t{} r{} {}\nsecond {} {}", t, i, filler, t, i);
    });
  }
  for (auto& th : threads) th.join();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);

  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  unlink(path);
  std::istringstream lines(all.str());
  std::string first, second;
  int records = 0;
  const std::regex head(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  marlune\] t(\d+) r(\d+) x{300}$)");
  while (std::getline(lines, first)) {
    ASSERT_TRUE(std::getline(lines, second));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m, head)) << first;
    EXPECT_EQ(second, "    second " + m[1].str() + " " + m[2].str());
    ++records;
  }
  EXPECT_EQ(records, kThreads * kRecords);
}

}  // namespace
}  // namespace marlune::log
