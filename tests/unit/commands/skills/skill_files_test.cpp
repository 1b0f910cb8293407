// Skill folders and SKILL.md front matter: the reader and its limits, ids,
// install options, writing values that read back, and copying skill folders.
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

TEST(FrontMatter, Forms) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;  // compact JSON, or nullptr for none
  };
  const Case cases[] = {
      {"plain", "---\nname: Weather\ndescription: Forecasts\n---\n# Body", R"({"description":"Forecasts","name":"Weather"})"},
      {"leading blanks", "\n\n  ---\nname: A\n---", R"({"name":"A"})"},
      {"no marker", "name: A\n---\n", nullptr},
      {"one marker", "---\nname: A\n", nullptr},
      {"empty", "---\n---\nbody", nullptr},
      {"byte-order mark", "\xEF\xBB\xBF---\nname: A\n---", nullptr},
      {"cut inside a value", "---\ndescription: a --- b\n---", R"({"description":"a"})"},
      {"list", "---\n- a\n- b\n---", R"(["a","b"])"},
      {"plain string", "---\nhello\n---", R"("hello")"},
      {"yaml error", "---\nname: [a\n---", nullptr},
      {"two documents", "---\na: 1\n...\n--- \n", R"({"a":1})"},
      {"scalars", "---\nn: 5\nf: 1.5\nb: true\nz: ~\nq: '5'\ne:\nx: 0x10\n---",
       R"({"b":true,"e":null,"f":1.5,"n":5,"q":"5","x":16,"z":null})"},
      {"alias", "---\na: &x [1, 2]\nb: *x\n---", R"({"a":[1,2],"b":[1,2]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fm = parse_skill_front_matter(c.text);
    if (!c.expected) {
      EXPECT_FALSE(fm.has_value()) << (fm ? fm->dump() : "");
    } else {
      ASSERT_TRUE(fm.has_value());
      EXPECT_EQ(fm->dump(), c.expected);
    }
  }
}

TEST(FrontMatter, LimitsCountAsNoFrontMatter) {
  // A billion-laughs document: ten levels of ten aliases each.
  std::string bomb = "---\na0: [x, x, x, x, x, x, x, x, x, x]\n";
  bomb = "---\nl0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    for (int k = 0; k < 9; ++k) bomb += ", " + prev;
    bomb += "]\n";
  }
  bomb += "---\n";
  EXPECT_FALSE(parse_skill_front_matter(bomb).has_value());

  auto nested = [](int depth) {
    return "---\nk: " + std::string(depth, '[') + "1" + std::string(depth, ']') + "\n---";
  };
  EXPECT_TRUE(parse_skill_front_matter(nested(60)).has_value());
  EXPECT_FALSE(parse_skill_front_matter(nested(70)).has_value());
  // Far too deep for the parser's own recursion: refused before it.
  EXPECT_FALSE(parse_skill_front_matter(nested(200000)).has_value());
  std::string dashes = "---\n";
  for (int i = 0; i < 100000; ++i) dashes += "- ";
  EXPECT_FALSE(parse_skill_front_matter(dashes + "x\n---").has_value());

  std::string big = "---\nname: A\ndescription: " + std::string(kFrontMatterMaxBytes, 'a') + "\n---";
  EXPECT_FALSE(parse_skill_front_matter(big).has_value());
  std::string fits = "---\nname: A\ndescription: " + std::string(kFrontMatterMaxBytes - 100, 'a') + "\n---";
  EXPECT_TRUE(parse_skill_front_matter(fits).has_value());
}

TEST(FrontMatter, AliasesCountTowardsTheLimits) {
  // A list of 999 items is 1,000 nodes; each key repeating it adds 1,001.
  auto repeated = [](int aliases) {
    std::string t = "---\na: &x [";
    for (int i = 0; i < 999; ++i) t += i ? ", i" : "i";
    t += "]\n";
    for (int i = 0; i < aliases; ++i) t += "b" + std::to_string(i) + ": *x\n";
    return t + "---";
  };
  // A list nested `inner` deep, repeated inside `outer` levels.
  auto deep_alias = [](int inner, int outer) {
    return "---\na: &x " + std::string(inner, '[') + "1" + std::string(inner, ']') + "\nb: " +
           std::string(outer, '[') + "*x" + std::string(outer, ']') + "\n---";
  };
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"99,100 nodes", repeated(98), true},
      {"100,101 nodes", repeated(99), false},
      {"an alias within the depth", deep_alias(30, 30), true},
      {"an alias beyond the depth", deep_alias(30, 40), false},
      {"an alias to no anchor", "---\na: *nowhere\n---", false},
      {"an alias inside its own anchor", "---\na: &x [1, *x]\n---", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_skill_front_matter(c.text).has_value(), c.read);
  }
}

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
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_skill_key(Value::parse(c.front_matter), c.name), c.id);
  }
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(is_valid_skill_id(bad)) << bad;
  EXPECT_FALSE(is_valid_skill_id(std::string("a\0b", 3)));
  for (const char* ok : {"a..b", ".hidden", "---"}) EXPECT_TRUE(is_valid_skill_id(ok)) << ok;
}

TEST(InstallOptions, ReadAndWrite) {
  auto opts = read_install_options(Value::parse(
      R"j([{"id":"node","kind":"node","label":"tool (npm)","bins":["tool",3]},{"id":"x","kind":"brew"},"y",
          {"id":"n2","kind":"node","label":""}])j"));
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(install_options_json(opts).dump(),
            R"j([{"id":"node","kind":"node","label":"tool (npm)","bins":["tool"]},{"id":"n2","kind":"node","label":"","bins":[]}])j");
  EXPECT_EQ(install_package_name(opts[0]), "tool");
  EXPECT_EQ(install_package_name(opts[1]), "n2");
  EXPECT_EQ(install_package_name({"i", "node", "\u3000 Install mytool", {}}), "Install");
}

// Every value written into generated front matter reads back as typed.
TEST(FrontMatterValues, ReadBackAsWritten) {
  const char* values[] = {"My Skill", "Use this: now", "yes", "5", "null", "~", "#hash", "a # b", "- item",
                          "[x]", "{a}", "'q'", "\"dq\"", " lead", "trail ", "a\nb", "---", "a --- b", "----",
                          "x---", "--", "@at", "`tick", "%p", "!tag", "&anchor", "*alias", "a\\b", "tab\tin",
                          "é ünï 🚀", "\xC2\x85next", "line\xE2\x80\xA8sep", "\xEF\xBB\xBF" "bom", "?", ": x", ""};
  for (const char* v : values) {
    SCOPED_TRACE(text::debug_quoted(v));
    CreateSkillParams p;
    p.name = "n";
    p.description = v;
    p.homepage = v;
    p.emoji = v;
    p.required_bins = {v, "git"};
    p.required_env = {v};
    auto md = generate_skill_md(p);
    ASSERT_TRUE(md.ok()) << md.error();
    auto fm = parse_skill_front_matter(*md);
    ASSERT_TRUE(fm.has_value()) << *md;
    EXPECT_EQ((*fm)["description"], v);
    EXPECT_EQ((*fm)["homepage"], v);
    EXPECT_EQ((*fm)["metadata"]["brimhold"]["emoji"], v);
    EXPECT_EQ((*fm)["metadata"]["brimhold"]["requires"]["bins"][0], v);
    EXPECT_EQ((*fm)["metadata"]["brimhold"]["requires"]["env"][0], v);
  }
}

TEST(FrontMatterValues, GeneratedTextLayout) {
  CreateSkillParams p;
  p.name = "My Skill";
  p.description = "Does things";
  EXPECT_EQ(*generate_skill_md(p),
            "---\nname: My Skill\ndescription: Does things\n---\n\n# My Skill\n\nDoes things\n\n## Usage\n\n"
            "Describe how to use this skill here.\n");
  p.emoji = "";
  p.required_env = {"B_KEY"};
  p.required_bins = {"git", "jq"};
  p.homepage = "https://x.example";
  EXPECT_EQ(*generate_skill_md(p),
            "---\nname: My Skill\ndescription: Does things\nhomepage: https://x.example\nmetadata:\n  brimhold:\n"
            "    emoji: \"\"\n    requires: {\"bins\":[\"git\",\"jq\"],\"env\":[\"B_KEY\"]}\n---\n\n# My Skill\n\n"
            "Does things\n\n## Usage\n\nDescribe how to use this skill here.\n");
}

class SkillFolders : public testing::RunnerEnv {};

TEST_F(SkillFolders, CopySkipsFoldersAndStaysInsideTheSkill) {
  const std::string src = base_ + "/src";
  write_text(src + "/SKILL.md", "---\nname: A\n---");
  write_text(src + "/scripts/run.sh", "echo", 0755);
  write_text(src + "/node_modules/x/index.js", "x");
  write_text(src + "/.git/HEAD", "ref");
  write_text(src + "/.DS_Store", "file, not folder");
  stdfs::create_symlink("SKILL.md", src + "/link.md");
  const std::string dst = base_ + "/dst";
  write_text(dst + "/kept.txt", "old");
  write_text(dst + "/SKILL.md", "old");
  ASSERT_TRUE(copy_skill_dir(src, dst).ok());
  EXPECT_EQ(read_text(dst + "/SKILL.md"), "---\nname: A\n---");
  EXPECT_EQ(read_text(dst + "/kept.txt"), "old");
  EXPECT_EQ(read_text(dst + "/.DS_Store"), "file, not folder");
  EXPECT_EQ(testing::file_mode(dst + "/scripts/run.sh"), 0755u);
  EXPECT_FALSE(stdfs::exists(dst + "/node_modules"));
  EXPECT_FALSE(stdfs::exists(dst + "/.git"));
  EXPECT_FALSE(stdfs::is_symlink(dst + "/link.md"));
  EXPECT_EQ(read_text(dst + "/link.md"), "---\nname: A\n---");

  struct Case {
    const char* name;
    std::function<void(const std::string&)> add;
    const char* error_part;
  };
  write_text(base_ + "/secret", "outside");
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
    const std::string s2 = base_ + "/bad-" + std::to_string(&c - bad);
    write_text(s2 + "/SKILL.md", "x");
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
  EXPECT_EQ(find_gateway_package_dir(pkg + "/dist/cli.js"), pkg);
  EXPECT_EQ(find_gateway_package_dir(base_ + "/lib/x.js"), std::nullopt);

  stdfs::create_directories(root_ + "/usr/local/bin");
  stdfs::create_symlink(pkg + "/dist/cli.js", root_ + "/usr/local/bin/brimhold");
  EXPECT_EQ(get_skills_dir(kBundled), pkg + "/skills");
  EXPECT_EQ(get_skill_dir("weather", kManaged), home_ + "/.brimhold/skills/weather");
  stdfs::remove(root_ + "/usr/local/bin/brimhold");
  EXPECT_EQ(get_skills_dir(kBundled), "");

  set_bundled_skills_dir_override(base_ + "/b");
  EXPECT_EQ(get_skill_dir("weather", kBundled), base_ + "/b/weather");
  set_bundled_skills_dir_override(std::nullopt);
}

TEST_F(SkillFolders, RemoveTreeNeverFollowsLinks) {
  write_text(base_ + "/target/keep.txt", "keep");
  write_text(base_ + "/d/SKILL.md", "x");
  stdfs::create_symlink(base_ + "/target", base_ + "/d/link");
  ASSERT_TRUE(remove_tree(base_ + "/d").ok());
  EXPECT_FALSE(path_present(base_ + "/d"));
  EXPECT_EQ(read_text(base_ + "/target/keep.txt"), "keep");
  EXPECT_TRUE(remove_tree(base_ + "/nothing").ok());
  write_text(base_ + "/plain", "x");
  auto st = remove_tree(base_ + "/plain");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error 20)"), std::string::npos) << st.error();
}

}  // namespace
}  // namespace marlune::skills
