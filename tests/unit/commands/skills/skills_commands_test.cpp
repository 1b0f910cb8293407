// The skills commands end to end over a temporary HOME: the list across its
// sources, settings entries, detail and requirements, dependency installs
// through a stand-in npm, opening folders, creating, deleting and the copies
// agents keep.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "commands/skills/front_matter.hpp"
#include "commands/skills/skill_archive.hpp"
#include "commands/skills/skill_list.hpp"
#include "commands/skills/skills.hpp"
#include "gateway/store.hpp"
#include "support/memory_bound.hpp"
#include "support/processes.hpp"
#include "unit/core/zip/zip_builder.hpp"
#include "unit/core/runner_env.hpp"

namespace marlune::skills {
namespace {

using json::Value;
using testing::read_text;
using testing::write_text;
namespace stdfs = std::filesystem;

// The fixture points the bundled source at base_/bundled and names the managed folder
// .brimhold/skills under the test HOME. It clears MARLUNE_OPEN_LOG for the test's duration.
class Skills : public testing::RunnerEnv {
 protected:
  void SetUp() override {
    RunnerEnv::SetUp();
    const char* log = std::getenv("MARLUNE_OPEN_LOG");
    // getenv's pointer may not stay valid once the environment changes, so the value is copied
    // before unsetenv.
    saved_open_log_ = log ? std::optional<std::string>(log) : std::nullopt;
    ::unsetenv("MARLUNE_OPEN_LOG");
    bundled_ = base_ + "/bundled";
    managed_ = home_ + "/.brimhold/skills";
    set_bundled_skills_dir_override(bundled_);
  }
  void TearDown() override {
    // Steps run in reverse of SetUp: the override is cleared, the caller's MARLUNE_OPEN_LOG is put
    // back or removed, then RunnerEnv's own teardown runs.
    set_bundled_skills_dir_override(std::nullopt);
    if (saved_open_log_) {
      ::setenv("MARLUNE_OPEN_LOG", saved_open_log_->c_str(), 1);
    } else {
      ::unsetenv("MARLUNE_OPEN_LOG");
    }
    RunnerEnv::TearDown();
  }

  // The answer as sent, keys in their order.
  static Result<json::Ordered> call(command::Reply (*fn)(const command::Args&), Value args = Value::object()) {
    auto r = fn(command::Args("cmd", std::move(args)));
    // An error reply passes through unchanged. Only success text is parsed as JSON, so a plain
    // answer such as "Config updated for s" arrives as a JSON string.
    if (!r) return std::move(r).take_err();
    return json::Ordered::parse(*r);
  }

  void skill(const std::string& folder, const std::string& front_matter, const std::string& body = "\nBody\n") {
    // The default body "\nBody\n" is what the export-import test expects back byte for byte.
    write_text(folder + "/SKILL.md", "---\n" + front_matter + "\n---\n" + body);
  }
  // Each write replaces the whole settings file; the reading overload parses that same file.
  void config(const Value& doc) { write_text(home_ + "/.brimhold/brimhold.json", doc.dump(2)); }
  Value config() { return Value::parse(read_text(home_ + "/.brimhold/brimhold.json")); }

  // A folder first on the search path holding a stand-in program.
  void stand_in(const std::string& name, const std::string& script) {
    // PATH is replaced, not prepended to, so only base_/bin, /usr/bin and /bin are searched.
    // Programs written into base_/bin later are found too.
    write_text(base_ + "/bin/" + name, "#!/bin/sh\n" + script, 0755);
    ::setenv("PATH", (base_ + "/bin:/usr/bin:/bin").c_str(), 1);
  }

  std::string bundled_, managed_;
  std::optional<std::string> saved_open_log_;
};

// The first source to yield an id wins. The bundled weather hides the managed copy, managed notes
// (key Notes) hides the extra one with the same key, and extra1's tool hides extra2's (key tool).
TEST_F(Skills, ListKeepsTheFirstSourceAndItsFolder) {
  skill(bundled_ + "/weather", "name: Weather\ndescription: Forecasts");
  skill(managed_ + "/weather", "name: Weather\ndescription: the managed copy");
  skill(managed_ + "/notes", "name: notes\nmetadata:\n  brimhold:\n    skillKey: Notes");
  skill(base_ + "/extra1/x", "name: Notes from extra\nmetadata:\n  brimhold:\n    skillKey: Notes");
  skill(base_ + "/extra1/tool", "name: Tool\nmetadata:\n  brimhold:\n    emoji: \"🔧\"");
  skill(home_ + "/extra2/tool", "name: Tool two\nmetadata:\n  brimhold:\n    skillKey: tool");
  skill(home_ + "/extra2/.hidden", "name: alpha");
  // Skills one level too deep, plain files, a SKILL.md without front matter and an empty folder
  // are all absent from the expected list.
  skill(managed_ + "/deep/inner", "name: Deep");  // one level too deep
  write_text(managed_ + "/plain-file", "x");
  write_text(managed_ + "/nofm/SKILL.md", "no front matter");
  stdfs::create_directories(managed_ + "/empty");
  skill(managed_ + "/beta", "name: beta");
  skill(managed_ + "/Alpha", "name: Alpha");
  skill(managed_ + "/al", "name: al");
  // extraDirs mixes an absolute path, a "~/" path expanded under HOME, a number and a missing
  // folder. The last two are passed over without failing the listing.
  config({{"skills", {{"load", {{"extraDirs", {base_ + "/extra1", "~/extra2", 5, base_ + "/missing"}}}}}}});

  auto list = call(&get_skills_list);
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> seen;
  for (const auto& s : (*list)["skills"])
    seen.push_back(s["name"].get<std::string>() + "|" + s["id"].get<std::string>() + "|" + s["source"].get<std::string>());
  // Names come in byte order, so capitalised names precede lowercase ones. The notes skill keeps
  // the id "Notes" from its skillKey with its case.
  EXPECT_EQ(seen, (std::vector<std::string>{"Alpha|alpha|managed", "Tool|tool|extra", "Weather|weather|bundled",
                                             "al|al|managed", "beta|beta|managed", "notes|Notes|managed"}));
  EXPECT_EQ((*list)["total"], 6);
  EXPECT_EQ((*list)["eligible_count"], 6);
  // Index 2 is weather in that order. Its dump fixes every field and field order: absent values
  // are null, lists are empty, and tags holds ["weather"].
  const json::Ordered& weather = (*list)["skills"][2];
  EXPECT_EQ(weather.dump(),
            R"({"id":"weather","name":"Weather","description":"Forecasts","emoji":null,"homepage":null,"source":"bundled","bundled":true,"eligible":true,"disabled":false,"tags":["weather"],"version":null,"author":null,"required_env":[],"required_bins":[],"install_options":[]})");

  // The entry knows where it was found: the extra skill's folder, not the
  // managed folder of its id.
  auto tool = find_listed_skill("tool");
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(tool->dir, base_ + "/extra1/tool");
  // The detail reads SKILL.md from that same found folder.
  auto detail = call(&get_skill_detail, {{"skillId", "tool"}});
  ASSERT_TRUE(detail.ok()) << detail.error();
  EXPECT_EQ((*detail)["path"], base_ + "/extra1/tool");
  EXPECT_NE((*detail)["skill_md_content"].get<std::string>().find("name: Tool"), std::string::npos);

  // Scans of one folder keep duplicates.
  skill(bundled_ + "/weather2", "name: Weather");
  // Scanning the bundled folder alone does not merge entries. weather2, also named Weather, makes
  // a second entry.
  auto builtin = call(&get_builtin_skills);
  ASSERT_TRUE(builtin.ok());
  EXPECT_EQ(builtin->size(), 2u);
}

// Nothing is cached between listings. A renamed skill shows its new name at once, and a file that
// loses its front matter drops from the total.
TEST_F(Skills, EveryListingReadsTheFilesAgain) {
  skill(managed_ + "/s", "name: First");
  auto first = call(&get_skills_list);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["skills"][0]["name"], "First");
  skill(managed_ + "/s", "name: Second");
  auto second = call(&get_skills_list);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)["skills"][0]["name"], "Second");
  write_text(managed_ + "/s/SKILL.md", "no front matter any more");
  EXPECT_EQ((*call(&get_skills_list))["total"], 0);
}

TEST_F(Skills, AnAliasBombIsSkippedAndTheListingGoesOn) {
  // l0 holds 10 items and each of l1 to l8 holds 10 references to the level before, so expanding
  // l8 would give 10^9 scalars.
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    for (int k = 0; k < 9; ++k) bomb += ", " + prev;
    bomb += "]\n";
  }
  skill(managed_ + "/bomb", "name: Bomb\n" + bomb);
  skill(managed_ + "/fine", "name: Fine");
  auto list = call(&get_skills_list);
  ASSERT_TRUE(list.ok());
  // Only the bomb skill is dropped; fine is still listed and the call succeeds.
  ASSERT_EQ((*list)["total"], 1);
  EXPECT_EQ((*list)["skills"][0]["id"], "fine");
}

// Front matter holding private-use icons beside a line break of another
// reader, a tag (verbatim or not) before a bracket beside a "!" in a plain
// value, or an escaped pair of surrogates as JSON tools write it, keeps its
// skill listed with every value as written; so does a skill created so.
TEST_F(Skills, FrontMatterTextsAreListedExactly) {
  // Escape sequences spell the bytes exactly, and they must come back unchanged.
  skill(managed_ + "/icons",
        "name: Icons\ndescription: a\xC2\x85" "b\xE2\x80\xA8" "c\nmetadata:\n  brimhold:\n"
        "    emoji: \"\xF3\xB0\x82\x85\xF3\xB0\x80\x80\"");
  skill(managed_ + "/tags", "name: Tags\ntitle: a[b\ndescription: Hello !world, foo\ntags: [!x]");
  skill(managed_ + "/verbatim",
        "name: Verbatim\ndescription: Tagged\ntags: [!<x>]\nmeta: {a: !<tag:yaml.org,2002:str>}");
  skill(managed_ + "/json", R"(name: JSON
description: "tool \ud83e\udde9 made"
metadata: {"brimhold": {"emoji": "\ud83e\udde9"}})");
  // The created skill carries the same kind of bytes in its description and emoji.
  auto created = call(&create_skill, {{"params", {{"name", "Made"}, {"description", "x\xC2\x85y"},
                                                   {"emoji", "\xF3\xB0\x80\xA8"}}}});
  ASSERT_TRUE(created.ok()) << created.error();
  auto list = call(&get_skills_list);
  ASSERT_TRUE(list.ok());
  // Four written skills plus the created one: none is dropped for its unusual text.
  ASSERT_EQ((*list)["total"], 5);
  // The emoji is kept as its JSON dump so raw bytes are compared, and a missing emoji would show
  // as null.
  std::map<std::string, std::pair<std::string, std::string>> seen;  // id -> description, emoji as JSON
  for (const auto& e : (*list)["skills"]) seen[e["id"]] = {e["description"], e["emoji"].dump()};
  EXPECT_EQ(seen["icons"].first, "a\xC2\x85" "b\xE2\x80\xA8" "c");
  EXPECT_EQ(seen["icons"].second, "\"\xF3\xB0\x82\x85\xF3\xB0\x80\x80\"");
  EXPECT_EQ(seen["tags"].first, "Hello !world, foo");
  EXPECT_EQ(seen["verbatim"].first, "Tagged");
  // The escaped surrogate pair is read as one character and listed in its four-byte UTF-8 form.
  EXPECT_EQ(seen["json"].first, "tool \xF0\x9F\xA7\xA9 made");
  EXPECT_EQ(seen["json"].second, "\"\xF0\x9F\xA7\xA9\"");
  EXPECT_EQ(seen["made"].first, "x\xC2\x85y");
  EXPECT_EQ(seen["made"].second, "\"\xF3\xB0\x80\xA8\"");
}

// A listing reads a SKILL.md only as far as its front matter goes (the
// closing marker, or the size limit when there is none), never the body
// after it: each file here is 256 MiB long, and the listing must make do
// with a fraction of that.
TEST_F(Skills, ListingReadsOnlyAsFarAsTheFrontMatter) {
  // Without address-space bounds, within_memory proves nothing, so the test is skipped.
  if (!testing::kAddressSpaceBounds) GTEST_SKIP() << "address-space limits mean nothing under a sanitizer";
  // 256 << 20 bytes is 256 MiB.
  constexpr off_t kFileSize = off_t{256} << 20;
  struct Case {
    const char* name;
    std::string head;  // then zeros up to kFileSize
    std::string tail;  // the file's last bytes
    std::vector<std::string> listed;
  };
  // A file with no closing marker lists nothing, and neither does one whose marker sits only at
  // the file's end. A MiB of blank lines before the opening marker still lets "Late" be listed.
  const Case cases[] = {
      {"a small front matter, a long body", "---\nname: Long\n---\n# Body\n", "", {"Long"}},
      {"no closing marker", "---\nname: Open\n", "", {}},
      {"the closing marker far down", "---\nname: Far\n", "\n---\n", {}},
      {"blank lines before the front matter", std::string(1 << 20, '\n') + "---\nname: Late\n---\n", "", {"Late"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = base_ + "/long-" + std::to_string(i++);
    write_text(dir + "/s/SKILL.md", c.head);
    const int fd = ::open((dir + "/s/SKILL.md").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // ftruncate extends the file with zeros up to where the tail starts. pwrite then puts the tail
    // in the last bytes, giving a 256 MiB file without writing that much data.
    ASSERT_EQ(::ftruncate(fd, kFileSize - static_cast<off_t>(c.tail.size())), 0);
    ASSERT_EQ(::pwrite(fd, c.tail.data(), c.tail.size(), kFileSize - static_cast<off_t>(c.tail.size())),
              static_cast<ssize_t>(c.tail.size()));
    ::close(fd);
    // The bound is 32u << 20, 32 MiB. The lambda returns whether the names found equal the row's
    // list, and the result must be Bounded::yes.
    auto listed = testing::within_memory(32u << 20, [&] {
      std::vector<std::string> names;
      // Scanning one folder directly skips the settings file and the other sources.
      for (const auto& e : scan_skills_dir(dir, "managed", false, nullptr)) names.push_back(e.name);
      return names == c.listed;
    });
    EXPECT_EQ(listed, testing::Bounded::yes);
  }
}

// A 64 KiB text repeated by 15,000 aliases would expand to almost 1 GB: the
// listing skips that skill and the import installs nothing, both within a
// few MiB.
TEST_F(Skills, AliasesOfLongTextsAreRefusedWithinAFewMiB) {
  if (!testing::kAddressSpaceBounds) GTEST_SKIP() << "address-space limits mean nothing under a sanitizer";
  // 64 << 10 is 65,536 bytes of "x". Aliased 15,000 times, that would be about 983 MB.
  std::string bomb = "name: Bomb\nbig: &a \"" + std::string(64 << 10, 'x') + "\"\nmore:\n";
  for (int i = 0; i < 15000; ++i) bomb += "  - *a\n";
  skill(managed_ + "/bomb", bomb);
  skill(managed_ + "/fine", "name: Fine");
  const std::string zip = base_ + "/bomb.zip";
  // The same text goes into a zip as bomb2/SKILL.md for the import path.
  write_text(zip, zip::testing::build_zip({{"bomb2/SKILL.md", "---\n" + bomb + "---\n"}}));
  struct Case {
    const char* what;
    std::function<bool()> work;
  };
  const Case cases[] = {
      {"listing",
       [&] {
         auto list = call(&get_skills_list);
         return list && (*list)["total"] == 1 && (*list)["skills"][0]["id"] == "fine";
       }},
      {"import",
       [&] {
         (void)call(&install_skill_from_zip, Value{{"params", {{"zipPath", zip}}}});
         return !stdfs::exists(managed_ + "/bomb2");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each path must finish within 64u << 20, 64 MiB.
    EXPECT_EQ(testing::within_memory(64u << 20, c.work), testing::Bounded::yes);
  }
}

TEST_F(Skills, EachProgramIsProbedOncePerListingAndAgainInTheNext) {
  const std::string probes = base_ + "/probes.log";
  // The which script appends its argument to probes.log, then runs the system which so its answer
  // is unchanged.
  stand_in("which", "echo \"$1\" >> '" + probes + "'\nexec /usr/bin/which \"$1\"\n");
  for (const char* id : {"a", "b", "c"}) {
    // Skills a, b and c each need skilltest-tool and sh; d needs only sh.
    skill(managed_ + "/" + id, std::string("name: ") + id + "\nmetadata:\n  brimhold:\n    requires: {bins: [skilltest-tool, sh]}");
  }
  skill(managed_ + "/d", "name: d\nmetadata:\n  brimhold:\n    requires: {bins: [sh]}");
  // The probes in the order they ran follow the folder listing: compare them sorted.
  auto probed = [&] {
    std::vector<std::string> lines;
    std::string text = read_text(probes);
    for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
      lines.push_back(text.substr(pos, nl - pos));
    // Probes run in folder listing order, which is not fixed, so the log is sorted first.
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  auto eligible = [&] {
    std::vector<bool> out;
    auto list = call(&get_skills_list);
    for (const auto& s : (*list)["skills"]) out.push_back(s["eligible"].get<bool>());
    return out;
  };
  // Only d is eligible. Though three skills ask for each program, sh and skilltest-tool are each
  // probed once.
  EXPECT_EQ(eligible(), (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(probed(), (std::vector<std::string>{"sh", "skilltest-tool"}));
  // A program installed between two listings is found by the second.
  write_text(base_ + "/bin/skilltest-tool", "#!/bin/sh\n", 0755);
  EXPECT_EQ(eligible(), (std::vector<bool>{true, true, true, true}));
  // The second listing probes both programs again rather than reusing the first answers, so the
  // log holds two of each.
  EXPECT_EQ(probed(), (std::vector<std::string>{"sh", "sh", "skilltest-tool", "skilltest-tool"}));
}

TEST_F(Skills, ListingMoreSkillsThanAreRememberedStillFindsMany) {
  // Far more skills than the bound: a memory that dropped everything, or
  // the oldest, when full would find none of them on the next listing.
  set_remembered_skills_bound_for_tests(50);
  for (int i = 0; i < 200; ++i) skill(managed_ + "/s" + std::to_string(i), "name: Skill " + std::to_string(i));
  auto first = call(&get_skills_list);
  ASSERT_TRUE(first.ok());
  const RememberedSkills before = remembered_skills_for_tests();
  EXPECT_LE(before.entries, 50u);
  auto second = call(&get_skills_list);
  ASSERT_TRUE(second.ok());
  const RememberedSkills after = remembered_skills_for_tests();
  // The bound is reset before the checks that follow.
  set_remembered_skills_bound_for_tests(std::nullopt);
  // Both listings give identical text, so entries evicted or kept change nothing visible.
  EXPECT_EQ(second->dump(), first->dump());
  EXPECT_EQ((*second)["total"], 200);
  EXPECT_LE(after.entries, 50u);
  // At least 10 entries served on the second listing show the memory still held some after
  // overflowing.
  EXPECT_GE(after.hits - before.hits, 10u);
}

TEST_F(Skills, EligibilityAndRequirementChecks) {
  struct Case {
    const char* name;
    const char* front_matter;
    Value entry;  // configuration entry, or null
    bool eligible;
    bool disabled;
    const char* check;  // compact check_skill_requirements answer without skillId/installOptions
  };
  ::setenv("SKILLTEST_SET", "", 1);
  ::unsetenv("SKILLTEST_UNSET");
  // The listing's eligible counts an enabled flag and the entry's env and api_key.
  // check_skill_requirements looks only at the process environment and programs. So "disabled"
  // checks as eligible, while the entry-env and api_key rows list as eligible yet report the
  // variable missing. An empty variable counts as set, the number 5 is ignored, and a non-bool
  // enabled leaves the skill enabled.
  const Case cases[] = {
      {"nothing required", "requires: {}", nullptr, true, false, R"({"eligible":true,"missingBins":[],"missingEnv":[]})"},
      {"disabled", "requires: {bins: [sh]}", {{"enabled", false}}, false, true,
       R"({"eligible":true,"missingBins":[],"missingEnv":[]})"},
      {"missing programs", "requires: {bins: [no-such-a, sh, no-such-b]}", nullptr, false, false,
       R"({"eligible":false,"missingBins":["no-such-a","no-such-b"],"missingEnv":[]})"},
      {"empty variable counts", "requires: {env: [SKILLTEST_SET, 5]}", nullptr, true, false,
       R"({"eligible":true,"missingBins":[],"missingEnv":[]})"},
      {"variable in entry env", "requires: {env: [SKILLTEST_UNSET]}", {{"env", {{"SKILLTEST_UNSET", ""}}}}, true,
       false, R"({"eligible":false,"missingBins":[],"missingEnv":["SKILLTEST_UNSET"]})"},
      {"primary env with key", "primaryEnv: SKILLTEST_UNSET\n    requires: {env: [SKILLTEST_UNSET]}",
       {{"api_key", ""}}, true, false, R"({"eligible":false,"missingBins":[],"missingEnv":["SKILLTEST_UNSET"]})"},
      {"no entry", "requires: {env: [SKILLTEST_UNSET]}", nullptr, false, false,
       R"({"eligible":false,"missingBins":[],"missingEnv":["SKILLTEST_UNSET"]})"},
      {"unreadable entry", "requires: {}", {{"enabled", "no"}}, true, false,
       R"({"eligible":true,"missingBins":[],"missingEnv":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty managed folder, so the one skill s is the only one listed.
    stdfs::remove_all(managed_);
    skill(managed_ + "/s", std::string("name: S\nmetadata:\n  brimhold:\n    ") + c.front_matter);
    Value doc = Value::object();
    // A null entry means no skills.entries.s at all, though {} is still written.
    if (!c.entry.is_null()) doc["skills"]["entries"]["s"] = c.entry;
    config(doc);
    auto list = call(&get_skills_list);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ((*list)["total"], 1);
    EXPECT_EQ((*list)["skills"][0]["eligible"], c.eligible);
    EXPECT_EQ((*list)["skills"][0]["disabled"], c.disabled);
    auto check = call(&check_skill_requirements, {{"skillId", "s"}});
    ASSERT_TRUE(check.ok()) << check.error();
    EXPECT_EQ((*check)["skillId"], "s");
    // skillId is checked above, and installOptions varies, so both are erased before the compact
    // comparison.
    check->erase("skillId");
    check->erase("installOptions");
    EXPECT_EQ(check->dump(), c.check);
  }
  ::unsetenv("SKILLTEST_SET");
  // Ids match case-sensitively: "S" is the skill's name, but its id is "s".
  auto missing = call(&check_skill_requirements, {{"skillId", "S"}});
  EXPECT_EQ(missing.error(), "Skill 'S' not found");
}

// Each key of a settings entry is read on its own: a value of a type the
// reader does not expect is passed over, the other keys still count for the
// listing and the detail, and the file keeps every byte.
TEST_F(Skills, EachKeyOfASettingsEntryIsReadOnItsOwn) {
  struct Case {
    const char* name;
    const char* entry;  // stored under skills.entries.gh, as written
    bool disabled;
    bool eligible;
    const char* config;  // the detail's "config", compact
  };
  ::unsetenv("SKILLTEST_PAT");
  // The rows show how each key is read. enabled counts only as a bool, otherwise true. env keeps
  // only string values. api_key counts only as a string. config is kept whatever its type. Unknown
  // keys are left out. An entry that is not an object gives a null config. Eligibility needs
  // enabled and SKILLTEST_PAT, from a string env value or, being primaryEnv, from a string
  // api_key.
  const Case cases[] = {
      {"number variable beside enabled false", R"({"enabled":false,"env":{"PORT":8080}})", true, false,
       R"({"enabled":false})"},
      {"number variable beside the needed one", R"({"env":{"PORT":8080,"SKILLTEST_PAT":"p","ON":true}})", false,
       true, R"({"enabled":true,"env":{"SKILLTEST_PAT":"p"}})"},
      {"null variable", R"({"env":{"SKILLTEST_PAT":null},"enabled":false})", true, false, R"({"enabled":false})"},
      {"variables not an object", R"({"enabled":false,"env":"SKILLTEST_PAT=p"})", true, false,
       R"({"enabled":false})"},
      {"variables null", R"({"enabled":false,"env":null,"api_key":"k"})", true, false,
       R"({"enabled":false,"api_key":"k"})"},
      {"enabled a text", R"({"enabled":"no","api_key":"k"})", false, true, R"({"enabled":true,"api_key":"k"})"},
      {"enabled null", R"({"enabled":null,"env":{"SKILLTEST_PAT":""}})", false, true,
       R"({"enabled":true,"env":{"SKILLTEST_PAT":""}})"},
      {"enabled a number", R"({"enabled":0})", false, false, R"({"enabled":true})"},
      {"key a number", R"({"enabled":false,"api_key":5,"env":{"SKILLTEST_PAT":"p"}})", true, false,
       R"({"enabled":false,"env":{"SKILLTEST_PAT":"p"}})"},
      {"key a reference object", R"({"api_key":{"source":"env","id":"X"}})", false, false, R"({"enabled":true})"},
      {"key null", R"({"api_key":null,"enabled":false})", true, false, R"({"enabled":false})"},
      {"config of any type", R"({"config":[1,"a"],"env":{"SKILLTEST_PAT":""}})", false, true,
       R"({"enabled":true,"env":{"SKILLTEST_PAT":""},"config":[1,"a"]})"},
      {"keys not modelled", R"({"note":"x","enabled":false,"extra":{"a":1}})", true, false, R"({"enabled":false})"},
      {"every key of a wrong type", R"({"enabled":"yes","api_key":[],"env":[],"x":1})", false, false,
       R"({"enabled":true})"},
      {"entry a text", R"("off")", false, false, "null"},
      {"entry a list", R"([{"enabled":false}])", false, false, "null"},
  };
  skill(managed_ + "/gh",
        "name: GH\nmetadata:\n  brimhold:\n    primaryEnv: SKILLTEST_PAT\n    requires: {env: [SKILLTEST_PAT]}");
  const std::string path = home_ + "/.brimhold/brimhold.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry is spliced in as text, so the file holds exactly the row's bytes.
    const std::string stored = std::string(R"({"skills":{"entries":{"gh":)") + c.entry + "}}}";
    write_text(path, stored);
    auto list = call(&get_skills_list);
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ((*list)["total"], 1);
    EXPECT_EQ((*list)["skills"][0]["disabled"], c.disabled);
    EXPECT_EQ((*list)["skills"][0]["eligible"], c.eligible);
    EXPECT_EQ((*list)["eligible_count"], c.eligible ? 1 : 0);
    auto detail = call(&get_skill_detail, {{"skillId", "gh"}});
    ASSERT_TRUE(detail.ok()) << detail.error();
    EXPECT_EQ((*detail)["config"].dump(), c.config);
    EXPECT_EQ((*detail)["eligible"], c.eligible);
    // Listing and detail only read the settings file; it stays byte-identical.
    EXPECT_EQ(read_text(path), stored);
  }

  // The settings dialog turns the skill on and types the key it needs: the
  // number stays where it is, and the rest counts at once.
  write_text(path, R"({"skills":{"entries":{"gh":{"enabled":false,"env":{"PORT":8080}}}}})");
  auto saved = call(&update_skill_config,
                    {{"params", {{"skillId", "gh"}, {"enabled", true}, {"env", {{"SKILLTEST_PAT", "p"}}}}}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The update merges env one variable at a time. PORT, a number, stays in the file beside the new
  // string.
  EXPECT_EQ(config()["skills"]["entries"]["gh"].dump(), R"({"enabled":true,"env":{"PORT":8080,"SKILLTEST_PAT":"p"}})");
  auto list = call(&get_skills_list);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ((*list)["eligible_count"], 1);
  auto detail = call(&get_skill_detail, {{"skillId", "gh"}});
  ASSERT_TRUE(detail.ok()) << detail.error();
  // The detail shows only the string variable, as the rows above do.
  EXPECT_EQ((*detail)["config"].dump(), R"({"enabled":true,"env":{"SKILLTEST_PAT":"p"}})");
}

TEST_F(Skills, SettingsEntries) {
  struct Step {
    Value params;
    const char* entry;  // compact entry afterwards
  };
  // The entry starts with a non-bool enabled and an unmodelled key, other. A top-level keep key
  // must survive every step.
  config({{"skills", {{"entries", {{"s", {{"enabled", "no"}, {"other", 1}}}}}}}, {"keep", true}});
  // Keys the call does not name stay, "other" among them; variables are set
  // one by one, so an empty map changes nothing.
  const Step steps[] = {
      {{{"skillId", "s"}, {"enabled", false}}, R"({"enabled":false,"other":1})"},
      {{{"skillId", "s"}, {"apiKey", ""}, {"env", {{"B", "2"}}}},
       R"({"api_key":"","enabled":false,"env":{"B":"2"},"other":1})"},
      {{{"skillId", "s"}, {"env", {{"A", "1"}}}, {"config", nullptr}},
       R"({"api_key":"","enabled":false,"env":{"A":"1","B":"2"},"other":1})"},
      {{{"skillId", "s"}, {"env", Value::object()}, {"config", Value::object()}, {"enabled", true}},
       R"({"api_key":"","config":{},"enabled":true,"env":{"A":"1","B":"2"},"other":1})"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.params.dump());
    auto r = call(&update_skill_config, {{"params", s.params}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "Config updated for s");
    EXPECT_EQ(config()["skills"]["entries"]["s"].dump(), s.entry);
    EXPECT_EQ(config()["keep"], true);
  }
  // A slash in the id is accepted here because it only names a settings key, "a/b". A new entry
  // starts as enabled true.
  ASSERT_TRUE(call(&update_skill_config, {{"params", {{"skillId", "a/b"}}}}).ok());
  EXPECT_EQ(config()["skills"]["entries"]["a/b"].dump(), R"({"enabled":true})");

  // One non-string env value makes the whole params invalid.
  auto bad = call(&update_skill_config, {{"params", {{"skillId", "s"}, {"env", {{"A", 1}}}}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("invalid args `params`"), std::string::npos) << bad.error();

  // When skills is not an object, both the command and ensure_skill_config_entry fail, and the
  // file keeps skills as 5.
  config({{"skills", 5}});
  auto refused = call(&update_skill_config, {{"params", {{"skillId", "s"}}}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(config()["skills"], 5);
  EXPECT_FALSE(ensure_skill_config_entry("s").ok());
}

TEST_F(Skills, CreateThenDelete) {
  // A null emoji is accepted as if absent.
  auto created = call(&create_skill, {{"params", {{"name", "My Skill"}, {"description", "Use this: now"},
                                                   {"required_bins", {"git"}}, {"emoji", nullptr}}}});
  ASSERT_TRUE(created.ok()) << created.error();
  // The id is the slug of the name, and creation also writes the settings entry {"enabled":true}
  // checked below.
  EXPECT_EQ((*created)["id"], "my-skill");
  EXPECT_EQ((*created)["source"], "managed");
  EXPECT_EQ((*created)["eligible"], false);
  EXPECT_EQ((*created)["install_options"], json::Ordered::array());
  // A description holding ": " reads back as the same text.
  auto fm = parse_skill_front_matter(read_text(managed_ + "/my-skill/SKILL.md"));
  ASSERT_TRUE(fm.has_value());
  EXPECT_EQ((*fm)["description"], "Use this: now");
  EXPECT_EQ(config()["skills"]["entries"]["my-skill"].dump(), R"({"enabled":true})");

  struct Refusal {
    Value params;
    const char* error;
  };
  // The refusals are: an id that already exists, an empty name, a name with a slash, an empty
  // SKILL.md text that has no front matter, and an agent id with a slash.
  const Refusal refusals[] = {
      {{{"name", "My Skill"}, {"description", "d"}}, "Skill 'my-skill' already exists"},
      {{{"name", ""}, {"description", "d"}}, "Invalid skill name"},
      {{{"name", "a/b"}, {"description", "d"}}, "Invalid skill name"},
      {{{"name", "x"}, {"description", "d"}, {"skill_md_content", ""}}, "Invalid SKILL.md frontmatter"},
      {{{"name", "x"}, {"description", "d"}, {"agent_id", "a/b"}}, "Invalid agent id"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.params.dump());
    auto got = call(&create_skill, {{"params", r.params}});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), r.error);
  }
  // The refused "x" requests left no folder behind.
  EXPECT_FALSE(stdfs::exists(managed_ + "/x"));
  // Unlike emoji, a null required_env makes the whole params invalid.
  auto null_list = call(&create_skill, {{"params", {{"name", "y"}, {"description", "d"}, {"required_env", nullptr}}}});
  ASSERT_FALSE(null_list.ok());
  EXPECT_NE(null_list.error().find("invalid args `params`"), std::string::npos);

  // A given text decides the id through its skillKey.
  auto given = call(&create_skill, {{"params", {{"name", "Other"}, {"description", "d"},
                                                 {"skill_md_content", "---\nname: Z\nmetadata:\n  brimhold:\n    skillKey: zed\n---\n"}}}});
  ASSERT_TRUE(given.ok()) << given.error();
  EXPECT_EQ((*given)["id"], "zed");
  EXPECT_EQ((*given)["name"], "Other");

  // Deleting removes both the folder and its settings entry, so a second delete finds nothing.
  auto deleted = call(&delete_skill, {{"skillId", "my-skill"}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(*deleted, "Skill my-skill deleted");
  EXPECT_FALSE(path_present(managed_ + "/my-skill"));
  EXPECT_FALSE(config()["skills"]["entries"].contains("my-skill"));
  EXPECT_EQ(call(&delete_skill, {{"skillId", "my-skill"}}).error(), "Skill 'my-skill' not found");

  skill(bundled_ + "/core", "name: core");
  // Bundled skills are refused and their files stay.
  EXPECT_EQ(call(&delete_skill, {{"skillId", "core"}}).error(), "Cannot delete bundled skills");
  EXPECT_TRUE(path_present(bundled_ + "/core/SKILL.md"));
}

// A folder whose state cannot be read is not "already there": the answer is
// the error that stopped the look-up, and nothing is created.
TEST_F(Skills, CreateAnswersWhyItCannotLookAtTheFolder) {
  // A 300-byte name or agent id exceeds the 255-byte limit for one path part. The check for an
  // existing folder itself fails, and that error is the answer.
  const std::string long_name(300, 'a');
  struct Case {
    const char* name;
    Value params;
  };
  const Case cases[] = {
      {"name over 255 bytes", {{"name", long_name}, {"description", "d"}}},
      {"agent over 255 bytes", {{"name", "short"}, {"description", "d"}, {"agent_id", std::string(300, 'b')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = call(&create_skill, {{"params", c.params}});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "Failed to create directory: File name too long (os error 36)");
  }
  // Nothing was created, not even the settings file.
  EXPECT_FALSE(path_present(managed_ + "/short"));
  EXPECT_FALSE(stdfs::exists(home_ + "/.brimhold/brimhold.json"));
}

TEST_F(Skills, DeleteActsOnTheFolderTheSkillWasFoundIn) {
  skill(base_ + "/extra/ext", "name: ext");
  config({{"skills", {{"load", {{"extraDirs", {base_ + "/extra"}}}}, {"entries", {{"ext", {{"enabled", true}}}}}}}});
  ASSERT_TRUE(call(&delete_skill, {{"skillId", "ext"}}).ok());
  // The skill found in an extra folder is deleted there, not looked for in the managed folder.
  EXPECT_FALSE(path_present(base_ + "/extra/ext"));

  // A folder that cannot be emptied is reported, and the entry stays.
  skill(managed_ + "/locked", "name: locked");
  write_text(managed_ + "/locked/sub/f", "x");
  config({{"skills", {{"entries", {{"locked", {{"enabled", true}}}}}}}});
  ::chmod((managed_ + "/locked/sub").c_str(), 0500);
  auto r = call(&delete_skill, {{"skillId", "locked"}});
  ::chmod((managed_ + "/locked/sub").c_str(), 0700);
  // Root ignores permission bits, so the failure is only checked for other users.
  if (::geteuid() != 0) {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Failed to delete directory: "), std::string::npos) << r.error();
    EXPECT_TRUE(config()["skills"]["entries"].contains("locked"));
  }
}

TEST_F(Skills, AgentCopies) {
  skill(managed_ + "/tool", "name: tool");
  write_text(managed_ + "/tool/node_modules/m.js", "m");
  // a1 has no workspace and falls back to workspace-a1 under HOME's .brimhold; a2 names base_/ws2.
  config({{"agents", {{"list", {{{"id", "a1"}, {"name", "One"}}, {{"id", "a2"}, {"workspace", base_ + "/ws2"}}}}}}});
  const std::string copy = home_ + "/.brimhold/workspace-a1/skills/tool";

  auto r = call(&assign_skill_to_agent, {{"skillId", "tool"}, {"agentId", "a1"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Skill tool assigned to agent a1");
  EXPECT_TRUE(stdfs::exists(copy + "/SKILL.md"));
  EXPECT_FALSE(stdfs::exists(copy + "/node_modules"));
  write_text(copy + "/added.txt", "since");
  // Assigning again replaces the copy as a whole: added.txt is gone.
  ASSERT_TRUE(call(&assign_skill_to_agent, {{"skillId", "tool"}, {"agentId", "a1"}}).ok());
  EXPECT_FALSE(stdfs::exists(copy + "/added.txt"));
  // Only the tool folder remains in the agent's skills folder, with no leftover working folder.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(copy + "/.."), stdfs::directory_iterator()), 1);

  // A configured workspace is where the agent reads its skills.
  ASSERT_TRUE(call(&assign_skill_to_agent, {{"skillId", "tool"}, {"agentId", "a2"}}).ok());
  EXPECT_TRUE(stdfs::exists(base_ + "/ws2/skills/tool/SKILL.md"));
  auto listed = call(&get_agent_skills, {{"agentId", "a2"}});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // Agent copies are labelled with the source "agent-" plus the agent id.
  EXPECT_EQ((*listed)[0]["source"], "agent-a2");

  // A copy that fails leaves the earlier copy as it was.
  write_text(base_ + "/secret", "outside");
  // The link leads outside the skill, so the next copy fails.
  stdfs::create_symlink(base_ + "/secret", managed_ + "/tool/leak");
  write_text(copy + "/added.txt", "since");
  auto failed = call(&assign_skill_to_agent, {{"skillId", "tool"}, {"agentId", "a1"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("Failed to copy files: "), std::string::npos) << failed.error();
  // The earlier copy keeps added.txt and gets no leak, and the skills folder still holds one
  // entry.
  EXPECT_EQ(read_text(copy + "/added.txt"), "since");
  EXPECT_FALSE(stdfs::exists(copy + "/leak"));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(copy + "/.."), stdfs::directory_iterator()), 1);

  struct Refusal {
    command::Reply (*fn)(const command::Args&);
    Value args;
    const char* error;
  };
  // The refusals are: an unknown skill, an agent id with "..", a skill name "..", and an agent
  // without that skill.
  const Refusal refusals[] = {
      {&assign_skill_to_agent, {{"skillId", "nope"}, {"agentId", "a1"}}, "Skill 'nope' not found"},
      {&assign_skill_to_agent, {{"skillId", "tool"}, {"agentId", "../x"}}, "Invalid agent id"},
      {&remove_skill_from_agent, {{"skillId", ".."}, {"agentId", "a1"}}, "Invalid skill name"},
      {&remove_skill_from_agent, {{"skillId", "tool"}, {"agentId", "a9"}}, "Agent a9 does not have skill tool"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call(c.fn, c.args).error(), c.error);
  }

  auto removed = call(&remove_skill_from_agent, {{"skillId", "tool"}, {"agentId", "a1"}});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, "Skill tool removed from agent a1");
  EXPECT_FALSE(path_present(copy));
  EXPECT_EQ(call(&remove_skill_from_agent, {{"skillId", "tool"}, {"agentId", "a1"}}).error(),
            "Agent a1 does not have skill tool");
  // None of the agent commands added a skills section to the settings.
  EXPECT_FALSE(config().contains("skills"));
}

// Every skill command that works in an agent's workspace finds it the way the
// agent commands do: "~/" under the home folder, the built-in agent in the
// gateway's "workspace" folder, and a relative text refused, so that nothing
// lands in the working folder.
TEST_F(Skills, AgentWorkspacesFollowTheAgentsRule) {
  skill(managed_ + "/tool", "name: tool");
  skill(managed_ + "/weather", "name: weather");
  // The exported zip is what each agent imports below.
  auto exported = call(&export_skill, Value{{"params", {{"skillId", "weather"}, {"outputDir", base_ + "/out"}}}});
  ASSERT_TRUE(exported) << exported.error();
  const std::string zip = (*exported)["outputPath"].get<std::string>();
  config({{"agents",
           {{"list",
             {{{"id", "tilde"}, {"workspace", "~/.brimhold/workspace-my-agent"}},
              {{"id", "default"}},
              {{"id", "abs"}, {"workspace", base_ + "/abs"}},
              {{"id", "rel"}, {"workspace", "rel/ws"}}}}}}});
  const std::string cwd = base_ + "/cwd";
  stdfs::create_directories(cwd);
  // Back to the old working folder however the test ends: the folder goes
  // with the temporary HOME.
  struct Cwd {
    stdfs::path old = stdfs::current_path();
    ~Cwd() { stdfs::current_path(old); }
  } restore;
  // The working folder is moved so that any relative path would land in cwd, checked at the end.
  stdfs::current_path(cwd);

  struct Case {
    const char* agent;
    std::string skills_dir;  // "" when the agent's workspace is refused
  };
  // "~/" expands under HOME. The agent "default" uses the workspace folder. An absolute path is
  // taken as it is. An unlisted agent gets workspace-<id>. The relative "rel/ws" is refused by
  // every command with the same fixed text.
  const Case cases[] = {
      {"tilde", home_ + "/.brimhold/workspace-my-agent/skills"},
      {"default", home_ + "/.brimhold/workspace/skills"},
      {"abs", base_ + "/abs/skills"},
      {"unlisted", home_ + "/.brimhold/workspace-unlisted/skills"},
      {"rel", ""},
  };
  const std::string refusal =
      "工作区目录 \"rel/ws\" 无效: 请填写绝对路径或以 ~/ 开头的路径，例如 ~/.brimhold/workspace-my-agent";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const Value agent = c.agent;
    // The calls run in array order: assign, create, import, list, remove. So the listing at index
    // 3 sees tool, mine and weather, and the last call removes tool again.
    const Result<json::Ordered> answers[] = {
        call(&assign_skill_to_agent, {{"skillId", "tool"}, {"agentId", agent}}),
        call(&create_skill, {{"params", {{"name", "Mine"}, {"description", "d"}, {"agent_id", agent}}}}),
        call(&install_skill_from_zip, Value{{"params", {{"zipPath", zip}, {"agentId", agent}}}}),
        call(&get_agent_skills, {{"agentId", agent}}),
        call(&remove_skill_from_agent, {{"skillId", "tool"}, {"agentId", agent}}),
    };
    for (const auto& a : answers) {
      if (c.skills_dir.empty()) {
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.error(), refusal);
      } else {
        EXPECT_TRUE(a.ok()) << a.error();
      }
    }
    if (c.skills_dir.empty()) continue;
    EXPECT_TRUE(stdfs::exists(c.skills_dir + "/mine/SKILL.md"));
    EXPECT_TRUE(stdfs::exists(c.skills_dir + "/weather/SKILL.md"));
    EXPECT_FALSE(stdfs::exists(c.skills_dir + "/tool"));  // removed again
    ASSERT_TRUE(answers[3].ok());
    EXPECT_EQ(answers[3]->size(), 3u);  // tool, mine and weather
  }
  EXPECT_TRUE(stdfs::is_empty(cwd)) << "a skill landed in the working folder";
}

TEST_F(Skills, DependencyInstallsThroughNpm) {
  const std::string record = base_ + "/npm.calls";
  // The npm script appends each argument followed by "|", then a newline, to npm.calls. When its
  // third argument is "fail" it writes the EACCES text to stderr and exits 243; otherwise it
  // prints ok.
  stand_in("npm", "printf '%s|' \"$@\" >> '" + record + "'\necho >> '" + record + "'\n"
                  "case \"$3\" in fail) echo 'EACCES: permission denied' >&2; exit 243;; esac\necho ok\n");
  // Two options share the id mytool-cli, one label is blank, and four labels are an option, a URL,
  // a path and a git spec.
  skill(managed_ + "/dep",
        "name: dep\nmetadata:\n  brimhold:\n    install:\n"
        "      - {id: mytool-cli, kind: node, label: mytool (npm)}\n"
        "      - {id: mytool-cli, kind: node, label: second}\n"
        "      - {id: empty, kind: node, label: '  '}\n"
        "      - {id: fail, kind: node, label: fail}\n"
        "      - {id: brew, kind: brew, label: x}\n"
        "      - {id: nvm, kind: nvm, label: x}\n"
        "      - {id: opt, kind: node, label: --registry=http://evil.example}\n"
        "      - {id: url, kind: node, label: https://evil.example/p.tgz}\n"
        "      - {id: path, kind: node, label: ../../tmp/pkg}\n"
        "      - {id: git, kind: node, label: 'github:user/repo'}");
  struct Case {
    const char* install_id;
    const char* answer;  // compact answer, or the error
    bool ok;
  };
  // The first option with a matching id is used, so "mytool (npm)" gives the package mytool. A
  // blank label falls back to the id "empty". npm's stderr becomes the error text. brew and nvm
  // are refused without running anything, and an unknown id is not found.
  const Case cases[] = {
      {"mytool-cli", R"({"success":true,"message":"Installed mytool via npm","installId":"mytool-cli"})", true},
      {"empty", R"({"success":true,"message":"Installed empty via npm","installId":"empty"})", true},
      {"fail", "Install failed: EACCES: permission denied\n", false},
      {"brew", "Homebrew or Nvm only supported on macOS", false},
      {"nvm", "Unsupported install type: nvm", false},
      {"none", "Install option 'none' not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install_id);
    auto r = call(&install_skill_dependency, {{"skillId", "dep"}, {"installId", c.install_id}});
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->dump(), c.answer);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.answer);
    }
  }
  // These labels are refused as package names before npm runs.
  for (const char* id : {"opt", "url", "path", "git"}) {
    SCOPED_TRACE(id);
    auto r = call(&install_skill_dependency, {{"skillId", "dep"}, {"installId", id}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Invalid npm package name: ", 0), 0u) << r.error();
  }
  // Only three runs reached npm, in order, each as install -g with one name.
  EXPECT_EQ(read_text(record), "install|-g|mytool|\ninstall|-g|empty|\ninstall|-g|fail|\n");

  ::setenv("PATH", "/nonexistent", 1);
  auto no_npm = call(&install_skill_dependency, {{"skillId", "dep"}, {"installId", "empty"}});
  EXPECT_EQ(no_npm.error().rfind("Failed to run npm install: ", 0), 0u) << no_npm.error();
}

TEST_F(Skills, OpeningAFolderIsRecordedInTheOpenLog) {
  skill(managed_ + "/o", "name: o");
  const std::string log = base_ + "/open.log";
  ::setenv("MARLUNE_OPEN_LOG", log.c_str(), 1);
  // With MARLUNE_OPEN_LOG set, the folder path plus a newline is written to that file, and the
  // answer is the path.
  auto r = call(&open_skill_directory, {{"skillId", "o"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, managed_ + "/o");
  EXPECT_EQ(read_text(log), managed_ + "/o\n");
  EXPECT_EQ(call(&open_skill_directory, {{"skillId", "zz"}}).error(), "Skill 'zz' not found");
}

}  // namespace
}  // namespace marlune::skills

namespace marlune::skills {
namespace {

// The archive commands work on the folders the listing uses: an imported
// skill is listed as managed, and the export of that listed skill reads back.
TEST_F(Skills, ArchiveCommandsUseTheListedFolders) {
  skill(base_ + "/made/weather", "name: weather\ndescription: Forecasts");
  auto exported = call(&export_skill, Value{{"params", {{"skillId", "weather"}, {"outputDir", base_ + "/out"}}}});
  // base_/made is not a source, so the skill is not listed and export refuses.
  ASSERT_FALSE(exported);  // not listed yet
  skill(managed_ + "/weather", "name: weather\ndescription: Forecasts");
  exported = call(&export_skill, Value{{"params", {{"skillId", "weather"}, {"outputDir", base_ + "/out"}}}});
  ASSERT_TRUE(exported) << exported.error();
  ASSERT_TRUE((*exported)["success"].get<bool>()) << exported->dump();
  const std::string zip = (*exported)["outputPath"].get<std::string>();
  // The archive goes into outputDir with a name starting "weather-".
  ASSERT_EQ(zip.rfind(base_ + "/out/weather-", 0), 0u) << zip;

  // The managed folder is removed so the import must recreate it.
  stdfs::remove_all(managed_ + "/weather");
  auto imported = call(&install_skill_from_zip, Value{{"params", {{"zipPath", zip}}}});
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_TRUE((*imported)["success"].get<bool>()) << imported->dump();
  EXPECT_EQ((*imported)["skillId"], "weather");
  // The imported SKILL.md matches the exported one byte for byte, body included.
  EXPECT_EQ(read_text(managed_ + "/weather/SKILL.md"), "---\nname: weather\ndescription: Forecasts\n---\n\nBody\n");
  auto list = call(&get_skills_list);
  ASSERT_TRUE(list) << list.error();
  EXPECT_NE(list->dump().find("\"weather\""), std::string::npos);
}

// A FIFO in a skill folder is refused at once by the commands that read the
// folder's files: none waits for a writer, and none leaves a partial archive
// or copy behind.
TEST_F(Skills, AFifoInASkillFolderIsRefusedAtOnce) {
  skill(managed_ + "/withpipe", "name: withpipe");
  const std::string pipe = managed_ + "/withpipe/events.pipe";
  // A FIFO has no writer, so opening it for reading could wait forever.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  config({{"agents", {{"list", {{{"id", "a1"}}}}}}});
  const std::string out = base_ + "/out";
  const std::string agent_skills = home_ + "/.brimhold/workspace-a1/skills";
  struct Case {
    const char* name;
    command::Reply (*fn)(const command::Args&);
    Value args;
    std::string error;
    std::string left_empty;  // a folder that holds nothing afterwards
  };
  const Case cases[] = {
      {"export", &export_skill, {{"params", {{"skillId", "withpipe"}, {"outputDir", out}}}},
       "Cannot export \"withpipe/events.pipe\": it is a FIFO, not a regular file", out},
      {"assign", &assign_skill_to_agent, {{"skillId", "withpipe"}, {"agentId", "a1"}},
       "Failed to copy files: " + pipe + " is a FIFO, not a regular file", agent_skills},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The command runs inside answer_in_child. When no answer comes back, the case is reported as
    // a failure and the loop moves on.
    auto answer = testing::answer_in_child([&] {
      auto r = call(c.fn, c.args);
      return r ? "answered " + r->dump() : r.error();
    });
    if (!answer) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    EXPECT_EQ(*answer, c.error);
    // A refused command leaves nothing behind in the output folder or the agent's skills folder.
    EXPECT_TRUE(stdfs::is_empty(c.left_empty));
  }
}

}  // namespace
}  // namespace marlune::skills
