// Skill import from hostile and ordinary archives, replacing, and export
// read back by the reader, by unzip and by the import.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "commands/skills/skill_archive.hpp"
#include "support/processes.hpp"
#include "support/stale_clock.hpp"
#include "unit/core/zip/zip_builder.hpp"

namespace marlune::skills {
namespace {

namespace fsys = std::filesystem;
using zip::testing::BuildEntry;
using zip::testing::build_zip;

// Reads a whole file as raw bytes through the stream buffer, so NUL bytes and binary archives come
// back intact; a path that cannot be opened gives an empty string.
std::string slurp(const fsys::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Creates the parent folders first, so a test can write a deep path such as a skill's
// scripts/run.sh in one call.
void spit(const fsys::path& p, const std::string& s) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Every file below a folder, as relative path -> content.
std::map<std::string, std::string> tree(const fsys::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map, so failure cases can compare against "nothing installed"
  // without checking that the folder exists.
  if (!fsys::exists(root)) return out;
  // Only regular files get keys, so an empty folder leaves no trace; keys are relative to root,
  // e.g. "solo/run.py" when root is the skills folder.
  for (auto& e : fsys::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fsys::relative(e.path(), root).string()] = slurp(e.path());
  return out;
}

// A minimal SKILL.md whose front matter holds only a name: md("w") is "---\nname: w\n---\n", 16
// bytes, which the byte-limit cases further down count on.
std::string md(const std::string& name, const std::string& body = "") {
  return "---\nname: " + name + "\n---\n" + body;
}

// Fixture that gives each test a private folder under the system temp folder, points TMPDIR at its
// tmp subfolder, and fills ops_ with small lambdas for reading front matter, choosing ids,
// copying, config entries and left-out folders, which both install_skill_zip and export_skill_dir
// call back into.
class SkillArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test processes that run side by side apart; the folder is wiped
    // first in case an earlier run left it behind.
    root_ = fsys::temp_directory_path() / ("marlune-skarc-" + std::to_string(::getpid()));
    fsys::remove_all(root_);
    fsys::create_directories(root_ / "tmp");
    // The previous TMPDIR is kept for TearDown; an unset variable is recorded as empty, so
    // TearDown unsets it again.
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    base_ = (root_ / "skills").string();
    // A small reader: front matter must start at byte 0 with "---\n" and end at the next "\n---";
    // each line holding ": " becomes one field, and any other line is ignored.
    ops_.parse_front_matter = [](std::string_view text) -> std::optional<json::Value> {
      if (text.rfind("---\n", 0) != 0) return std::nullopt;
      size_t end = text.find("\n---", 4);
      if (end == std::string_view::npos) return std::nullopt;
      json::Value fm = json::Value::object();
      std::istringstream lines{std::string(text.substr(4, end - 4))};
      for (std::string line; std::getline(lines, line);) {
        size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon), value = line.substr(colon + 2);
        // A value starting with a digit becomes a number, so "name: 42" gives a name that is not
        // text, which the import files under the id "unknown" in the cases below.
        if (!value.empty() && std::isdigit(static_cast<unsigned char>(value[0])))
          fm[key] = std::stoi(value);
        else
          fm[key] = value;
      }
      return fm;
    };
    // An explicit "key" field wins over the name, which lets a case give the key ".." and reach
    // the id check.
    ops_.skill_key = [](const json::Value& fm, std::string_view name) {
      if (fm.contains("key")) return fm["key"].get<std::string>();
      return std::string(name);
    };
    // Refuses empty ids, "." and "..", and any id holding a slash or a NUL byte; everything else
    // passes.
    ops_.is_valid_skill_id = [](std::string_view id) {
      return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
             id.find('\0') == std::string_view::npos;
    };
    // With fail_copy_ set, it leaves a half-written destination holding partial.txt and then
    // reports a full disk, so the replace test can check that a partial copy never takes the old
    // skill's place.
    ops_.copy_dir = [this](const std::string& from, const std::string& to) -> Status {
      if (fail_copy_) {
        fsys::create_directories(to);
        spit(fsys::path(to) / "partial.txt", "half");
        return err("No space left on device (os error 28)");
      }
      std::error_code ec;
      // The error_code overload does not throw; any copy failure comes back as its message.
      fsys::copy(from, to, fsys::copy_options::recursive, ec);
      if (ec) return err(ec.message());
      return {};
    };
    // Records each id the import asks to add, so tests can see which installs touched the config;
    // imports to a non-shared target ask for none.
    ops_.ensure_config_entry = [this](const std::string& id) -> Status {
      config_ids_.push_back(id);
      return {};
    };
    // Folder names the export leaves out; in the export test a file named .DS_Store is still
    // exported, so only folders are matched against this set.
    ops_.is_skipped_folder = [](std::string_view n) {
      static const std::set<std::string_view> names = {".git", ".svn", ".hg", "__pycache__", "node_modules", ".DS_Store"};
      return names.count(n) > 0;
    };
  }
  void TearDown() override {
    // TMPDIR is restored before root_ is removed, so later tests never see a path that no longer
    // exists.
    if (old_tmpdir_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    fsys::remove_all(root_);
  }

  // Every import in a test reuses root_/in.zip, so each call overwrites the archive of the one
  // before.
  std::string write_zip(const std::string& bytes) {
    std::string p = (root_ / "in.zip").string();
    spit(p, bytes);
    return p;
  }
  // shared goes straight into the ImportTarget; limits defaults to a default-constructed
  // zip::Limits, the import's normal limits.
  Result<ImportOutcome> import(const std::string& bytes, bool shared = true, zip::Limits limits = {}) {
    return install_skill_zip(write_zip(bytes), [&] { return ImportTarget{base_, shared}; }, ops_, limits);
  }
  // True only when the import removed every work folder it made under TMPDIR.
  bool tmp_is_empty() const { return fsys::is_empty(root_ / "tmp"); }

  fsys::path root_;
  std::string base_;
  std::string old_tmpdir_;
  ArchiveFolderOps ops_;
  std::vector<std::string> config_ids_;
  bool fail_copy_ = false;
};

TEST_F(SkillArchiveTest, InstallsWhatArchivesHold) {
  struct Case {
    const char* what;
    std::vector<BuildEntry> entries;
    std::string error;  // empty: success
    std::optional<std::string> last_id;
    std::vector<std::string> warnings;
    std::map<std::string, std::string> files;  // below the skills folder
  };
  const Case cases[] = {
      {"root SKILL.md", {{"SKILL.md", md("solo")}, {"run.py", "print(1)"}}, "", "solo", {},
       {{"solo/SKILL.md", md("solo")}, {"solo/run.py", "print(1)"}}},
      {"two skills in a pack",
       {{"pack/one/SKILL.md", md("one", "eval(x) eval(y)")}, {"pack/two/SKILL.md", md("two", "Subprocess.run(")}},
       "", std::nullopt,
       {"Detected potential risk: dynamic code execution (eval()", "Detected potential risk: subprocess call (subprocess)"},
       {{"one/SKILL.md", md("one", "eval(x) eval(y)")}, {"two/SKILL.md", md("two", "Subprocess.run(")}}},
      {"a nested skill travels inside the outer one",
       {{"a/SKILL.md", md("outer")}, {"a/b/SKILL.md", md("inner")}}, "", "outer", {},
       {{"outer/SKILL.md", md("outer")}, {"outer/b/SKILL.md", md("inner")}}},
      {"only scripts are risky: no warning", {{"s/SKILL.md", md("s")}, {"s/x.py", "eval(1)"}}, "", "s", {},
       {{"s/SKILL.md", md("s")}, {"s/x.py", "eval(1)"}}},
      {"no front matter", {{"s/SKILL.md", "plain"}}, "", std::nullopt, {}, {}},
      {"dot parts are dropped", {{"s/SKILL.md", md("d")}, {"s/./x/./y.txt", "y"}}, "", "d", {},
       {{"d/SKILL.md", md("d")}, {"d/x/y.txt", "y"}}},
      {"a numeric name is unknown", {{"s/SKILL.md", "---\nname: 42\n---\n"}}, "", "unknown", {},
       {{"unknown/SKILL.md", "---\nname: 42\n---\n"}}},
      {"no SKILL.md", {{"readme.txt", "x"}}, "No valid skill directory found in ZIP", std::nullopt, {}, {}},
      {"empty archive", {}, "No valid skill directory found in ZIP", std::nullopt, {}, {}},
      {"an invalid id stops before anything is installed",
       {{"a/SKILL.md", md("good")}, {"b/SKILL.md", "---\nname: x\nkey: ..\n---\n"}}, "Invalid skill name",
       std::nullopt, {}, {}},
      {"encrypted entry", {{"s/SKILL.md", md("e")}, {.name = "s/x", .data = "x", .flags = 1}},
       "unsupported Zip archive: Password required to decrypt file", std::nullopt, {}, {}},
      {"zip-slip ../x", {{"s/SKILL.md", md("z")}, {"../x", "evil"}}, "invalid Zip archive: unsafe entry name",
       std::nullopt, {}, {}},
      {"zip-slip a/../../x", {{"s/SKILL.md", md("z")}, {"a/../../x", "evil"}},
       "invalid Zip archive: unsafe entry name", std::nullopt, {}, {}},
      {"absolute name", {{"s/SKILL.md", md("z")}, {"/tmp/x", "evil"}}, "invalid Zip archive: unsafe entry name",
       std::nullopt, {}, {}},
      {"drive prefix", {{"s/SKILL.md", md("z")}, {"C:/x", "evil"}}, "invalid Zip archive: unsafe entry name",
       std::nullopt, {}, {}},
      {"NUL in a name", {{"s/SKILL.md", md("z")}, {std::string("s/a\0b", 5), "evil"}},
       "invalid Zip archive: unsafe entry name", std::nullopt, {}, {}},
      {"CRC mismatch", {{"s/SKILL.md", md("c")}, {.name = "s/x", .data = "abc", .crc = 7}},
       "Failed to extract: Invalid checksum", std::nullopt, {}, {}},
  };
  // Cases share one fixture, so each starts by removing the skills folder and the recorded ids.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fsys::remove_all(base_);
    config_ids_.clear();
    auto r = import(build_zip(c.entries));
    // Whatever the outcome, no work folder may remain under TMPDIR.
    EXPECT_TRUE(tmp_is_empty());
    // root_/x is where an entry "../x" below the skills folder would land, so its absence shows
    // that the zip-slip cases wrote nothing outside.
    EXPECT_FALSE(fsys::exists(root_ / "x"));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      // Only the start of the message is compared, since some errors carry more detail after the
      // fixed text.
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << r.error();
      // A refused archive installs nothing at all, not even a skill listed before the bad entry,
      // such as "good" ahead of the ".." key.
      EXPECT_EQ(tree(base_).size(), 0u);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // Cases with several skills leave last_id unset, because which skill comes last depends on
    // visiting order.
    if (c.last_id) {
      EXPECT_EQ(r->skill_id, c.last_id);
    }
    // Folders are visited in listing order, which the file system decides.
    std::vector<std::string> warnings = r->warnings;
    // Sorting makes the comparison independent of the order in which folders were visited.
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(tree(base_), c.files);
  }
}

TEST_F(SkillArchiveTest, EntryModesAndLinksAreNotApplied) {
  // run.sh asks for mode 0755, and "link" is a stored entry marked as a symbolic link whose data
  // is the path it points to.
  auto r = import(build_zip({{"s/SKILL.md", md("m")},
                             {.name = "s/run.sh", .data = "#!/bin/sh\n", .unix_mode = 0100755},
                             {.name = "s/link", .data = "/etc/passwd", .method = 0, .unix_mode = 0120777}}));
  ASSERT_TRUE(r) << r.error();
  struct stat st;
  ASSERT_EQ(::lstat((base_ + "/m/run.sh").c_str(), &st), 0);
  // No execute bit of any class survives extraction, whatever mode the entry records.
  EXPECT_EQ(st.st_mode & 0111, 0u);
  ASSERT_EQ(::lstat((base_ + "/m/link").c_str(), &st), 0);
  // lstat shows a regular file: the link entry becomes a plain file holding its target path as
  // text, so extraction never creates a link that leads out of the skill.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(slurp(base_ + "/m/link"), "/etc/passwd");
  // One shared install asks once for a config entry for its id.
  EXPECT_EQ(config_ids_, std::vector<std::string>{"m"});
}

TEST_F(SkillArchiveTest, BombsStopAtTheLimitsAndLeaveNothing) {
  zip::Limits limits;
  // Limits far below the defaults, so small archives reach them: 20 entries and 1 MiB unpacked.
  limits.max_entries = 20;
  limits.max_total_size = 1u << 20;
  std::vector<BuildEntry> many{{"s/SKILL.md", md("b")}};
  // SKILL.md plus 25 files makes 26 entries, over the 20 allowed; the message shows the reader
  // refuses while parsing, before anything is extracted.
  for (int i = 0; i < 25; ++i) many.push_back({"s/f" + std::to_string(i), "x"});
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"total size", build_zip({{"s/SKILL.md", md("b")}, {"s/zeros", std::string(3u << 20, '\0')}}),
       "Failed to extract: unsupported Zip archive: unpacks to more than 1 MiB"},
      {"size header lies", build_zip({{.name = "s/zeros", .data = std::string(3u << 20, '\0'), .size = 10}}),
       "Failed to extract: invalid Zip archive: entry is larger than its recorded size"},
      {"entries", build_zip(many), "Failed to parse ZIP: unsupported Zip archive: more than 20 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case must fail with the exact message, leave TMPDIR empty and never create the skills
    // folder.
    auto r = import(c.bytes, true, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(tmp_is_empty());
    EXPECT_FALSE(fsys::exists(base_));
  }
}

TEST_F(SkillArchiveTest, ReplacingSwapsInACompleteCopyOnly) {
  // The installed skill holds old-only.txt, which the new archive lacks, so a merge instead of a
  // swap would show up as that file surviving.
  spit(fsys::path(base_) / "r" / "SKILL.md", md("r", "old"));
  spit(fsys::path(base_) / "r" / "old-only.txt", "old");
  const std::string archive = build_zip({{"r/SKILL.md", md("r", "new")}, {"r/new.txt", "new"}});
  // The first import's copy fails half-way; the installed tree must then be exactly the old one.
  fail_copy_ = true;
  auto failed = import(archive);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to copy files: No space left on device (os error 28)");
  std::map<std::string, std::string> old_tree{{"r/SKILL.md", md("r", "old")}, {"r/old-only.txt", "old"}};
  EXPECT_EQ(tree(base_), old_tree);
  fail_copy_ = false;
  // The second import succeeds, warns that it overwrites, and replaces the whole folder:
  // old-only.txt is gone.
  auto ok = import(archive);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->warnings, std::vector<std::string>{"Skill 'r' already exists, will be overwritten"});
  std::map<std::string, std::string> new_tree{{"r/SKILL.md", md("r", "new")}, {"r/new.txt", "new"}};
  EXPECT_EQ(tree(base_), new_tree);
  // "r" is the only name left in the skills folder, so the staged copy was moved into place and
  // not left beside it.
  EXPECT_EQ(fsys::directory_iterator(base_)->path().filename(), "r");  // no staging folder left
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(SkillArchiveTest, MissingArchiveAndAgentTarget) {
  // Called directly so no archive is written; a missing path fails with "ZIP file not found"
  // before any work folder is made.
  auto r = install_skill_zip((root_ / "none.zip").string(), [&] { return ImportTarget{base_, true}; }, ops_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ZIP file not found");
  EXPECT_TRUE(tmp_is_empty());
  // With shared false the skill is still installed under base_, but the config callback is never
  // reached.
  auto a = import(build_zip({{"SKILL.md", md("ag")}}), /*shared=*/false);
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(config_ids_.empty());
  EXPECT_TRUE(fsys::exists(base_ + "/ag/SKILL.md"));
  // For a success, skillId and name both carry the id, error is null and warnings is an empty
  // array.
  EXPECT_EQ(import_outcome_json(*a).dump(), R"({"success":true,"skillId":"ag","name":"ag","error":null,"warnings":[]})");
}

TEST_F(SkillArchiveTest, ExportReadsBackEverywhereAndKeepsLinksInside) {
  const fsys::path skill = root_ / "src" / "weather";
  spit(skill / "SKILL.md", md("weather"));
  spit(skill / "scripts" / "run.sh", "#!/bin/sh\necho hi\n");
  fsys::permissions(skill / "scripts" / "run.sh", fsys::perms::owner_all);
  // .git and node_modules are folder names in the ops_ list, so their contents must be missing
  // from the archive; .DS_Store is a file here and is kept.
  spit(skill / ".git" / "HEAD", "ref");
  spit(skill / "scripts" / "node_modules" / "m.js", "x");
  spit(skill / ".DS_Store", "ds");
  // A relative link to a file inside the skill; the archive stores the target's content under the
  // link's name.
  fsys::create_symlink("SKILL.md", skill / "alias.md");
  const std::string out_dir = (root_ / "exports" / "deep").string();
  // A fixed time, so the archive's name is predictable: the skill id followed by a stamp taken
  // from this time.
  auto now = std::chrono::system_clock::from_time_t(1741064767);
  auto path = export_skill_dir("weather", skill.string(), out_dir, now, ops_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fsys::path(*path).parent_path().string(), out_dir);
  EXPECT_EQ(fsys::path(*path).filename().string().rfind("weather-2025030", 0), 0u);

  std::string bytes = slurp(*path);
  auto in = zip::memory_input(bytes);
  auto reader = zip::Reader::open(*in);
  ASSERT_TRUE(reader) << reader.error();
  std::set<std::string> names;
  // Each entry gets a fixed mode and method whatever the source: folders 040755 and stored, files
  // 0100644 and deflated, so run.sh's owner-only bits are not carried.
  for (const auto& e : reader->entries()) {
    names.insert(e.name);
    EXPECT_EQ(e.unix_mode(), e.is_dir() ? 040755u : 0100644u) << e.name;
    EXPECT_EQ(e.method, e.is_dir() ? zip::kStored : zip::kDeflate) << e.name;
  }
  // There is no entry for the top folder itself and none for the left-out folders; scripts/ gets
  // an entry of its own.
  EXPECT_EQ(names, (std::set<std::string>{"weather/SKILL.md", "weather/scripts/", "weather/scripts/run.sh",
                                          "weather/.DS_Store", "weather/alias.md"}));
  // The archive is checked with unzip only where that tool is installed.
  if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("unzip -tq '" + *path + "' >/dev/null").c_str()), 0);
  }

  // Importing the export gives back the same files, the link now a plain copy of SKILL.md.
  auto back = install_skill_zip(*path, [&] { return ImportTarget{base_, true}; }, ops_);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(tree(fsys::path(base_) / "weather"),
            (std::map<std::string, std::string>{{"SKILL.md", md("weather")},
                                                {"scripts/run.sh", "#!/bin/sh\necho hi\n"},
                                                {".DS_Store", "ds"},
                                                {"alias.md", md("weather")}}));

  // A link out of the skill folder is refused, and so is a dangling one.
  fsys::create_symlink("/etc/hostname", skill / "outside");
  auto out = export_skill_dir("weather", skill.string(), out_dir, now, ops_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().rfind("Symbolic link leads outside the skill folder: ", 0), 0u) << out.error();
  fsys::remove(skill / "outside");
  // A link whose target does not exist fails with the operating system's not-found message.
  fsys::create_symlink("missing", skill / "dangling");
  auto dangling = export_skill_dir("weather", skill.string(), out_dir, now, ops_);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error(), "No such file or directory (os error 2)");
}

using testing::dead_pid;

// Names in a folder, sorted.
std::vector<std::string> names_in(const fsys::path& dir) {
  std::vector<std::string> out;
  // Directory order is up to the file system, so the names are sorted for stable comparisons.
  for (auto& e : fsys::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SkillArchiveTest, ArchivePathsThatAreNotRegularFilesAreRefusedAtOnce) {
  const std::string fifo = (root_ / "pipe.zip").string();
  // A FIFO with no writer: opening it for reading would block, so the import has to refuse it by
  // its file type before any read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fsys::create_directories(root_ / "folder.zip");
  struct Case {
    const char* what;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"FIFO nobody writes to", fifo, "Failed to open ZIP: not a regular file"},
      {"folder", (root_ / "folder.zip").string(), "Failed to open ZIP: not a regular file"},
      {"device", "/dev/null", "Failed to open ZIP: not a regular file"},
      {"missing", (root_ / "none.zip").string(), "ZIP file not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In a child with an alarm: an import that waits on the FIFO forever
    // would otherwise hang the whole test run instead of failing it.
    const auto answer = testing::answer_in_child([&] {
      auto r = install_skill_zip(c.path, [&] { return ImportTarget{base_, true}; }, ops_);
      return r ? std::string("installed") : r.error();
    });
    ASSERT_TRUE(answer) << "the import did not answer";
    EXPECT_EQ(*answer, c.error);
    EXPECT_TRUE(tmp_is_empty());
  }
}

// Two processes install the same new skill at the same moment, round after
// round: both answer success, one after the other, and the skill is whole.
TEST_F(SkillArchiveTest, ConcurrentInstallsOfOneSkillTakeTurns) {
  // 200 data files make each install long enough for two imports to overlap; with SKILL.md the
  // finished skill holds 201 files.
  std::vector<BuildEntry> entries{{"twin/SKILL.md", md("twin")}};
  for (int i = 0; i < 200; ++i) entries.push_back({"twin/data/f" + std::to_string(i) + ".txt", std::to_string(i)});
  const std::string zip_path = write_zip(build_zip(entries));
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round starts without the skill, so both children try to create it at the same moment.
    fsys::remove_all(fsys::path(base_) / "twin");
    // The gate pipe holds both children at the same point until the parent closes its write end.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    struct Kid {
      pid_t pid;
      int answer;
    };
    std::vector<Kid> kids;
    for (int k = 0; k < 2; ++k) {
      int answer[2];
      ASSERT_EQ(::pipe(answer), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        ::close(answer[0]);
        // The read returns only at end of file, once every write end is closed; each child closed
        // its own copy, so both are released together when the parent closes gate[1].
        char c;
        (void)!::read(gate[0], &c, 1);  // returns when the parent closes the gate
        ::alarm(60);
        // An alarm is set just before this; a child stuck on a lock dies of the signal, which the
        // parent sees as an abnormal exit instead of a hung test.
        auto r = install_skill_zip(zip_path, [&] { return ImportTarget{base_, true}; }, ops_);
        // The child's whole answer is either "ok" or the error text; the parent reads it until end
        // of file.
        const std::string text = r ? std::string("ok") : r.error();
        (void)!::write(answer[1], text.data(), text.size());
        ::_exit(0);
      }
      ::close(answer[1]);
      // The parent keeps only the read end; with its write end closed, end of file comes when the
      // child exits.
      kids.push_back({pid, answer[0]});
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (const Kid& kid : kids) {
      std::string text;
      char buf[512];
      // Reads until end of file, so a long error text arriving in pieces is joined whole.
      for (ssize_t n; (n = ::read(kid.answer, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
      ::close(kid.answer);
      int status = 0;
      ::waitpid(kid.pid, &status, 0);
      // False if the child was killed, for example by its alarm.
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(text, "ok");
    }
    const auto installed = tree(fsys::path(base_) / "twin");
    EXPECT_EQ(installed.size(), 201u);
    EXPECT_EQ(installed.at("SKILL.md"), md("twin"));
    // Any other name in the skills folder would be a staging folder one of the two imports left
    // behind.
    for (const std::string& name : names_in(base_))
      EXPECT_EQ(name, "twin") << "left behind";
  }
}

// Work folders of an import killed half-way go at the next import, when the
// process that made them is gone; those of a running import stay, and so
// does anything not named like ours.
TEST_F(SkillArchiveTest, LeftoversOfKilledImportsGoAtTheNextImport) {
  // dead_pid gives a pid no running process has; the parent process id stands for one that is
  // still alive.
  const std::string dead = std::to_string(dead_pid());
  const std::string alive = std::to_string(::getppid());
  const fsys::path tmp = root_ / "tmp";
  const fsys::path skills = base_;
  struct Case {
    fsys::path folder;
    bool removed;
  };
  // Two name patterns are cleaned: ".marlune-import-<pid>-<six characters>" under TMPDIR and
  // ".<skill id>.import-<pid>-<six characters>" in the skills folder; only folders whose pid is
  // dead go, and names off the pattern (eight characters, no leading dot, another prefix) stay.
  const Case cases[] = {
      {tmp / (".marlune-import-" + dead + "-a1B2c3"), true},
      {skills / (".weather.import-" + dead + "-Zz9yX8"), true},
      {skills / (".my.skill.import-" + dead + "-abcdef"), true},
      {tmp / (".marlune-import-" + alive + "-a1B2c3"), false},   // still importing
      {skills / (".weather.import-" + alive + "-Zz9yX8"), false},
      {tmp / ".tmpQ1w2E3", false},                                // no owner to tell by
      {tmp / (".marlune-import-" + dead + "-toolong1"), false},   // not a name we make
      {tmp / ("other-import-" + dead + "-abcdef"), false},
      {skills / ("weather.import-" + dead + "-abcdef"), false},
      {skills / "weather", false},
  };
  // Each folder holds a skill, so an empty-folder rule cannot decide the outcome.
  for (const auto& c : cases) spit(c.folder / "weather" / "SKILL.md", md("weather"));
  // The clock used for the staleness check is moved ahead past the stale age, so age alone keeps
  // no folder and the owner's pid decides.
  testing::StaleClockAhead later(testing::kPastStaleAge);
  auto r = import(build_zip({{"fresh/SKILL.md", md("fresh")}}));
  ASSERT_TRUE(r) << r.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    EXPECT_EQ(fsys::exists(c.folder), !c.removed);
  }
}

// Export carries every name back unchanged or refuses, and a refused export
// leaves no archive behind.
TEST_F(SkillArchiveTest, ExportRefusesNamesAnArchiveCannotCarryAndLeavesNothing) {
  struct Case {
    const char* what;
    std::string name;  // a file in the skill folder; empty: a link out of it
    std::string error_start;
  };
  const Case cases[] = {
      {"name that is not UTF-8", "caf\xE9.txt", "Cannot export \"weather/caf\xEF\xBF\xBD.txt\": the file name is not valid UTF-8"},
      {"backslash in a name", "a\\b.txt", "Cannot export \"weather/a\\\\b.txt\": a backslash in a file name"},
      {"backslashes climbing out", "..\\..\\x.txt", "Cannot export \"weather/..\\\\..\\\\x.txt\": a backslash"},
      {"link out of the skill", "", "Symbolic link leads outside the skill folder: "},
  };
  const std::string out_dir = (root_ / "exports").string();
  auto now = std::chrono::system_clock::from_time_t(1741064767);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fsys::path skill = root_ / "src" / "weather";
    fsys::remove_all(skill);
    spit(skill / "SKILL.md", md("weather"));
    // A 1 MiB file sits beside the bad name; the output folder must still be empty after the
    // refusal.
    spit(skill / "big.bin", std::string(1 << 20, 'b'));
    if (c.name.empty())
      fsys::create_symlink("/etc/hostname", skill / "zz-outside");
    else
      spit(skill / c.name, "x");
    auto path = export_skill_dir("weather", skill.string(), out_dir, now, ops_);
    ASSERT_FALSE(path) << *path;
    // The name is shown quoted: a byte that is not UTF-8 appears as the replacement character and
    // each backslash is doubled.
    EXPECT_EQ(path.error().rfind(c.error_start, 0), 0u) << path.error();
    EXPECT_TRUE(fsys::is_empty(out_dir)) << names_in(out_dir).front();
  }
}

// A FIFO, a socket or a link to one in the skill folder is refused at once
// with its name: the export never waits for a writer, never stores such a
// file as an empty one, and leaves no partial archive.
TEST_F(SkillArchiveTest, ExportRefusesFilesThatAreNotRegularWithoutWaiting) {
  const fsys::path skill = root_ / "src" / "weather";
  struct Case {
    const char* what;
    std::function<void()> add;
    std::function<std::string()> error;
  };
  // The descriptor of the FIFO's writer; it stays open while the child exports and is closed
  // afterwards, so the export meets a FIFO with a writer but no data.
  int writer = -1;
  const Case cases[] = {
      {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo((skill / "events.pipe").c_str(), 0600), 0); },
       [] { return std::string("Cannot export \"weather/events.pipe\": it is a FIFO, not a regular file"); }},
      {"FIFO with a writer that sends nothing",
       [&] {
         ASSERT_EQ(::mkfifo((skill / "events.pipe").c_str(), 0600), 0);
         // Opening for reading and writing returns at once and leaves a writer attached to the
         // FIFO.
         writer = ::open((skill / "events.pipe").c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(writer, 0);
       },
       [] { return std::string("Cannot export \"weather/events.pipe\": it is a FIFO, not a regular file"); }},
      {"link to a FIFO in a folder left out",
       [&] {
         // The FIFO sits in a left-out folder and is reached only through a link, so the error
         // names the FIFO's resolved path instead of the link.
         fsys::create_directories(skill / "node_modules");
         ASSERT_EQ(::mkfifo((skill / "node_modules" / "p").c_str(), 0600), 0);
         fsys::create_symlink("node_modules/p", skill / "events.link");
       },
       [&] { return (fsys::canonical(skill) / "node_modules" / "p").string() + " is a FIFO, not a regular file"; }},
      {"socket",
       [&] {
         // Binding leaves a socket file in the skill folder even after the descriptor is closed.
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(s, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         const std::string path = (skill / "events.sock").string();
         // sun_path has a fixed size; a temp path too long for it fails the case instead of
         // binding a truncated name.
         ASSERT_LT(path.size(), sizeof addr.sun_path);
         path.copy(addr.sun_path, path.size());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       },
       [] { return std::string("Cannot export \"weather/events.sock\": it is a socket, not a regular file"); }},
  };
  const std::string out_dir = (root_ / "exports").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fsys::remove_all(skill);
    spit(skill / "SKILL.md", md("weather"));
    spit(skill / "big.bin", std::string(1 << 20, 'b'));
    c.add();
    // Run in a child with an alarm, so an export that blocks on the FIFO shows as "did not answer"
    // instead of hanging the run.
    auto answer = testing::answer_in_child([&] {
      auto path = export_skill_dir("weather", skill.string(), out_dir, std::chrono::system_clock::now(), ops_);
      return path ? "exported " + *path : path.error();
    });
    // The writer is closed only after the child has answered and is reset to -1, so the next case
    // starts without one.
    if (writer >= 0) ::close(writer);
    writer = -1;
    if (!answer) {
      ADD_FAILURE() << "the export did not answer";
      continue;
    }
    EXPECT_EQ(*answer, c.error());
    EXPECT_TRUE(fsys::is_empty(out_dir)) << names_in(out_dir).front();
  }
}

// The export refuses what its own import would refuse, by the import's own
// limits, before the archive is written and leaving nothing behind: more
// entries than the import takes (a folder entry counts), or more bytes than
// it unpacks (a sparse file costs no disk here).
TEST_F(SkillArchiveTest, ExportRefusesWhatTheImportWouldRefuse) {
  // Default limits, the same ones an import uses when it is given none.
  const zip::Limits import_limits;
  struct Case {
    const char* what;
    std::function<void(const fsys::path&)> fill;
    std::string error;
  };
  const Case cases[] = {
      {"one entry more than the import takes",
       [&](const fsys::path& skill) {
         fsys::create_directories(skill / ".venv");  // a folder entry of its own
         // max_entries - 1 empty files, plus .venv and SKILL.md, come to max_entries + 1 entries,
         // one more than an import takes.
         for (uint64_t i = 0; i + 1 < import_limits.max_entries; ++i)
           std::ofstream(skill / ".venv" / ("f" + std::to_string(i)));
       },
       "Cannot export weather: the skill holds more than 10000 files and folders, and an import takes at most "
       "10000"},
      {"one byte more than the import unpacks",
       [&](const fsys::path& skill) {
         std::ofstream(skill / "model.bin");
         // resize_file sets the size without writing data, so together with SKILL.md's bytes the
         // files total exactly one byte over the limit.
         fsys::resize_file(skill / "model.bin", import_limits.max_total_size + 1 - md("weather").size());
       },
       "Cannot export weather: the skill's files come to more than 512 MiB, and an import unpacks at most 512 MiB"},
  };
  const std::string out_dir = (root_ / "exports").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fsys::path skill = root_ / "src" / "weather";
    fsys::remove_all(skill);
    spit(skill / "SKILL.md", md("weather"));
    c.fill(skill);
    auto path = export_skill_dir("weather", skill.string(), out_dir, std::chrono::system_clock::now(), ops_);
    ASSERT_FALSE(path) << "exported " << *path;
    EXPECT_EQ(path.error(), c.error);
    EXPECT_TRUE(fsys::is_empty(out_dir)) << names_in(out_dir).front();
  }
}

// At the limits themselves the export goes through and its import takes it
// back; one more and the export refuses. Left-out folders count for nothing.
TEST_F(SkillArchiveTest, ExportStopsWhereItsImportStops) {
  zip::Limits limits;
  // Tiny limits: 6 entries, 100 unpacked bytes, and 1000 bytes for the names in the archive's
  // index.
  limits.max_entries = 6;
  limits.max_total_size = 100;
  limits.max_directory_size = 1000;
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // besides SKILL.md (md("w"), 16 bytes)
    std::string error;                         // empty: exported and imported back
  };
  // 200 bytes placed only in left-out folders, well over the 100-byte limit, to show that skipped
  // folders count for nothing.
  const std::string skipped(200, 's');
  // Worked counts: SKILL.md, a, b, folder d, d/c and d/e are exactly 6 entries; 84 + 16 is exactly
  // 100 bytes; 80 + 5 + 16 is 101; the link repeats a's 60 bytes, so 60 + 60 + 16 is 136; four
  // 200-byte names, each under the skill folder, pass 1000 bytes of index.
  const Case cases[] = {
      {"entries at the limit, a folder among them",
       {{"a", ""}, {"b", ""}, {"d/c", ""}, {"d/e", ""}, {"node_modules/x", skipped}}, ""},
      {"one entry more", {{"a", ""}, {"b", ""}, {"d/c", ""}, {"d/e", ""}, {"f", ""}},
       "Cannot export w: the skill holds more than 6 files and folders, and an import takes at most 6"},
      {"one more as an empty folder", {{"a", ""}, {"b", ""}, {"d/c", ""}, {"d/e", ""}, {"g/", ""}},
       "Cannot export w: the skill holds more than 6 files and folders, and an import takes at most 6"},
      {"bytes at the limit", {{"a", std::string(84, 'a')}, {".git/big", skipped}}, ""},
      {"one byte more", {{"a", std::string(80, 'a')}, {"b", std::string(5, 'b')}},
       "Cannot export w: the skill's files come to more than 100 bytes, and an import unpacks at most 100 bytes"},
      {"a link counts what it points to", {{"a", std::string(60, 'a')}, {"->a", ""}},
       "Cannot export w: the skill's files come to more than 100 bytes, and an import unpacks at most 100 bytes"},
      {"names too long for the index", {{std::string(200, '1'), ""}, {std::string(200, '2'), ""}, {std::string(200, '3'), ""}, {std::string(200, '4'), ""}},
       "Cannot export w: the names of the skill's files and folders would take more than 1000 bytes in the "
       "archive's index, and an import reads at most 1000 bytes"},
  };
  const std::string out_dir = (root_ / "exports").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fsys::path skill = root_ / "src" / "w";
    fsys::remove_all(skill);
    fsys::remove_all(out_dir);
    fsys::remove_all(base_);
    spit(skill / "SKILL.md", md("w"));
    // A name starting with "->" makes a link "link-to-X" pointing at file X, a name ending in "/"
    // an empty folder, and any other name a file with that content.
    for (const auto& [name, content] : c.files) {
      if (name.rfind("->", 0) == 0)
        fsys::create_symlink(name.substr(2), skill / ("link-to-" + name.substr(2)));
      else if (name.back() == '/')
        fsys::create_directories(skill / name);
      else
        spit(skill / name, content);
    }
    // The same limits go to the export and, below, to the import, so what one allows the other
    // takes back.
    auto path = export_skill_dir("w", skill.string(), out_dir, std::chrono::system_clock::now(), ops_, limits);
    if (!c.error.empty()) {
      ASSERT_FALSE(path) << "exported " << *path;
      EXPECT_EQ(path.error(), c.error);
      EXPECT_TRUE(fsys::is_empty(out_dir)) << names_in(out_dir).front();
      continue;
    }
    ASSERT_TRUE(path) << path.error();
    auto back = install_skill_zip(*path, [&] { return ImportTarget{base_, true}; }, ops_, limits);
    EXPECT_TRUE(back) << back.error();
  }
}

// A file that grows past the limit after the first look is still stopped
// while it is written, and the partial archive goes.
TEST_F(SkillArchiveTest, AFileThatGrowsDuringTheExportIsStoppedAtTheLimit) {
  zip::Limits limits;
  limits.max_total_size = 100;
  const fsys::path skill = root_ / "src" / "w";
  spit(skill / "SKILL.md", md("w"));
  spit(skill / "d" / "log", "x");
  // Counts how often the export asks about folder "d".
  int looks = 0;
  const auto skipped = ops_.is_skipped_folder;
  // The first look passes the size check with a 1-byte log; at the second look 200 bytes are
  // appended, so the file is over the 100-byte limit only by the time it is written.
  ops_.is_skipped_folder = [&](std::string_view name) {
    // The second look at "d" comes from the pass that writes the archive.
    if (name == "d" && ++looks == 2) std::ofstream(skill / "d" / "log", std::ios::app) << std::string(200, 'x');
    return skipped(name);
  };
  const std::string out_dir = (root_ / "exports").string();
  auto path = export_skill_dir("w", skill.string(), out_dir, std::chrono::system_clock::now(), ops_, limits);
  ASSERT_FALSE(path) << "exported " << *path;
  // Exactly two looks: the sizing pass and the pass that writes the archive.
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(path.error(),
            "Cannot export w: the skill's files come to more than 100 bytes, and an import unpacks at most 100 bytes");
  EXPECT_TRUE(fsys::is_empty(out_dir)) << names_in(out_dir).front();
}

// Exports in the same second share a name. A later one that is refused must
// not take the earlier, finished archive with it.
TEST_F(SkillArchiveTest, ARefusedExportLeavesAnEarlierArchiveOfTheSameNameWhole) {
  const std::string out_dir = (root_ / "exports").string();
  // Both exports use the same time, so they aim at the same archive name.
  const auto now = std::chrono::system_clock::from_time_t(1741064767);
  const fsys::path skill = root_ / "src" / "weather";
  spit(skill / "SKILL.md", md("weather"));
  auto first = export_skill_dir("weather", skill.string(), out_dir, now, ops_);
  ASSERT_TRUE(first) << first.error();
  const std::string archive = slurp(*first);
  // A backslash in a file name makes the second export refuse.
  spit(skill / "a\\b.txt", "x");
  auto second = export_skill_dir("weather", skill.string(), out_dir, now, ops_);
  ASSERT_FALSE(second) << *second;
  // Only the first archive remains, byte for byte as it was.
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{fsys::path(*first).filename().string()});
  EXPECT_EQ(slurp(*first), archive);
}

// Names that are unusual but valid come back exactly.
TEST_F(SkillArchiveTest, ExportedNamesComeBackUnchanged) {
  const fsys::path skill = root_ / "src" / "names";
  // Names with non-ASCII letters, a colon, spaces, a tab, a leading dot and shell characters, all
  // valid UTF-8 and free of backslashes.
  const std::vector<std::string> files = {"SKILL.md", "天气 预报.md", "a:b.txt", "sp ace/x.txt", "tab\there.txt",
                                          ".hidden", "semi;colon&amp.txt"};
  for (const auto& f : files) spit(skill / f, f == "SKILL.md" ? md("names") : f);
  auto path = export_skill_dir("names", skill.string(), (root_ / "exports").string(),
                               std::chrono::system_clock::from_time_t(1741064767), ops_);
  ASSERT_TRUE(path) << path.error();
  auto back = install_skill_zip(*path, [&] { return ImportTarget{base_, true}; }, ops_);
  ASSERT_TRUE(back) << back.error();
  // Comparing whole trees checks both the names and the contents.
  EXPECT_EQ(tree(fsys::path(base_) / "names"), tree(skill));
}

TEST(SkillRiskScan, OneWarningPerRowInTableOrder) {
  // Each risk is reported at most once and in the table's order, not the text's: mining comes
  // first in the text but last in the list; matching ignores case, as "MINING" and "EXEC(" show.
  EXPECT_EQ(risk_warnings("MINING and Crypto via EXEC( and child_process, os.system"),
            (std::vector<std::string>{"Detected potential risk: command execution (exec()",
                                      "Detected potential risk: system command (os.system)",
                                      "Detected potential risk: child process (child_process)",
                                      "Detected potential risk: crypto currency related (crypto)",
                                      "Detected potential risk: mining related (mining)"}));
  // Text with no match gives no warnings.
  EXPECT_TRUE(risk_warnings("harmless").empty());
}

// A SKILL.md that is not valid UTF-8 is still scanned: its ASCII words are
// lowered and matched, the broken bytes around them are kept.
TEST(SkillRiskScan, BrokenTextIsStillScanned) {
  struct Case {
    std::string text;
    std::vector<std::string> warnings;
  };
  // The first two cases wrap a risky word in invalid bytes; the third has a cut-off sequence and
  // no risky word.
  const Case cases[] = {
      {"\xff\xfeMINING \xc3", {"Detected potential risk: mining related (mining)"}},
      {"os.SYSTEM\x80", {"Detected potential risk: system command (os.system)"}},
      {"\xe2\x82 harmless", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(risk_warnings(c.text), c.warnings);
  }
}

}  // namespace
}  // namespace marlune::skills
