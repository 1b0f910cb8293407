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

// A key that is not a text is named by its written-out text, and that text
// counts towards the same bound as aliased text: each level of a key that is
// itself a mapping with such a key doubles it, so a few hundred bytes would
// otherwise take gigabytes.
TEST(FrontMatter, KeysWrittenOutCountTowardsTheTextLimit) {
  if (!testing::kAddressSpaceBounds) GTEST_SKIP() << "address-space limits mean nothing under a sanitizer";
  // k: {{{…{a: 1}: 1}…}: 1}, the innermost mapping `levels` deep.
  auto nested_keys = [](int levels) {
    std::string key = "{a: 1}";
    for (int i = 1; i < levels; ++i) key = "{" + key + ": 1}";
    return "---\nk: " + key + "\n---\n";
  };
  // A mapping whose key is a mapping holding `size` bytes of text, anchored
  // and repeated by `aliases` aliases.
  auto aliased_key = [](std::size_t size, int aliases) {
    std::string t = "---\na: &m {? {? \"" + std::string(size, 'x') + "\": 1}: 1}\nmore:\n";
    for (int i = 0; i < aliases; ++i) t += "  - *m\n";
    return t + "---\n";
  };
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"three levels", nested_keys(3), true},
      {"twelve levels", nested_keys(12), true},
      {"26 levels", nested_keys(26), false},
      {"27 levels", nested_keys(27), false},
      {"40 levels", nested_keys(40), false},
      {"a 50 KB key ten times in all", aliased_key(50000, 9), true},
      {"a 50 KB key eleven times in all", aliased_key(50000, 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = testing::within_memory(64u << 20, [&] { return parse_skill_front_matter(c.text).has_value(); });
    EXPECT_EQ(read, c.read ? testing::Bounded::yes : testing::Bounded::no);
  }
  // What is read names each key by its written-out text, as before.
  auto three = parse_skill_front_matter(nested_keys(3));
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(*three, Value::parse(R"({"k":{"{\"{\\\"a\\\":1}\":1}":1}})"));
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

// A tag right before a closing bracket or brace is ended there, and nothing
// else is touched: a bracket or a "!" inside a plain or block scalar, a
// quoted one or a comment stays as it is, wherever the tag stands.
TEST(FrontMatter, TagsEndedAtFlowIndicatorsChangeNoText) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;  // JSON
  };
  const Case cases[] = {
      {"a bracket and a \"!\" in plain values", "title: a[b\ndescription: Hello !world, foo\ntags: [!x]",
       R"({"title":"a[b","description":"Hello !world, foo","tags":[null]})"},
      {"a bracket in a key", "a[b: Hello !w, x\ntags: [!x]", R"({"a[b":"Hello !w, x","tags":[null]})"},
      {"a literal block", "run: |\n  x [y\n  run !cmd, now\ntags: [!x]",
       R"({"run":"x [y\nrun !cmd, now\n","tags":[null]})"},
      {"a folded block", "f: >\n  x [y\n  run !cmd, now\ntags: [!x]", R"({"f":"x [y run !cmd, now\n","tags":[null]})"},
      {"a \"!\" and a bracket in a block after the tag", "tags: [!x]\nrun: |\n  go !now]\n  [ !b}",
       R"({"tags":[null],"run":"go !now]\n[ !b}"})"},
      {"a plain value after the tag", "a: [!x]\nb: c, !y]", R"({"a":[null],"b":"c, !y]"})"},
      {"a plain value in a list", "f: [a !b]\ntags: [!x]", R"({"f":["a !b"],"tags":[null]})"},
      {"quoted values", "s: 'a !b] c'\nd: \"[!x, !y}\"\ntags: [!x]",
       R"({"s":"a !b] c","d":"[!x, !y}","tags":[null]})"},
      {"comments", "# [!x] a comment, !y]\nd: a # [ !z}\ntags: [!x] # [ opened\ne: Hello !w, x",
       R"({"d":"a","tags":[null],"e":"Hello !w, x"})"},
      {"several tags", "tags: [!x, !y]\nm: {a: !z}\nn: [[!!str], {b: !q}]",
       R"({"tags":[null,null],"m":{"a":null},"n":[[""],{"b":null}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fm = parse_skill_front_matter("---\n" + c.text + "\n---\n");
    ASSERT_TRUE(fm.has_value());
    EXPECT_EQ(*fm, Value::parse(c.expected));
  }
}

// A verbatim tag ("!<...>") right before a closing bracket, a closing brace
// or a comma is an empty tagged node like any other tag; "!<" and ">" in
// a scalar or a comment stay as they are.
TEST(FrontMatter, VerbatimTagsBeforeFlowIndicators) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;  // JSON
  };
  const Case cases[] = {
      {"before a closing bracket", "tags: [!<x>]", R"({"tags":[null]})"},
      {"before a comma", "tags: [!<x>, b]", R"({"tags":[null,"b"]})"},
      {"before a comma, no blank after it", "tags: [!<x>,b]", R"({"tags":[null,"b"]})"},
      {"the text tag before a closing brace", "meta: {a: !<tag:yaml.org,2002:str>}", R"({"meta":{"a":""}})"},
      {"the text tag before a comma", "meta: {a: !<tag:yaml.org,2002:str>, b: c}", R"({"meta":{"a":"","b":"c"}})"},
      {"a bracket inside the tag", "tags: [!<a]b>]", R"({"tags":[null]})"},
      {"nested", "n: [[!<x>], {b: !<tag:yaml.org,2002:str>}, !<y>]", R"({"n":[[null],{"b":""},null]})"},
      {"beside a shorthand tag", "tags: [!x, !<y>]\nm: {a: !<z>, b: !q}",
       R"({"tags":[null,null],"m":{"a":null,"b":null}})"},
      {"beside a value", "tags: [!<tag:yaml.org,2002:str> 5, !<x>]", R"({"tags":["5",null]})"},
      {"texts and comments", "d: \"[!<x>]\"\ns: '{a: !<x>}'\np: Hello !<x>] now\n# [!<x>]\ntags: [!<x>] # {!<y>}",
       R"({"d":"[!<x>]","s":"{a: !<x>}","p":"Hello !<x>] now","tags":[null]})"},
      {"a block scalar", "run: |\n  go [!<x>]\ntags: [!<x>]", R"({"run":"go [!<x>]\n","tags":[null]})"},
      {"a \"!<\" in text before a tag", "p: a !<b c\ntags: [!x]\nq: c->d",
       R"({"p":"a !<b c","tags":[null],"q":"c->d"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fm = parse_skill_front_matter("---\n" + c.text + "\n---\n");
    EXPECT_EQ(fm ? fm->dump() : "(none)", Value::parse(c.expected).dump());
  }
}

// JSON tools write a character beyond the first 65,536 as an escaped pair of
// surrogates: in a double-quoted value the pair is that one character. A
// surrogate escape without its other half still refuses the front matter,
// and only double-quoted values have escapes: elsewhere the same letters
// are text (read beside an escaped pair, so the pair is joined and the
// rest left as it is).
TEST(FrontMatter, EscapedSurrogatePairsAreOneCharacter) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;  // JSON, or nullptr for no front matter
  };
  const Case cases[] = {
      {"inside a text", R"(description: "tool \ud83e\udde9 made")", R"({"description":"tool 🧩 made"})"},
      {"alone", R"(emoji: "\ud83e\udde9")", R"({"emoji":"🧩"})"},
      {"upper case", R"(emoji: "\uD83E\uDDE9")", R"({"emoji":"🧩"})"},
      {"mixed case", R"(emoji: "\uD83e\uddE9")", R"({"emoji":"🧩"})"},
      {"two in a row", R"(e: "\ud83d\ude00\ud83e\udde9")", R"({"e":"😀🧩"})"},
      {"in a key and a flow list", R"("\ud83e\udde9": ["\ud83e\udde9", {"k": "\ud83e\udde9"}])",
       R"({"🧩":["🧩",{"k":"🧩"}]})"},
      {"after an escaped backslash", R"(e: "\\\ud83e\udde9")", R"({"e":"\\🧩"})"},
      {"over two lines", "e: \"a \\ud83e\\udde9\n  b\"", R"({"e":"a 🧩 b"})"},
      {"the last character", R"(e: "\udbff\udfff")", R"({"e":"\udbff\udfff"})"},
      {"single quotes", R"(s: '\ud83e\udde9'
e: "\ud83e\udde9")", R"({"s":"\\ud83e\\udde9","e":"🧩"})"},
      {"single quotes holding a double quote", R"(s: 'say "\ud83e\udde9"'
e: "\ud83e\udde9")", R"({"s":"say \"\\ud83e\\udde9\"","e":"🧩"})"},
      {"a plain value", R"(p: a \ud83e\udde9
e: "\ud83e\udde9")", R"({"p":"a \\ud83e\\udde9","e":"🧩"})"},
      {"a block", "b: |\n  \"\\ud83e\\udde9\"\ne: \"\\ud83e\\udde9\"", R"({"b":"\"\\ud83e\\udde9\"\n","e":"🧩"})"},
      {"a comment", "# \"\\ud83e\\udde9\"\ne: \"\\ud83e\\udde9\"", R"({"e":"🧩"})"},
      {"a high one alone", R"(e: "\ud83e")", nullptr},
      {"a low one alone", R"(e: "\udde9")", nullptr},
      {"low before high", R"(e: "\udde9\ud83e")", nullptr},
      {"high before another escape", R"(e: "\ud83e\u0041")", nullptr},
      {"high before high", R"(e: "\ud83e\ud83e\udde9")", nullptr},
      {"high before text", R"(e: "\ud83e x\udde9")", nullptr},
      {"high before a long escape", R"(e: "\ud83e\U0000DDE9")", nullptr},
      {"a low one after an escaped backslash", R"(e: "\\ud83e\udde9")", nullptr},
      {"a lone one beside a pair", R"(e: "\ud83e\udde9"
f: "\ud83e")", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fm = parse_skill_front_matter("---\n" + c.text + "\n---\n");
    EXPECT_EQ(fm ? fm->dump() : "(none)", c.expected ? Value::parse(c.expected).dump() : "(none)");
  }
}

// NEL, the line and paragraph separators, DEL and the C1 controls reach the
// YAML parser as private-use characters and come back from it: whatever
// private-use characters a document holds itself, and whatever its escapes
// stand for, each comes back as it was, and the document reads as well as
// one without them.
TEST(FrontMatter, PrivateUseCharactersComeBackUnchanged) {
  struct Special {
    const char* name;
    std::string yaml;   // a value as written
    std::string value;  // as read
  };
  const Special specials[] = {
      {"none", "plain", "plain"},
      {"DEL in double quotes", "\"a\x7F" "b\"", "a\x7F" "b"},
      {"C1 in single quotes", "'a\xC2\x80" "b'", "a\xC2\x80" "b"},
      {"C1 in double quotes", "\"a\xC2\x9F" "b\"", "a\xC2\x9F" "b"},
      {"NEL in a plain value", "a\xC2\x85" "b", "a\xC2\x85" "b"},
      {"line separator in a plain value", "a\xE2\x80\xA8" "b", "a\xE2\x80\xA8" "b"},
      {"paragraph separator in double quotes", "\"a\xE2\x80\xA9" "b\"", "a\xE2\x80\xA9" "b"},
  };
  struct Own {
    const char* name;
    std::string yaml;
    std::string value;
  };
  const Own owns[] = {
      {"U+F0028 plain", "\xF3\xB0\x80\xA8", "\xF3\xB0\x80\xA8"},
      {"U+F0029 quoted", "\"\xF3\xB0\x80\xA9\"", "\xF3\xB0\x80\xA9"},
      {"U+F007F and U+F0085 plain", "x\xF3\xB0\x81\xBF\xF3\xB0\x82\x85", "x\xF3\xB0\x81\xBF\xF3\xB0\x82\x85"},
      {"U+F009F single-quoted", "'\xF3\xB0\x82\x9F'", "\xF3\xB0\x82\x9F"},
      {"U+F0085 escaped", R"("\U000F0085")", "\xF3\xB0\x82\x85"},
      {"U+F0028 and U+F007F escaped", R"("\U000F0028\U000f007F")", "\xF3\xB0\x80\xA8\xF3\xB0\x81\xBF"},
      {"U+F0000 and U+F0022 plain", "\xF3\xB0\x80\x80\xF3\xB0\x80\xA2", "\xF3\xB0\x80\x80\xF3\xB0\x80\xA2"},
      {"U+F0000 escaped", R"("\U000F0000")", "\xF3\xB0\x80\x80"},
      {"U+F0001 as an escaped pair", R"("\uDB80\uDC01")", "\xF3\xB0\x80\x81"},
      {"none", "x", "x"},
  };
  for (const auto& sp : specials) {
    for (const auto& own : owns) {
      SCOPED_TRACE(std::string(sp.name) + " / " + own.name);
      const std::string text = "---\nemoji: " + own.yaml + "\nd: " + sp.yaml + "\n" + own.yaml + ": k\n---\n";
      auto fm = parse_skill_front_matter(text);
      ASSERT_TRUE(fm.has_value());
      Value expected = Value::object();
      expected["emoji"] = own.value;
      expected["d"] = sp.value;
      expected[own.value] = "k";
      EXPECT_EQ(*fm, expected);
    }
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

// Characters that a YAML 1.1 reader takes for line breaks (NEL, the line and
// paragraph separators) or refuses (DEL, the C1 controls) are never written
// raw into front matter: the value is double-quoted and they are escaped, so
// every reader sees one line, and ours reads the value back exactly.
TEST(FrontMatterValues, LineBreaksOfOtherReadersAreEscaped) {
  struct Case {
    const char* name;
    std::string value;
    const char* written;  // the value as written, in name, description, homepage and emoji alike
  };
  const Case cases[] = {
      {"line separator", "line\xE2\x80\xA8" "sep", R"("line\Lsep")"},
      {"paragraph separator", "para\xE2\x80\xA9" "sep", R"("para\Psep")"},
      {"next line", "next\xC2\x85" "line", R"("next\Nline")"},
      {"first C1 control", "a\xC2\x80" "b", R"("a\x80b")"},
      {"U+0096", "a\xC2\x96" "b", R"("a\x96b")"},
      {"last C1 control", "a\xC2\x9F" "b", R"("a\x9fb")"},
      {"DEL", "a\x7F" "b", R"("a\x7fb")"},
      {"all at once", "\xC2\x85\xE2\x80\xA8\xC2\x9Fz\xE2\x80\xA9", R"("\N\L\x9fz\P")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateSkillParams p;
    p.name = c.value;
    p.description = c.value;
    p.homepage = c.value;
    p.emoji = c.value;
    p.required_env = {c.value};
    auto md = generate_skill_md(p);
    ASSERT_TRUE(md.ok()) << md.error();
    const std::string head = md->substr(0, md->find("---", 3) + 3);
    EXPECT_NE(head.find(std::string("\nname: ") + c.written + "\n"), std::string::npos) << head;
    EXPECT_NE(head.find(std::string("\ndescription: ") + c.written + "\n"), std::string::npos) << head;
    EXPECT_NE(head.find(std::string("\nhomepage: ") + c.written + "\n"), std::string::npos) << head;
    EXPECT_NE(head.find(std::string("\n    emoji: ") + c.written + "\n"), std::string::npos) << head;
    EXPECT_NE(head.find(std::string("\"env\":[") + c.written + "]"), std::string::npos) << head;
    auto fm = parse_skill_front_matter(*md);
    ASSERT_TRUE(fm.has_value()) << *md;
    EXPECT_EQ((*fm)["name"], c.value);
    EXPECT_EQ((*fm)["description"], c.value);
    EXPECT_EQ((*fm)["homepage"], c.value);
    EXPECT_EQ((*fm)["metadata"]["brimhold"]["emoji"], c.value);
    EXPECT_EQ((*fm)["metadata"]["brimhold"]["requires"]["env"][0], c.value);
  }
}

// A private-use emoji beside a description holding a line break of another
// reader: written, read back and listed like any other.
TEST(FrontMatterValues, PrivateUseEmojiBesideEscapedBreaks) {
  for (const char* emoji : {"\xF3\xB0\x82\x85", "\xF3\xB0\x80\xA8", "\xF3\xB0\x81\xBF"}) {
    for (const char* description : {"a\xC2\x85" "b", "a\xE2\x80\xA9" "b", "a\xC2\x90" "b"}) {
      SCOPED_TRACE(text::debug_quoted(std::string(emoji) + " " + description));
      CreateSkillParams p;
      p.name = "n";
      p.description = description;
      p.emoji = emoji;
      auto md = generate_skill_md(p);
      ASSERT_TRUE(md.ok()) << md.error();
      auto fm = parse_skill_front_matter(*md);
      ASSERT_TRUE(fm.has_value()) << *md;
      EXPECT_EQ((*fm)["description"], description);
      EXPECT_EQ((*fm)["metadata"]["brimhold"]["emoji"], emoji);
    }
  }
}

}  // namespace
}  // namespace marlune::skills
