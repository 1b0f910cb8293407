/*
 * Tests for the process helpers: running scripts under bash, cmd and powershell, the extended
 * search path given to child programs, program version lookup and the pause hook. On success a
 * runner returns its trimmed standard output. On failure it returns trimmed stderr, or a text
 * naming the exit code, with None when a signal ended the process. The cases write into the
 * fixture's home_, root_ and base_ folders and point HOME and PATH at them.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/processes.hpp"
#include "unit/core/runner_env.hpp"

namespace marlune::process {
namespace {

using marlune::testing::write_text;
namespace stdfs = std::filesystem;

class ShellTest : public marlune::testing::RunnerEnv {};

struct BashCase {
  const char* script;
  bool ok;
  std::string expected;
};

TEST_F(ShellTest, BashResultsAndExitCodeTexts) {
  // Bash falls back from stderr straight to the exit-code text, so stdout is dropped on failure,
  // as in "echo ignored; exit 4". kill -9 leaves no exit code, hence None.
  const BashCase cases[] = {
      {"echo '  hi  '", true, "hi"},
      {"echo oops >&2; exit 3", false, "oops"},
      {"exit 3", false, "Command failed with exit code: Some(3)"},
      {"echo ignored; exit 4", false, "Command failed with exit code: Some(4)"},
      {"kill -9 $$", false, "Command failed with exit code: None"},
      // Standard input is empty: read meets end of input at once.
      {"read -r line; echo \"status=$? line=$line\"", true, "status=1 line="},
      // No token is handed to bash.
      {"echo \"[${BRIMHOLD_GATEWAY_TOKEN-unset}]\"", true, "[unset]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run_bash_command(c.script);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
    EXPECT_EQ(r.ok() ? *r : r.error(), c.expected);
  }
}

TEST_F(ShellTest, BashSeesTheExtendedSearchPath) {
  auto r = run_bash_command("printf %s \"$PATH\"");
  ASSERT_TRUE(r.ok()) << r.error();
  // The child sees exactly the PATH that build_extended_path computes, not the inherited one.
  EXPECT_EQ(*r, build_extended_path());
}

TEST_F(ShellTest, LargeOutputOnBothStreamsDoesNotBlock) {
  // 200 000 bytes on each stream, written in turns and in either order: a
  // reader that drains one pipe to its end before the other would hang.
  auto bash = run_bash_command(
      "head -c 200000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' o; "
      "head -c 200000 /dev/zero | tr '\\0' e >&2; exit 1");
  // The script exits 1, so the result is stderr: both 200 000-byte bursts, while the 200 000 bytes
  // on stdout are discarded.
  ASSERT_FALSE(bash.ok());
  EXPECT_EQ(bash.error(), std::string(400000, 'e'));
}

TEST_F(ShellTest, ProgramVersionResolvesBareNamesOnTheExtendedPath) {
  struct Case {
    const char* name;
    const char* program;
    bool ok;
    std::string expected;
  };
  // Only on the volta folder, which the inherited PATH of the tests lacks.
  write_text(home_ + "/.volta/bin/mytool", "#!/bin/sh\necho \"  mytool 1.2.3 ($1)\"\n", 0755);
  write_text(home_ + "/.volta/bin/quiet-fail", "#!/bin/sh\nexit 1\n", 0755);
  write_text(home_ + "/.volta/bin/loud-fail", "#!/bin/sh\necho out; echo ' bad ' >&2; exit 2\n", 0755);
  write_text(home_ + "/.volta/bin/not-executable", "#!/bin/sh\necho no\n", 0644);
  // A successful call passes --version and trims the output. A failure with nothing on stderr
  // gives an empty error, not the exit-code text, and a file without the execute bit is passed
  // over like a missing one.
  const Case cases[] = {
      {"bare name found on the extended path", "mytool", true, "mytool 1.2.3 (--version)"},
      {"failure without output", "quiet-fail", false, ""},
      {"failure gives stderr only", "loud-fail", false, "bad"},
      {"missing program", "no-such-program-here", false, "No such file or directory (os error 2)"},
      {"a file that is not executable is skipped", "not-executable", false, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get_program_version(c.program);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
    EXPECT_EQ(r.ok() ? *r : r.error(), c.expected);
  }
}

TEST_F(ShellTest, ExtendedPathEntries) {
  struct Case {
    const char* name;
    bool with_home;
    std::vector<std::string> nvm_dirs;  // version folders that exist
    const char* alias;
    const char* inherited;
    std::string expected;  // "R" and "H" stand for root and home
  };
  const std::string tail = "H/.fnm/aliases/default/bin:H/.volta/bin:H/.asdf/shims:H/.local/share/mise/shims";
  const std::string fixed = "R/opt/homebrew/bin:R/usr/local/bin:R/usr/bin:R/bin";
  // Without HOME, both the nvm entry and the shims disappear. v23.0.0 is never taken even when it
  // exists, and v22.22.0 is preferred over v22.12.0. The alias "22\n" is trimmed, prefixed with
  // "v" and added even though no v22 folder exists.
  const Case cases[] = {
      {"no home folder", false, {}, nullptr, "/usr/bin:/bin", fixed + ":/usr/bin:/bin"},
      {"home, no nvm", true, {}, nullptr, "/x", fixed + ":" + tail + ":/x"},
      {"first existing nvm version wins", true, {"v22.12.0", "v22.22.0", "v23.0.0"}, nullptr, "/x",
       fixed + ":H/.nvm/versions/node/v22.22.0/bin:" + tail + ":/x"},
      {"a lower version when the higher is absent", true, {"v23.0.0", "v22.0.0"}, nullptr, "/x",
       fixed + ":H/.nvm/versions/node/v22.0.0/bin:" + tail + ":/x"},
      {"alias entry before the version entry, unchecked", true, {"v22.11.0"}, "22\n", "/x",
       fixed + ":H/.nvm/versions/node/v22/bin:H/.nvm/versions/node/v22.11.0/bin:" + tail + ":/x"},
      {"empty inherited PATH is left out", true, {}, nullptr, "", fixed + ":" + tail},
  };
  // Expand the markers in one left-to-right pass: the temporary folders'
  // random names may themselves hold "R/" or "H/".
  auto expand = [&](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // A marker is R or H followed by "/", at the start or right after ":". So
      // "R/opt/homebrew/bin" becomes root_ + "/opt/homebrew/bin", and text already inserted for
      // root_ or home_ is never scanned again.
      bool marker = (s[i] == 'R' || s[i] == 'H') && i + 1 < s.size() && s[i + 1] == '/' &&
                    (i == 0 || s[i - 1] == ':');
      if (marker) out += s[i] == 'R' ? root_ : home_;
      else out += s[i];
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty home, so folders made for one row cannot affect the next.
    stdfs::remove_all(home_);
    stdfs::create_directories(home_);
    if (c.with_home) {
      ::setenv("HOME", home_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    for (const auto& v : c.nvm_dirs) stdfs::create_directories(home_ + "/.nvm/versions/node/" + v + "/bin");
    if (c.alias) write_text(home_ + "/.nvm/alias/default", c.alias);
    ::setenv("PATH", c.inherited, 1);
    EXPECT_EQ(build_extended_path(), expand(c.expected));
  }
}

// A FIFO where nvm keeps its default alias, with or without a writer that
// sends nothing, is passed over at once like a missing alias.
TEST_F(ShellTest, AFifoForTheNvmAliasIsPassedOverAtOnce) {
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("PATH", "/x", 1);
  stdfs::create_directories(home_ + "/.nvm/alias");
  // This is taken before the FIFO exists, so it is the path with no alias at all, which the FIFO
  // runs must match.
  const std::string without_alias = build_extended_path();
  const std::string fifo = home_ + "/.nvm/alias/default";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::with_and_without_a_silent_writer(fifo, [&] {
    // The search runs in a child process, and the assertion below treats an empty answer as the
    // search having waited.
    const auto path = testing::answer_in_child([] { return build_extended_path(); });
    ASSERT_TRUE(path) << "the search waited on the FIFO";
    EXPECT_EQ(*path, without_alias);
  });
}

TEST_F(ShellTest, WindowsRunnersFallBackFromStderrToStdoutToTheCode) {
  // Stand-ins for cmd and powershell on the inherited PATH; each runs the
  // shell code it is given as its last argument.
  const std::string bin = base_ + "/winbin";
  for (const char* name : {"cmd", "powershell"}) {
    write_text(bin + "/" + name, "#!/bin/sh\nfor last; do :; done\neval \"$last\"\n", 0755);
  }
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  struct Case {
    const char* code;
    bool ok;
    std::string expected;
  };
  const Case cases[] = {
      {"echo ' ok '", true, "ok"},
      {"echo out; echo err >&2; exit 1", false, "err"},
      {"echo out; exit 1", false, "out"},
      {"exit 7", false, "Command failed with exit code: Some(7)"},
      {"kill -9 $$", false, "Command failed with exit code: None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Unlike bash, these runners fall back from stderr to stdout before the exit-code text, as the
    // "echo out; exit 1" row shows.
    for (auto* run : {&run_cmd_command, &run_powershell}) {
      auto r = run(c.code);
      ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
      EXPECT_EQ(r.ok() ? *r : r.error(), c.expected);
    }
  }
  ::setenv("PATH", "/usr/bin:/bin", 1);
  auto missing = run_cmd_command("dir");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(ShellTest, PausesGoThroughTheHook) {
  std::vector<std::chrono::milliseconds> seen;
  set_pause_hook_for_tests([&](std::chrono::milliseconds d) { seen.push_back(d); });
  // pause hands each duration to the hook, in call order.
  pause(std::chrono::milliseconds(2000));
  pause(std::chrono::milliseconds(500));
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000), std::chrono::milliseconds(500)}));
}

}  // namespace
}  // namespace marlune::process
