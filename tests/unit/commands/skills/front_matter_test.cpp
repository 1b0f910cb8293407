// SKILL.md front matter: the reader and its limits, and written values that
// read back as they were.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "commands/skills/front_matter.hpp"
#include "commands/skills/skill_files.hpp"
#include "commands/skills/skills.hpp"
#include "core/npm_name.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "support/memory_bound.hpp"
#include "unit/core/runner_env.hpp"

namespace marlune::skills {
namespace {

using json::Value;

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

// Aliases repeat text as well as nodes: what a front matter holds with every
// alias expanded is bounded, and reading one never needs more than a few MiB,
// whatever its aliases would expand to.
TEST(FrontMatter, AliasedTextCountsTowardsTheLimits) {
  if (!testing::kAddressSpaceBounds) GTEST_SKIP() << "address-space limits mean nothing under a sanitizer";
  // A quoted text of `size` bytes anchored as &a, then `aliases` items *a.
  auto flat = [](std::size_t size, int aliases) {
    std::string t = "---\nbig: &a \"" + std::string(size, 'x') + "\"\nmore:\n";
    for (int i = 0; i < aliases; ++i) t += "  - *a\n";
    return t + "---\n";
  };
  // The anchored text repeated through `levels` nested lists of ten.
  auto nested = [](std::size_t size, int levels) {
    std::string t = "---\nl0: &l0 \"" + std::string(size, 'x') + "\"\n";
    for (int i = 1; i <= levels; ++i) {
      const std::string prev = "*l" + std::to_string(i - 1);
      t += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
      for (int k = 0; k < 9; ++k) t += ", " + prev;
      t += "]\n";
    }
    return t + "---\n";
  };
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"64 KiB repeated 15,000 times", flat(64 << 10, 15000), false},
      {"200 KiB through four lists of ten", nested(200 << 10, 4), false},
      {"200 KiB through five lists of ten", nested(200 << 10, 5), false},
      {"100 KB ten times in all", flat(100000, 9), true},
      {"100 KB eleven times in all", flat(100000, 10), false},
      {"a short text through four lists of ten", nested(10, 4), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = testing::within_memory(64u << 20, [&] { return parse_skill_front_matter(c.text).has_value(); });
    EXPECT_EQ(read, c.read ? testing::Bounded::yes : testing::Bounded::no);
  }
}

// YAML 1.2 takes DEL and the C1 controls inside quotes, NEL and the line
// and paragraph separators as plain characters (not line breaks), and a tag
// right before a flow indicator (an empty tagged node): such front matter is
// read, and what skills it names stay listed.
TEST(FrontMatter, ReadsWhatYaml12Allows) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;  // JSON
  };
  const Case cases[] = {
      {"DEL in double quotes", "---\nd: \"a\x7F" "b\"\n---", R"({"d":"a\u007fb"})"},
      {"DEL in single quotes", "---\nd: 'a\x7F" "b'\n---", R"({"d":"a\u007fb"})"},
      {"C1 in double quotes", "---\nd: \"a\xC2\x80" "b\xC2\x9F\"\n---", R"({"d":"a\u0080b\u009f"})"},
      {"NEL in a plain value", "---\nd: a\xC2\x85" "b\n---", R"({"d":"a\u0085b"})"},
      {"NEL in double quotes", "---\nd: \"a\xC2\x85" "b\"\n---", R"({"d":"a\u0085b"})"},
      {"line separator in a plain value", "---\nd: a\xE2\x80\xA8" "b\n---", R"({"d":"a\u2028b"})"},
      {"paragraph separator in a plain value", "---\nd: a\xE2\x80\xA9" "b\n---", R"({"d":"a\u2029b"})"},
      {"separator in a key", "---\na\xE2\x80\xA8" "b: 1\n---", R"({"a\u2028b":1})"},
      {"tag before a closing bracket", "---\ntags: [!x]\n---", R"({"tags":[null]})"},
      {"tag before a comma", "---\ntags: [!x, b]\n---", R"({"tags":[null,"b"]})"},
      {"tag before a closing brace", "---\nm: {a: !x}\n---", R"({"m":{"a":null}})"},
      {"text tag before a bracket", "---\ntags: [a, !!str]\n---", R"({"tags":["a",""]})"},
      {"tag and bracket inside quotes", "---\nd: \"[!x]\"\ntags: [!x]\n---", R"({"d":"[!x]","tags":[null]})"},
      {"private-use characters stay", "---\nd: \"\xF3\xB0\x82\x85\xF3\xB0\x80\xA8\"\n---",
       R"({"d":"\udb80\udc85\udb80\udc28"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fm = parse_skill_front_matter(c.text);
    ASSERT_TRUE(fm.has_value());
    EXPECT_EQ(*fm, Value::parse(c.expected));
  }
}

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

}  // namespace
}  // namespace marlune::skills
