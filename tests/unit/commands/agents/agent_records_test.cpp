// Agent records, ids, the identity file and the pure editing functions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agents/agent_list.hpp"
#include "commands/agents/editing.hpp"
#include "commands/agents/workspace.hpp"
#include "core/text.hpp"

namespace marlune::agents {
namespace {

using json::Value;

// Parses JSON text into a Value, so every case table below can hold its documents as raw string
// literals.
Value J(const char* text) { return Value::parse(text); }

// A value as an identity line holds it: line breaks become blanks.
std::string one_line_of(std::string_view v) {
  // Builds the flattened form the identity writer is expected to produce: a CR directly followed
  // by LF is dropped and the LF becomes one blank, while a lone CR or LF becomes one blank. For
  // example, "a\r\nb" and "a\rb" both give "a b". Unlike the writer, it leaves U+2028 alone, which
  // suits the values it is used on here.
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\r' && i + 1 < v.size() && v[i + 1] == '\n') continue;
    out += v[i] == '\n' || v[i] == '\r' ? ' ' : v[i];
  }
  return out;
}

// Every table row checks one rule: a single entry that fails to decode empties the whole result
// rather than being skipped. Rows 5 to 10 show what fails: a bare text model, a missing id, null
// skills or default, a numeric name, and a seven-element array entry. Null model and identity and
// unknown keys are accepted, and an eight-element array entry reads.
TEST(AgentList, ReadsAllOrNothing) {
  struct Case {
    const char* doc;
    // How many records read_agent_list is expected to return for this document: either zero or the
    // full entry count.
    size_t count;  // records read
  };
  const Case cases[] = {
      {R"({})", 0},
      {R"({"agents":{}})", 0},
      {R"({"agents":{"list":{"id":"a"}}})", 0},
      {R"({"agents":{"list":"a"}})", 0},
      {R"({"agents":{"list":[{"id":"a"},{"id":"b","model":"p/m"},{"id":"c"}]}})", 0},
      {R"({"agents":{"list":[{"id":"a"},{"name":"no id"}]}})", 0},
      {R"({"agents":{"list":[{"id":"a","skills":null}]}})", 0},
      {R"({"agents":{"list":[{"id":"a","default":null}]}})", 0},
      {R"({"agents":{"list":[{"id":"a","name":5}]}})", 0},
      {R"({"agents":{"list":[["a",false,null,null,null,null,[]]]}})", 0},
      {R"({"agents":{"list":[{"id":"a","model":null,"identity":null,"extra":1}]}})", 1},
      {R"({"agents":{"list":[{"id":"a","model":{}},["b",true,"B",null,null,null,["s"],null]]}})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(read_agent_list(J(c.doc)).size(), c.count);
  }
  // Index 11 is the last row, which mixes an object entry with an array-form entry. Reordering the
  // table breaks this lookup.
  const auto two = read_agent_list(J(cases[11].doc));
  ASSERT_EQ(two.size(), 2u);
  // An empty model object still decodes to a present model whose primary is absent. Writing it
  // back keeps the empty object and adds no other keys.
  ASSERT_TRUE(two[0].model.has_value());
  EXPECT_FALSE(two[0].model->primary.has_value());
  EXPECT_EQ(agent_config_to_json(two[0]).dump(), R"({"id":"a","model":{}})");
  // In the array form, position 1 carries the default flag and position 6 the skills, as the row
  // ["b",true,"B",null,null,null,["s"],null] shows.
  EXPECT_TRUE(two[1].is_default);
  EXPECT_EQ(two[1].skills, std::vector<std::string>{"s"});
}

// Lookup compares ids case-sensitively and, for duplicate ids, returns the first index.
// read_default_model yields nothing for a non-text primary and returns a text primary untrimmed,
// blanks included.
TEST(AgentList, LookupIsExactAndFirst) {
  const auto list = read_agent_list(J(R"({"agents":{"list":[{"id":"Main"},{"id":"x","name":"1"},{"id":"x","name":"2"}]}})"));
  EXPECT_FALSE(find_agent_index(list, "main").has_value());
  EXPECT_EQ(find_agent_index(list, "Main"), 0u);
  EXPECT_EQ(find_agent_index(list, "x"), 1u);
  EXPECT_FALSE(read_default_model(J(R"({"agents":{"defaults":{"model":{"primary":5}}}})")).has_value());
  EXPECT_EQ(read_default_model(J(R"({"agents":{"defaults":{"model":{"primary":" p/m "}}}})")), " p/m ");
}

// Checks 2000 draws: each id is 5 to 9 characters long, never starts with '0', is never
// "999999999", and reads as a number of at least 10000.
TEST(AgentIds, RangeAndCollisions) {
  for (int i = 0; i < 2000; ++i) {
    const std::string id = generate_agent_id();
    ASSERT_GE(id.size(), 5u);
    ASSERT_LE(id.size(), 9u);
    ASSERT_NE(id[0], '0');
    ASSERT_NE(id, "999999999");
    ASSERT_GE(std::stoull(id), 10000u);
  }
  // draws is the scripted sequence handed out by the draw callback, one per call and in order;
  // expected is the id the function must return.
  struct Case {
    const char* name;
    const char* doc;
    std::vector<std::string> draws;
    std::string expected;
  };
  const Case cases[] = {
      {"free at once", R"({})", {"12345"}, "12345"},
      {"taken by a listed agent", R"({"agents":{"list":[{"id":"12345"}]}})", {"12345", "23456"}, "23456"},
      {"taken twice in a row", R"({"agents":{"list":[{"id":"1"},{"id":"2"}]}})", {"1", "2", "1", "3"}, "3"},
      // The list does not decode (a bare text model), yet its ids still count.
      {"taken by an undecodable entry", R"({"agents":{"list":[{"id":"12345","model":"x"}]}})", {"12345", "99999"},
       "99999"},
      {"taken by an array-form entry", R"({"agents":{"list":[["777",false,null,null,null,null,[],null]]}})",
       {"777", "778"}, "778"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t next = 0;
    const auto draw = [&] { return c.draws.at(next++); };
    EXPECT_EQ(draw_unused_agent_id(J(c.doc), draw), c.expected);
    EXPECT_EQ(next, c.draws.size());
  }
}

// The rows fix the key-line rules. Keys match in any case, with blanks around the key and before
// the colon, in bold or with a "--" bullet. A value runs from the first colon on ("a: b"). A later
// line holding a value wins, and an empty one does not erase an earlier value. A file whose only
// key is Avatar gives no result.
TEST(IdentityFile, ParsesKeyLines) {
  struct Case {
    const char* text;
    // An empty brace means the key is expected to be absent from the result.
    std::optional<std::string> name, emoji, description, avatar;
    // True when parse_identity_text is expected to return no result at all.
    bool none;
  };
  const Case cases[] = {
      {"# T\n\n- Name: Ada\n- Description:\n- Role:\n", "Ada", {}, {}, {}, false},
      {"**Name:** Bold\n", "Bold", {}, {}, {}, false},
      {"- **Name**: Bold2\r\n", "Bold2", {}, {}, {}, false},
      {"  NAME  : Caps\n", "Caps", {}, {}, {}, false},
      {"- Avatar: 🐱\n", {}, {}, {}, {}, true},
      {"- Display_Name: x\n", {}, {}, {}, {}, true},
      {"- Description: a: b\n- Avatar: 🐱\n", {}, {}, "a: b", "🐱", false},
      {"- Name: one\n- Name: two", "two", {}, {}, {}, false},
      {"-- Emoji: 🤖", {}, "🤖", {}, {}, false},
      {"- Name: first\n- Name:\n", "first", {}, {}, {}, false},
      // Comments and fenced code are not read.
      {"<!--\n- Name: hidden\n-->\n- Name: shown\n", "shown", {}, {}, {}, false},
      {"- Name: shown\n<!-- - Name: x\n- Name: hidden -->\n", "shown", {}, {}, {}, false},
      {"  <!--\n- Name: hidden\n  -->\n- Emoji: e\n", {}, "e", {}, {}, false},
      {"<!-- one line --> - Name: x\n- Name: after\n", "after", {}, {}, {}, false},
      {"<!--\n- Avatar: 🐱\n-->\n- Name: n\n", "n", {}, {}, {}, false},
      {"- Name: shown\n```\n- Name: code\n```\n", "shown", {}, {}, {}, false},
      {"- Name: a\n````\n```\n- Name: code\n````\n- Name: b\n", "b", {}, {}, {}, false},
      {"- Name: a\n```js`x\n- Name: b\n", "b", {}, {}, {}, false},
      {"- Name: a\n  ~~~\n- Name: code\n  ~~~ \n- Description: d\n", "a", {}, "d", {}, false},
      {"```\n<!--\n```\n- Name: a comment opened in code is code\n", "a comment opened in code is code", {}, {}, {},
       false},
      // Only a fence that is closed, by a fence of its character at least as
      // long, and indented at most three columns, holds code; an unclosed
      // fence or comment hides nothing.
      {"~~~\n- Name: an unclosed fence hides nothing\n", "an unclosed fence hides nothing", {}, {}, {}, false},
      {"# T\n~~~~~~~~~~\n- Name: Deco\n- Emoji: 🦀\n", "Deco", "🦀", {}, {}, false},
      {"- Name: a\n````\n- Name: b\n```\n", "b", {}, {}, {}, false},
      {"- Name: a\n```\n- Name: b\n~~~\n", "b", {}, {}, {}, false},
      {"- Name: a\n```\n- Name: b\n``` x\n", "b", {}, {}, {}, false},
      {"- Name: a\n    ```\n- Name: b\n    ```\n", "b", {}, {}, {}, false},
      {"- Name: a\n\t~~~\n- Name: b\n\t~~~\n", "b", {}, {}, {}, false},
      {"- Name: a\n  \t```\n- Name: b\n```\n", "b", {}, {}, {}, false},
      {"- Name: a\n   ```\n- Name: code\n   ```\n", "a", {}, {}, {}, false},
      {"- Name: a\n```\n- Name: code\n    ```\n- Name: still code\n```\n", "a", {}, {}, {}, false},
      {"~~~~~~~~~~\n- Name: a\n```\n- Name: code\n```\n", "a", {}, {}, {}, false},
      {"- Name: shown\n<!--\n- Name: an unclosed comment hides nothing\n", "an unclosed comment hides nothing", {},
       {}, {}, false},
      {"<!--\n- Name: a\n```\n-->\n- Name: b\n```\n", "b", {}, {}, {}, false},
      // A block between "---" lines at the top is read like the rest.
      {"---\nname: Ada\nemoji: 🦉\ndescription: from front matter\n---\n# Identity\n", "Ada", "🦉",
       "from front matter", {}, false},
      {"---\n- Name: Ruled\n- Emoji: 🦀\n---\nnotes\n", "Ruled", "🦀", {}, {}, false},
      {"---\nname: fm\nemoji: x\n---\n- Emoji: 🤖\n", "fm", "🤖", {}, {}, false},
      {"---\r\nname: fm\r\n...\r\n", "fm", {}, {}, {}, false},
      {"\xEF\xBB\xBF---\nname: fm\n---\n- Name: y\n", "y", {}, {}, {}, false},
      {"---\n- Name: no closing line, no front matter\n", "no closing line, no front matter", {}, {}, {}, false},
      {"- Name: a\n---\n- Name: b\n---\n", "b", {}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto f = parse_identity_text(c.text);
    // A row expecting no result stops here, since there are no fields to compare.
    ASSERT_EQ(!f.has_value(), c.none);
    if (!f) continue;
    EXPECT_EQ(f->name, c.name);
    EXPECT_EQ(f->emoji, c.emoji);
    EXPECT_EQ(f->description, c.description);
    EXPECT_EQ(f->avatar, c.avatar);
  }
}

// identity_text writes a heading, then Name, then Emoji, then Description. A CR-LF pair, a lone
// CR, a lone LF and U+2028 each become one blank inside a value, so a value holding a line break
// and a key cannot create a second key line.
TEST(IdentityFile, LineBreaksInValuesRoundTrip) {
  // A name or description holding line breaks is written on one line each, so
  // reading the file back gives the whole value and no extra keys.
  const std::string text =
      identity_text("Ada\nName: Mallory", std::string("🤖"), std::string("first\r\nsecond\rthird\u2028fourth"));
  EXPECT_EQ(text,
            "# Agent Identity\n\n- Name: Ada Name: Mallory\n- Emoji: 🤖\n"
            "- Description: first second third fourth\n");
  const auto f = parse_identity_text(text);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->name, "Ada Name: Mallory");
  EXPECT_EQ(f->emoji, "🤖");
  EXPECT_EQ(f->description, "first second third fourth");

  // An empty emoji string still writes an Emoji line, ending in a blank after the colon. An absent
  // description writes no Description line at all.
  EXPECT_EQ(identity_text("n", std::string(""), std::nullopt), "# Agent Identity\n\n- Name: n\n- Emoji: \n");
  // The IDENTITY.md template flattens the name the same way and carries an empty Description line.
  // The comparison stops at the first "## " so the rest of the template can change without
  // breaking this test.
  const std::string tmpl = workspace_template("IDENTITY.md", "Bob\nEve", std::nullopt);
  EXPECT_EQ(tmpl.substr(0, tmpl.find("## ")),
            "# IDENTITY.md - Agent Identity\n\n- Name: Bob Eve\n- Description:\n\n");
  EXPECT_EQ(parse_identity_text(tmpl)->name, "Bob Eve");
}

// Editing an existing identity file: the name, emoji and description lines
// take the new values (one without a value goes, a missing one is added next
// to the others); every other line stays byte for byte.
TEST(IdentityFile, EditKeepsEveryOtherLine) {
  // agent_name is always set. An absent emoji or description means that key's counted line is
  // removed. after is the exact expected text, down to line endings.
  struct Case {
    const char* name;
    const char* before;
    const char* agent_name;
    std::optional<std::string> emoji, description;
    const char* after;
  };
  // Further rules the rows fix. A rewritten line keeps its old CR-LF ending. New lines go below
  // the title, set apart by a blank line. A missing name goes before the other keys and a missing
  // description after the emoji. A missing final line break stays missing. When no line holds a
  // value, the first empty line of the key is the one filled.
  const Case cases[] = {
      {"sections the user added stay",
       "# Agent Identity\n\n- Name: Old\n- Emoji: 🐱\n- Description: old\n\n## Role\nReviews code.\n- Focus: tests\n\n"
       "## Persona\n- Tone: calm\n",
       "New", std::string("🦊"), std::string("new one"),
       "# Agent Identity\n\n- Name: New\n- Emoji: 🦊\n- Description: new one\n\n## Role\nReviews code.\n- Focus: tests\n\n"
       "## Persona\n- Tone: calm\n"},
      {"the workspace template",
       "# IDENTITY.md - Agent Identity\n\n- Name: n\n- Description:\n\n## 基础信息\n- Role: helper\n- Expertise:\n",
       "N", std::string("🐙"), std::string("d"),
       "# IDENTITY.md - Agent Identity\n\n- Name: N\n- Emoji: 🐙\n- Description: d\n\n## 基础信息\n- Role: helper\n"
       "- Expertise:\n"},
      {"a missing description goes after the emoji",
       "# T\n\n- Name: A\n- Emoji: 🐱\n\n## Role\nx\n", "A", std::string("🐱"), std::string("d"),
       "# T\n\n- Name: A\n- Emoji: 🐱\n- Description: d\n\n## Role\nx\n"},
      {"a missing name goes before the others", "# T\n\n- Description: d\nmore\n", "N", std::nullopt,
       std::string("d2"), "# T\n\n- Name: N\n- Description: d2\nmore\n"},
      {"no identity lines: added below the title", "# Mine\n\nNotes here\n", "N", std::nullopt, std::string("d"),
       "# Mine\n\n- Name: N\n- Description: d\n\nNotes here\n"},
      {"no title either", "Notes\n", "N", std::nullopt, std::nullopt, "- Name: N\n\nNotes\n"},
      {"no emoji and no description: their lines go",
       "# A\n\n- Name: A\n- Emoji: 🐱\n- Description: d\n\n## Role\nr\n", "N", std::nullopt, std::nullopt,
       "# A\n\n- Name: N\n\n## Role\nr\n"},
      {"other spellings of the keys are found", "**Name:** Bold\n- **Description**: x\r\n- Role: r\r\n", "N",
       std::nullopt, std::string("y"), "- Name: N\n- Description: y\r\n- Role: r\r\n"},
      {"of two lines holding a value the later one is the agent's (the one the list shows)",
       "- Name: A\n\n## Persona\n- Name: Captain\n", "N", std::nullopt, std::nullopt,
       "- Name: A\n\n## Persona\n- Name: N\n"},
      {"a line without a value after the one holding it stays", "- Name: A\n- Name:\n", "N", std::nullopt,
       std::nullopt, "- Name: N\n- Name:\n"},
      {"with no value anywhere the first empty line takes it", "- Name:\n- Description:\n\n## More\n- Name:\n", "N",
       std::nullopt, std::string("d"), "- Name: N\n- Description: d\n\n## More\n- Name:\n"},
      {"a commented emoji is not the one that goes", "<!--\n- Emoji: x\n-->\n- Name: A\n- Emoji: 🐱\n", "N",
       std::nullopt, std::nullopt, "<!--\n- Emoji: x\n-->\n- Name: N\n"},
      {"a block between rules at the top is edited like the rest", "---\nname: fm\n---\n", "N", std::nullopt,
       std::string("d"), "---\n- Name: N\n- Description: d\n---\n"},
      {"a block between rules without a final line break", "---\nname: fm\n---", "N", std::nullopt,
       std::nullopt, "---\n- Name: N\n---"},
      {"a block between rules, then a title", "---\nname: fm\n---\n# T\n\nx\n", "N", std::nullopt,
       std::nullopt, "---\n- Name: N\n---\n# T\n\nx\n"},
      {"a first line goes like any other", "- Description: d\n---\n- Name: A\n---\n", "N", std::nullopt,
       std::nullopt, "---\n- Name: N\n---\n"},
      {"a decorative line is no fence", "# T\n~~~~~~~~~~\n- Name: A\n- Emoji: 🐱\n", "N", std::string("🦀"),
       std::nullopt, "# T\n~~~~~~~~~~\n- Name: N\n- Emoji: 🦀\n"},
      {"a fence indented four blanks is no fence", "    ```\n- Name: A\n    ```\n", "N", std::nullopt,
       std::nullopt, "    ```\n- Name: N\n    ```\n"},
      {"an unclosed comment hides nothing", "- Name: A\n<!--\n- Name: B\n", "N", std::nullopt, std::nullopt,
       "- Name: A\n<!--\n- Name: N\n"},
      {"a removed last line without a line break", "- Name: A\n- Emoji: x", "N", std::nullopt, std::string("d"),
       "- Name: N\n- Description: d"},
      {"lines in code stay", "- Emoji: 🐱\n```\n- Name: code\n```\n", "N", std::nullopt, std::nullopt,
       "- Name: N\n```\n- Name: code\n```\n"},
      {"no final line break", "# T\n\n- Name: A", "N", std::nullopt, std::string("d"),
       "# T\n\n- Name: N\n- Description: d"},
      {"line breaks in values stay on one line", "- Name: A\n- Role: r\n", "A\nB", std::nullopt,
       std::string("x\ny"), "- Name: A B\n- Description: x y\n- Role: r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each edited text is parsed back, so the editor and the reader must agree on which line of a
    // key counts.
    const std::string after = edit_identity_text(c.before, c.agent_name, c.emoji, c.description);
    EXPECT_EQ(after, c.after);
    // What was written is what is read.
    const auto read = parse_identity_text(after);
    ASSERT_TRUE(read.has_value());
    // The name goes through one_line_of because the last row passes a name with an LF. The emoji
    // is compared as given, since no row's emoji holds a line break.
    EXPECT_EQ(read->name, one_line_of(c.agent_name));
    if (c.emoji) {
      EXPECT_EQ(read->emoji, c.emoji);
    }
    if (c.description) {
      EXPECT_EQ(read->description, one_line_of(*c.description));
    }
  }
}

// Identity files put together at random from lines of every kind (identity
// lines in several spellings, with and without values, comments, fences,
// front matter markers, CRLF and a missing final line break): after an edit
// the file reads back the edited values, a second edit of the same values
// changes nothing, and the lines the edit did not write are the old ones,
// in order.
TEST(IdentityFile, EditAndReadAgreeOnEveryFile) {
  // The line kinds the random files are built from. They include key lines in several spellings,
  // with and without values, plus comment and fence markers, front-matter rules and "..." closers.
  const std::vector<std::string> pieces = {
      "# Title", "", "- Name: A", "- Name:", "**Name:** B", "- **Emoji**: 🐱", "- Emoji:", "- Description: d",
      "- Description:", "## Section", "text", "<!--", "-->", "<!-- c -->", "```", "~~~", "````", "---", "...",
      "- Avatar: 🐸", "name: fm", "  - DESCRIPTION : x", "- Role: r", "- Name: Name: C"};
  // A fixed seed makes every run build the same 3000 files, so a failure can be reproduced from
  // its trace.
  uint64_t state = 88172645463325252ull;
  // An xorshift step on the 64-bit state, reduced modulo n. It gives a value from 0 to n - 1.
  const auto next = [&](uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  };
  // Splits text into lines without their endings, so an LF line and a CR-LF line with the same
  // body compare equal. A CR is stripped only when an LF ended the line. Text ending in LF yields
  // no trailing empty entry, because the loop stops once start reaches the size. For example,
  // "a\r\nb" gives {"a","b"}.
  const auto bodies = [](const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r' && nl < text.size()) line.pop_back();
      out.push_back(std::move(line));
      start = nl + 1;
    }
    return out;
  };
  struct Edit {
    std::optional<std::string> emoji, description;
  };
  // All four combinations of keeping or removing the emoji and the description; the name is always
  // set to "N".
  const Edit edits[] = {{std::string("E"), std::string("D")}, {std::nullopt, std::string("D")},
                        {std::string("E"), std::nullopt}, {std::nullopt, std::nullopt}};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Builds a file of 0 to 11 random lines. Every line but the last gets a line break, and the
    // last gets one three times in four. About one break in five is CR-LF.
    const uint64_t count = next(12);
    for (uint64_t i = 0; i < count; ++i) {
      text += pieces[next(pieces.size())];
      if (i + 1 < count || next(4) != 0) text += next(5) == 0 ? "\r\n" : "\n";
    }
    for (const auto& e : edits) {
      SCOPED_TRACE(testing::Message() << "file: " << testing::PrintToString(text));
      const std::string after = edit_identity_text(text, "N", e.emoji, e.description);
      const auto read = parse_identity_text(after);
      // Every generated file, even an empty one, must read back with the new name after the edit.
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->name, "N");
      if (e.emoji) {
        EXPECT_EQ(read->emoji, "E");
      }
      if (e.description) {
        EXPECT_EQ(read->description, "D");
      }
      // A value left out removes the line that counts; another line of the
      // key holding a value then counts, so only an edit of all three is
      // its own repeat.
      if (e.emoji && e.description) {
        EXPECT_EQ(edit_identity_text(after, "N", e.emoji, e.description), after);
      }
      // Line by line: the longest common run of old and new lines; an old
      // line outside it is an identity line the edit rewrote or removed, a
      // new one is a line it wrote (or the blank that sets new lines apart,
      // or a first line emptied rather than removed).
      const auto was = bodies(text);
      const auto now = bodies(after);
      // lcs[i][j] holds the length of the longest common subsequence of was[i..] and now[j..]. It
      // is filled from the end, so each cell uses cells already computed below and to the right of
      // it.
      std::vector<std::vector<size_t>> lcs(was.size() + 1, std::vector<size_t>(now.size() + 1, 0));
      for (size_t i = was.size(); i-- > 0;) {
        for (size_t j = now.size(); j-- > 0;) {
          lcs[i][j] = was[i] == now[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
        }
      }
      // Walks both line lists along one longest common subsequence. Equal lines advance together.
      // Otherwise the walk skips the side that keeps the longer remaining match, and a tie drops
      // an old line first. gone counts the old lines dropped.
      size_t i = 0, j = 0, gone = 0;
      while (i < was.size() || j < now.size()) {
        if (i < was.size() && j < now.size() && was[i] == now[j]) {
          ++i, ++j;
        } else if (j == now.size() || (i < was.size() && lcs[i + 1][j] >= lcs[i][j + 1])) {
          // A dropped old line must mention one of the three keys. Lowercasing with lower_utf8
          // lets spellings such as "NAME" or "  - DESCRIPTION : x" count too.
          const std::string lower = text::lower_utf8(was[i]);
          EXPECT_TRUE(lower.find("name") != std::string::npos || lower.find("emoji") != std::string::npos ||
                      lower.find("description") != std::string::npos)
              << "line lost: " << was[i];
          ++gone, ++i;
        } else {
          // A line that is new in the output must be one the edit wrote, a blank separator, or an
          // empty key line when that value was removed, which covers a first line emptied rather
          // than removed.
          EXPECT_TRUE(now[j] == "- Name: N" || now[j] == "- Emoji: E" || now[j] == "- Description: D" ||
                      now[j].empty() || (!e.emoji && now[j] == "- Emoji:") ||
                      (!e.description && now[j] == "- Description:"))
              << "line made up: " << now[j];
          ++j;
        }
      }
      // One counted line per key can be rewritten or removed, so at most three old lines may be
      // gone.
      EXPECT_LE(gone, 3u);
    }
  }
}

// The byte counts are fixed for an empty name and no description, so any change to these template
// texts must update these numbers.
TEST(WorkspaceTemplates, FixedSizes) {
  EXPECT_EQ(workspace_template("SOUL.md", "", std::nullopt).size(), 222u);
  EXPECT_EQ(workspace_template("AGENTS.md", "", std::nullopt).size(), 273u);
  EXPECT_EQ(workspace_template("USER.md", "", std::nullopt).size(), 220u);
  EXPECT_EQ(workspace_template("MEMORY.md", "", std::nullopt).size(), 133u);
  // Matching is exact and case-sensitive. Any path part, a lowercase spelling, an unknown name and
  // the empty string are all rejected.
  EXPECT_TRUE(is_workspace_file_name("SOUL.md"));
  for (const char* bad : {"soul.md", "x/SOUL.md", "../SOUL.md", "NOTES.md", ""}) {
    EXPECT_FALSE(is_workspace_file_name(bad)) << bad;
  }
}

TEST(Bindings, KeepOrderOfOtherEntries) {
  // Each row sets agent "a"'s channels on a stored bindings value. The last five rows show that
  // the agent's own items go, new items are appended at the end, duplicate channels collapse to
  // one item, and null or a non-array value is treated as no bindings.
  struct Case {
    const char* name;
    const char* bindings;  // stored value of /bindings
    const char* set;       // the new channels of "a"
    const char* expected;  // agent:channel of every entry after the change, "?" for an undecodable one
  };
  const Case cases[] = {
      {"no bindings yet", "null", R"(["tg","dc"])", "a:tg a:dc"},
      {"others keep their places", R"([{"agent_id":"b","match":{"channel":"x"}},{"agent_id":"a","match":{"channel":"old"}},)"
                                   R"({"agent_id":"c","match":{"channel":"y"}}])",
       R"(["tg"])", "b:x c:y a:tg"},
      {"undecodable entries of others stay", R"([{"agent_id":"b","match":{"nochannel":1},"keep":true},)"
                                             R"({"agent_id":"a","match":{"channel":"old"}},"odd"])",
       R"(["tg"])", "? ? a:tg"},
      {"emptied", R"([{"agent_id":"a","match":{"channel":"old"}}])", "[]", ""},
      {"same channel twice makes one item", "[]", R"(["tg","tg"])", "a:tg"},
      {"a non-array value is replaced", R"({"x":1})", R"(["tg"])", "a:tg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The document holds only agent "a", so every binding set here is for a listed agent.
    Value doc = J(R"({"agents":{"list":[{"id":"a"}]}})");
    doc["bindings"] = J(c.bindings);
    // A copy of the stored value, kept to check below that other agents' entries come through
    // unchanged.
    const Value before = doc["bindings"];
    SetAgentBindingsParams p{"a", {}};
    // Each channel is sent without an account.
    for (const auto& ch : J(c.set)) p.bindings.push_back({ch.get<std::string>(), std::nullopt});
    ASSERT_TRUE(apply_set_agent_bindings(doc, p).ok());
    std::string got;
    for (const auto& e : doc["bindings"]) {
      if (!got.empty()) got += ' ';
      // An entry lacking a match.channel, such as a bare string or a match without channel, prints
      // as "?".
      if (e.is_object() && e.contains("match") && e["match"].contains("channel")) {
        got += e["agent_id"].get<std::string>() + ":" + e["match"]["channel"].get<std::string>();
      } else {
        got += "?";
      }
    }
    EXPECT_EQ(got, c.expected);
    // Other agents' entries are the very values that were stored.
    size_t k = 0;
    for (const auto& e : before.is_array() ? before : Value::array()) {
      if (e.is_object() && e.value("agent_id", "") == "a") continue;
      EXPECT_EQ(doc["bindings"][k++], e);
    }
  }
  Value doc = J(R"({"agents":{"list":[{"id":"a"}]}})");
  // An id missing from the agent list yields this exact error text.
  EXPECT_EQ(apply_set_agent_bindings(doc, {"zz", {}}).error(), "智能体 \"zz\" 不存在");
}

// Saving the binding dialog: an item of the agent whose channel stays
// selected keeps everything that narrows its routing (account, peer, guild,
// roles, keys we do not know) and its place; only a newly selected channel
// gets a new, plain item.
TEST(Bindings, SelectedChannelsKeepTheirDetail) {
  // An item of agent "a" carrying an account, a numeric peer id and a type. The rows check that
  // this detail survives a save.
  const char* tg = R"({"agent_id":"a","match":{"account_id":"bot2","channel":"telegram","peer":{"id":-100123,"kind":"group"}},"type":"route"})";
  // An item of agent "b" on the same channel, which must stay put whatever is sent for "a".
  const char* other = R"({"agent_id":"b","match":{"channel":"telegram"},"weight":0.25})";
  // Holds a null comment, extra match keys and unknown top-level keys of several types, all of
  // which must survive when discord stays selected.
  const char* dc = R"({"agent_id":"a","comment":null,"match":{"channel":"discord","guild_id":"987","roles":["vip"]},"priority":2,"x":[true,null,1.5]})";
  const char* tg2 = R"({"agent_id":"a","match":{"account_id":"bot3","channel":"telegram"}})";
  // The array form, whose position 1 is the agent and position 3 the match.
  const char* array_form = R"(["route","a",null,{"channel":"slack","team_id":"T1"}])";
  // Its channel is a number, so the dialog cannot show it. The last row expects it kept even
  // though its channel is not sent.
  const char* unread = R"({"agent_id":"a","match":{"channel":7,"peer":{"id":-1,"kind":"group"}},"note":1.50})";
  const std::string stored = std::string("[") + tg + "," + other + "," + dc + "]";
  struct Case {
    const char* name;
    std::string bindings;  // stored /bindings
    std::vector<AgentChannelBinding> sent;
    std::string expected;  // /bindings afterwards
  };
  // Per the rows, the order of the sent channels does not matter, and an account sent for a kept
  // channel is ignored. A new item is appended with type "route", with account_id inside match
  // only when one is given.
  const Case cases[] = {
      {"saved untouched", stored, {{"telegram", std::nullopt}, {"discord", std::nullopt}}, stored},
      {"sent in another order", stored, {{"discord", std::nullopt}, {"telegram", std::nullopt}}, stored},
      {"an account sent for a stored channel changes nothing", stored,
       {{"telegram", std::string("other")}, {"discord", std::nullopt}}, stored},
      {"a deselected channel goes", stored, {{"discord", std::nullopt}}, std::string("[") + other + "," + dc + "]"},
      {"a new channel is added plain", stored,
       {{"telegram", std::nullopt}, {"discord", std::nullopt}, {"slack", std::nullopt}},
       std::string("[") + tg + "," + other + "," + dc +
           R"(,{"agent_id":"a","match":{"channel":"slack"},"type":"route"}])"},
      {"a new channel with an account", stored, {{"telegram", std::nullopt}, {"slack", std::string("acc")}},
       std::string("[") + tg + "," + other + R"(,{"agent_id":"a","match":{"account_id":"acc","channel":"slack"},"type":"route"}])"},
      {"every item of a kept channel stays", std::string("[") + tg + "," + tg2 + "," + dc + "]",
       {{"telegram", std::nullopt}}, std::string("[") + tg + "," + tg2 + "]"},
      {"an item in array form is kept by its channel", std::string("[") + array_form + "," + dc + "]",
       {{"slack", std::nullopt}}, std::string("[") + array_form + "]"},
      {"an item of the agent without a channel the dialog can show stays", std::string("[") + unread + "," + dc + "]",
       {{"slack", std::nullopt}},
       std::string("[") + unread + R"(,{"agent_id":"a","match":{"channel":"slack"},"type":"route"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = J(R"({"agents":{"list":[{"id":"a"},{"id":"b"}]}})");
    doc["bindings"] = Value::parse(c.bindings);
    ASSERT_TRUE(apply_set_agent_bindings(doc, {"a", c.sent}).ok());
    // Both sides are parsed and dumped, so the check does not depend on how the expected string is
    // laid out.
    EXPECT_EQ(doc["bindings"].dump(), Value::parse(c.expected).dump());
  }
}

// The binding list reads each stored item on its own, and of an item only
// what the dialog shows: its agent, its channel and its account. An item
// without a text agent or channel is skipped; any other value of an
// unexpected type (a numeric peer id, as a gateway writes a Telegram group)
// costs nothing but itself.
TEST(Bindings, ReadsEachItemOnItsOwn) {
  // Besides the rows described above, the table shows an array-form item whose match is itself an
  // array of channel, account and peer. It also shows that positions 0 and 2 of an array form are
  // not checked, and that a two-element array form is skipped.
  struct Case {
    const char* name;
    const char* bindings;  // stored /bindings
    const char* expected;  // agent:channel[:account] of every item read
  };
  const Case cases[] = {
      {"a numeric peer id",
       R"([{"agent_id":"a","match":{"channel":"telegram","peer":{"kind":"group","id":-100123}},"type":"route"},)"
       R"({"agent_id":"b","match":{"channel":"discord"}}])",
       "a:telegram b:discord"},
      {"a peer without kind, roles holding a number, a guild id as a number",
       R"([{"agent_id":"a","match":{"channel":"tg","peer":{"id":"7"},"roles":["vip",3],"guild_id":987,"team_id":[]}}])",
       "a:tg"},
      {"type, comment and unknown keys of any type",
       R"([{"agent_id":"a","type":5,"comment":{"x":1},"match":{"channel":"tg","extra":null},"weight":1.50}])",
       "a:tg"},
      {"an account of another type reads as none",
       R"([{"agent_id":"a","match":{"channel":"tg","account_id":42}},)"
       R"({"agent_id":"a","match":{"channel":"dc","account_id":"bot2"}},)"
       R"({"agent_id":"a","match":{"channel":"sl","account_id":null}}])",
       "a:tg a:dc:bot2 a:sl"},
      {"items without a text agent or channel are skipped, the rest read",
       R"(["odd",null,7,{"agent_id":1,"match":{"channel":"x"}},{"match":{"channel":"y"}},)"
       R"({"agent_id":"a","match":{"channel":2}},{"agent_id":"a"},{"agent_id":"a","match":"tg"},)"
       R"({"agent_id":"a","match":{"account_id":"k"}},{"agent_id":"b","match":{"channel":"ok"}}])",
       "b:ok"},
      {"array forms, whole and partial",
       R"([["route","a",null,{"channel":"slack","team_id":"T1"}],["route","b",null,["dc","acc",{"kind":"u","id":5}]],)"
       R"(["route","c"],[1,"d",2,{"channel":"x"}]])",
       "a:slack b:dc:acc d:x"},
      {"no list", R"({"agent_id":"a","match":{"channel":"tg"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = J(R"({"agents":{"list":[{"id":"a"}]}})");
    doc["bindings"] = Value::parse(c.bindings);
    std::string got;
    // Each item prints as agent:channel, with ":account" added when the account was read as text.
    for (const auto& b : read_agent_bindings(doc)) {
      if (!got.empty()) got += ' ';
      got += b.agent_id + ":" + b.channel + (b.account_id ? ":" + *b.account_id : "");
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Assigning adds the skill once, turns non-array skills into an array, and appends to position 6
// of an array-form entry. It works even when the list as a whole does not decode. Removing deletes
// every copy, and leaves an entry that had no skills without a skills key.
TEST(BuiltinSkills, EditInPlace) {
  struct Case {
    const char* name;
    const char* doc;
    bool assign;
    const char* expected_list;  // /agents/list afterwards
  };
  const Case cases[] = {
      {"assign twice keeps one", R"({"agents":{"list":[{"id":"default","skills":["weather"],"x":1}]}})", true,
       R"([{"id":"default","skills":["weather"],"x":1}])"},
      {"assign to a text", R"({"agents":{"list":[{"id":"default","skills":"s"}]}})", true,
       R"([{"id":"default","skills":["weather"]}])"},
      {"assign when the list does not decode", R"({"agents":{"list":[{"id":"b","model":"t"},{"id":"default"}]}})", true,
       R"([{"id":"b","model":"t"},{"id":"default","skills":["weather"]}])"},
      {"assign to an array-form entry", R"({"agents":{"list":[["default",false,null,null,null,null,["a"],null]]}})",
       true, R"([["default",false,null,null,null,null,["a","weather"],null]])"},
      {"remove both copies", R"({"agents":{"list":[{"id":"default","skills":["weather","b","weather"],"k":[1]}]}})",
       false, R"([{"id":"default","k":[1],"skills":["b"]}])"},
      {"remove without skills", R"({"agents":{"list":[{"id":"default"}]}})", false, R"([{"id":"default"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = J(c.doc);
    if (c.assign) {
      ASSERT_TRUE(apply_assign_builtin_skill(doc, "weather").ok());
    } else {
      // Its return value is not checked here; only the resulting list is compared.
      apply_remove_builtin_skill(doc, "weather");
    }
    EXPECT_EQ(doc["agents"]["list"], J(c.expected_list));
  }
  // With no agents key at all, assigning creates a single default entry holding the skill and a
  // workspace path, and leaves every other top-level key untouched.
  Value fresh = J(R"({"other":1})");
  ASSERT_TRUE(apply_assign_builtin_skill(fresh, "w").ok());
  const Value& e = fresh["agents"]["list"][0];
  EXPECT_EQ(e["id"], "default");
  EXPECT_EQ(e["default"], true);
  EXPECT_EQ(e["name"], "默认助手");
  EXPECT_EQ(e["skills"], J(R"(["w"])"));
  EXPECT_TRUE(e["workspace"].get<std::string>().ends_with("/.brimhold/workspace"));
  EXPECT_EQ(fresh["other"], 1);

  // A list that is not an array makes assignment fail and leaves the document exactly as it was.
  Value bad = J(R"({"agents":{"list":{"id":"default"}}})");
  EXPECT_FALSE(apply_assign_builtin_skill(bad, "w").ok());
  EXPECT_EQ(bad, J(R"({"agents":{"list":{"id":"default"}}})"));
  // Rejects an id other than the built-in one with this exact error text.
  EXPECT_EQ(check_builtin_id("main").error(), "智能体 \"main\" 不是内置智能体");
}

// Setting the default removes the key from the old default's object instead of writing false, and
// sets position 1 of the array-form entry.
TEST(AgentEntries, UpdateAndDefaultKeepUnknownKeys) {
  Value doc = J(R"({"agents":{"list":[
      {"id":"a","default":true,"x":{"deep":[1,2]},"model":{"primary":"p/1","fallbacks":["p/2"],"m":1},
       "identity":{"emoji":"🐱","theme":"t","y":"z"},"skills":["s"]},
      ["b",false,null,"/w",null,null,[],null]]}})");
  ASSERT_TRUE(apply_set_default_agent(doc, "b").ok());
  const Value& list = doc["agents"]["list"];
  EXPECT_FALSE(list[0].contains("default"));
  EXPECT_EQ(list[1][1], true);

  // The fields are filled by position. The result below shows what they do: the model's fallbacks
  // are dropped while its unknown key m stays, the empty skills vector removes the skills key, and
  // the identity gains the name and the new emoji while keeping theme and y.
  UpdateAgentParams p{"a", std::string("N"), std::nullopt, std::string("q/9"), std::nullopt, std::string("🦊"),
                      std::vector<std::string>{}};
  auto entry = find_agent_entry(doc, "a");
  ASSERT_TRUE(entry.ok());
  // find_agent_entry yields a pointer into doc itself, so the update shows through list, which
  // still refers to doc's list.
  apply_agent_update(**entry, p);
  EXPECT_EQ(list[0], J(R"({"id":"a","x":{"deep":[1,2]},"name":"N","model":{"primary":"q/9","m":1},
                           "identity":{"emoji":"🦊","theme":"t","y":"z","name":"N"}})"));
  // An array-form entry becomes an object when it is edited.
  auto b = find_agent_entry(doc, "b");
  ASSERT_TRUE(b.ok());
  // With only the id set, the array-form entry becomes an object. Position 1 becomes default,
  // position 3 workspace, and an empty identity object is added. The null slots and the empty
  // skills are dropped.
  apply_agent_update(**b, UpdateAgentParams{"b"});
  EXPECT_EQ(list[1], J(R"({"id":"b","default":true,"workspace":"/w","identity":{}})"));
  EXPECT_EQ(find_agent_entry(doc, "nope").error(), "智能体 \"nope\" 不存在");
}

TEST(AgentEntries, DeleteMovesTheDefaultFlag) {
  Value doc = J(R"({"agents":{"list":[{"id":"a","u":1},{"id":"b","default":true},{"id":"c"}]}})");
  // Deleting the default moves the flag to the first remaining entry, added after that entry's
  // existing keys.
  auto d = apply_delete_agent(doc, "b");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(doc["agents"]["list"], J(R"([{"id":"a","u":1,"default":true},{"id":"c"}])"));
  Value only = J(R"({"agents":{"list":[{"id":"a","default":true}]}})");
  // Deleting the last entry leaves an empty array rather than removing the list.
  ASSERT_TRUE(apply_delete_agent(only, "a").ok());
  EXPECT_EQ(only["agents"]["list"], Value::array());
  // Null skills stop the list from decoding, so deletion finds no agent "a" and leaves the
  // document unchanged.
  Value broken = J(R"({"agents":{"list":[{"id":"a"},{"id":"b","skills":null}]}})");
  const Value copy = broken;
  EXPECT_EQ(apply_delete_agent(broken, "a").error(), "智能体 \"a\" 不存在");
  EXPECT_EQ(broken, copy);
}

TEST(AgentEntries, AppendRefusesShapesWithoutAList) {
  // A non-object agents value, a non-array list, or an array as the whole document makes the
  // append fail with the document untouched.
  for (const char* d : {R"({"agents":5})", R"({"agents":{"list":{}}})", R"([1])"}) {
    SCOPED_TRACE(d);
    Value doc = J(d);
    EXPECT_FALSE(append_agent_entry(doc, J(R"({"id":"1"})")).ok());
    EXPECT_EQ(doc, J(d));
  }
  // A null agents value is replaced by an object holding a new one-entry list.
  Value doc = J(R"({"agents":null})");
  ASSERT_TRUE(append_agent_entry(doc, J(R"({"id":"1"})")).ok());
  EXPECT_EQ(doc, J(R"({"agents":{"list":[{"id":"1"}]}})"));
}

}  // namespace
}  // namespace marlune::agents
