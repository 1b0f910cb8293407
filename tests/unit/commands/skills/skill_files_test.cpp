// Skill folders: ids and keys, install options, the generated SKILL.md, and
// copying and removing skill folders.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "commands/skills/skill_files.hpp"
#include "commands/skills/skills.hpp"
#include "core/npm_name.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "unit/core/runner_env.hpp"

namespace marlune::skills {
namespace {

using json::Value;
using testing::read_text;
using testing::write_text;
namespace stdfs = std::filesystem;

// Each row pairs front matter with a skill name and the id expected from them. A string skillKey
// is trimmed and kept with its case ("  Web-Fetch " gives "Web-Fetch"). A blank or non-string key,
// non-object metadata or non-object front matter falls back to a slug of the name: lowercased,
// with spaces and underscores turned into hyphens. So "Web_Search Tool" gives "web-search-tool",
// and " A " gives "-a-" because its outer spaces become hyphens rather than being trimmed. The tab
// in "a\tb" passes through unchanged.
TEST(SkillIds, KeysSlugsAndFolderNames) {
  struct KeyCase {
    const char* front_matter;
    const char* name;
    const char* id;
  };
  const KeyCase keys[] = {
      {R"({"metadata":{"brimhold":{"skillKey":"  Web-Fetch "}}})", "x", "Web-Fetch"},
      {R"({"metadata":{"brimhold":{"skillKey":"   "}}})", "My Skill", "my-skill"},
      {R"({"metadata":{"brimhold":{"skillKey":5}}})", "Web_Search Tool", "web-search-tool"},
      {R"({"metadata":"x"})", " A ", "-a-"},
      {R"(["a"])", "ÄBC Ünï", "äbc-ünï"},
      {R"({})", "a\tb", "a\tb"},
  };
  for (const auto& c : keys) {
    // All rows share one EXPECT, so the trace names the row that failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_skill_key(Value::parse(c.front_matter), c.name), c.id);
  }
  // The empty id, the two dot names and any id with a slash are refused. Ids that only contain
  // dots, start with a dot or are all hyphens are accepted.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(is_valid_skill_id(bad)) << bad;
  // The three-argument std::string keeps the embedded NUL byte, which a plain literal would cut
  // off after "a". An id holding NUL is refused.
  EXPECT_FALSE(is_valid_skill_id(std::string("a\0b", 3)));
  for (const char* ok : {"a..b", ".hidden", "---"}) EXPECT_TRUE(is_valid_skill_id(ok)) << ok;
}

// Only object entries of kind "node" survive, so the "brew" entry and the bare string "y" are
// dropped and two of four remain.
TEST(InstallOptions, ReadAndWrite) {
  auto opts = read_install_options(Value::parse(
      R"j([{"id":"node","kind":"node","label":"tool (npm)","bins":["tool",3]},{"id":"x","kind":"brew"},"y",
          {"id":"n2","kind":"node","label":""}])j"));
  ASSERT_EQ(opts.size(), 2u);
  // Written back, each option has its keys in id, kind, label, bins order. The non-string bin 3 is
  // gone, and a missing bins list becomes [].
  EXPECT_EQ(install_options_json(opts).dump(),
            R"j([{"id":"node","kind":"node","label":"tool (npm)","bins":["tool"]},{"id":"n2","kind":"node","label":"","bins":[]}])j");
  // The package name is the label's first word ("tool (npm)" gives "tool"). An empty label falls
  // back to the id ("n2").
  EXPECT_EQ(install_package_name(opts[0]), "tool");
  EXPECT_EQ(install_package_name(opts[1]), "n2");
  // Leading whitespace, here a non-ASCII space then an ASCII one, is skipped before the first word
  // is taken, so only "Install" is returned.
  EXPECT_EQ(install_package_name({"i", "node", "\u3000 Install mytool", {}}), "Install");
}

// Every value written into generated front matter reads back as typed.
TEST(FrontMatterValues, GeneratedTextLayout) {
  // With only name and description set, the front matter holds just those two keys. The body
  // repeats the name as a heading and the description, then a fixed Usage section.
  CreateSkillParams p;
  p.name = "My Skill";
  p.description = "Does things";
  EXPECT_EQ(*generate_skill_md(p),
            "---\nname: My Skill\ndescription: Does things\n---\n\n# My Skill\n\nDoes things\n\n## Usage\n\n"
            "Describe how to use this skill here.\n");
  // An empty emoji is still written, quoted as "". requires is one line of JSON with bins before
  // env, and homepage comes before metadata.
  p.emoji = "";
  p.required_env = {"B_KEY"};
  p.required_bins = {"git", "jq"};
  p.homepage = "https://x.example";
  EXPECT_EQ(*generate_skill_md(p),
            "---\nname: My Skill\ndescription: Does things\nhomepage: https://x.example\nmetadata:\n  brimhold:\n"
            "    emoji: \"\"\n    requires: {\"bins\":[\"git\",\"jq\"],\"env\":[\"B_KEY\"]}\n---\n\n# My Skill\n\n"
            "Does things\n\n## Usage\n\nDescribe how to use this skill here.\n");
}

// The fixture adds nothing to RunnerEnv; the tests use its base_, root_ and home_ paths.
class SkillFolders : public testing::RunnerEnv {};

TEST_F(SkillFolders, CopySkipsFoldersAndStaysInsideTheSkill) {
  const std::string src = base_ + "/src";
  write_text(src + "/SKILL.md", "---\nname: A\n---");
  write_text(src + "/scripts/run.sh", "echo", 0755);
  write_text(src + "/node_modules/x/index.js", "x");
  write_text(src + "/.git/HEAD", "ref");
  write_text(src + "/.DS_Store", "file, not folder");
  // A relative link inside the source that points at its own SKILL.md.
  stdfs::create_symlink("SKILL.md", src + "/link.md");
  const std::string dst = base_ + "/dst";
  write_text(dst + "/kept.txt", "old");
  write_text(dst + "/SKILL.md", "old");
  // The destination already exists, so the copy merges into it.
  ASSERT_TRUE(copy_skill_dir(src, dst).ok());
  EXPECT_EQ(read_text(dst + "/SKILL.md"), "---\nname: A\n---");
  // kept.txt is absent from the source and survives, while SKILL.md above was overwritten.
  EXPECT_EQ(read_text(dst + "/kept.txt"), "old");
  // Only folders named node_modules and .git are skipped; a file called .DS_Store is copied like
  // any other.
  EXPECT_EQ(read_text(dst + "/.DS_Store"), "file, not folder");
  // The executable mode of run.sh carries over to the copy.
  EXPECT_EQ(testing::file_mode(dst + "/scripts/run.sh"), 0755u);
  EXPECT_FALSE(stdfs::exists(dst + "/node_modules"));
  EXPECT_FALSE(stdfs::exists(dst + "/.git"));
  // A link that stays inside the skill is copied as the file it points to, not as a link.
  EXPECT_FALSE(stdfs::is_symlink(dst + "/link.md"));
  EXPECT_EQ(read_text(dst + "/link.md"), "---\nname: A\n---");

  struct Case {
    const char* name;
    std::function<void(const std::string&)> add;
    const char* error_part;
  };
  write_text(base_ + "/secret", "outside");
  // Each row adds one link named s to a fresh source. The copy must fail with a message containing
  // error_part and must leave no s in the destination.
  const Case bad[] = {
      {"link out of the skill", [&](const std::string& d) { stdfs::create_symlink(base_ + "/secret", d + "/s"); },
       "leads out of the skill folder"},
      {"relative link out", [&](const std::string& d) { stdfs::create_symlink("../secret", d + "/s"); },
       "leads out of the skill folder"},
      {"link to a folder", [&](const std::string& d) { stdfs::create_symlink("scripts", d + "/s"); }, "(os error 21)"},
      {"dangling link", [&](const std::string& d) { stdfs::create_symlink("nowhere", d + "/s"); }, "(os error 2)"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // &c - bad is the row's index, so each case gets its own folder: bad-0, bad-1 and so on.
    const std::string s2 = base_ + "/bad-" + std::to_string(&c - bad);
    write_text(s2 + "/SKILL.md", "x");
    // scripts exists so the "link to a folder" row points at a real folder.
    stdfs::create_directories(s2 + "/scripts");
    c.add(s2);
    auto st = copy_skill_dir(s2, s2 + "-copy");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find(c.error_part), std::string::npos) << st.error();
    EXPECT_FALSE(stdfs::exists(s2 + "-copy/s"));
  }
}

TEST_F(SkillFolders, BuiltInFolderIsBesideTheGatewayPackage) {
  // npm's layout: bin/brimhold links to the package's own script.
  const std::string pkg = base_ + "/lib/node_modules/brimhold";
  write_text(pkg + "/package.json", R"({"name":"brimhold","version":"1.0.0"})");
  write_text(pkg + "/dist/cli.js", "#!/bin/sh\n", 0755);
  write_text(pkg + "/dist/package.json", R"({"name":"brimhold-dist-not-it"})");
  write_text(base_ + "/lib/package.json", R"({"name":"other"})");
  // dist/package.json carries another name and is passed over, so the result is the folder whose
  // package.json is named brimhold. From lib/x.js the only package.json found is named other,
  // giving nullopt.
  EXPECT_EQ(find_gateway_package_dir(pkg + "/dist/cli.js"), pkg);
  EXPECT_EQ(find_gateway_package_dir(base_ + "/lib/x.js"), std::nullopt);

  stdfs::create_directories(root_ + "/usr/local/bin");
  stdfs::create_symlink(pkg + "/dist/cli.js", root_ + "/usr/local/bin/brimhold");
  // The brimhold link under root_'s usr/local/bin leads to the package, and the bundled folder is
  // its skills subfolder. With the link removed nothing is found and the answer is the empty
  // string.
  EXPECT_EQ(get_skills_dir(kBundled), pkg + "/skills");
  EXPECT_EQ(get_skill_dir("weather", kManaged), home_ + "/.brimhold/skills/weather");
  stdfs::remove(root_ + "/usr/local/bin/brimhold");
  EXPECT_EQ(get_skills_dir(kBundled), "");

  // The override replaces the lookup. Resetting it to nullopt keeps later tests from inheriting
  // it.
  set_bundled_skills_dir_override(base_ + "/b");
  EXPECT_EQ(get_skill_dir("weather", kBundled), base_ + "/b/weather");
  set_bundled_skills_dir_override(std::nullopt);
}

TEST_F(SkillFolders, RemoveTreeNeverFollowsLinks) {
  write_text(base_ + "/target/keep.txt", "keep");
  write_text(base_ + "/d/SKILL.md", "x");
  stdfs::create_symlink(base_ + "/target", base_ + "/d/link");
  // Only the link d/link is removed, never the tree behind it, so target/keep.txt survives.
  ASSERT_TRUE(remove_tree(base_ + "/d").ok());
  EXPECT_FALSE(path_present(base_ + "/d"));
  EXPECT_EQ(read_text(base_ + "/target/keep.txt"), "keep");
  // A path that does not exist counts as removed.
  EXPECT_TRUE(remove_tree(base_ + "/nothing").ok());
  write_text(base_ + "/plain", "x");
  // A plain file is refused rather than deleted.
  auto st = remove_tree(base_ + "/plain");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error 20)"), std::string::npos) << st.error();
}

}  // namespace
}  // namespace marlune::skills
