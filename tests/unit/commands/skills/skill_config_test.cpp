// update_skill_config edits a skill's entry in brimhold.json in place: the
// keys it is given change, everything else in the entry stays as written.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "commands/config/config.hpp"
#include "commands/providers/providers.hpp"
#include "commands/skills/skill_files.hpp"
#include "commands/skills/skills.hpp"
#include "core/json_doc.hpp"
#include "core/log.hpp"
#include "support/json_texts.hpp"
#include "unit/core/runner_env.hpp"

namespace marlune::skills {
namespace {

using json::Value;
using testing::read_text;
using testing::write_text;

// Checks that update_skill_config changes only the keys of a skill's entry that it is sent, and
// leaves every other byte of that entry and of the document as stored. Checks that it refuses
// edits it cannot apply and writes nothing when it does. Checks that commands handling skill
// variables keep them out of the log. Each test writes a document, runs one command through update
// or debug_lines, then compares the file text before and after, member by member, using
// member_texts. debug_lines installs a log sink and a debug level around a single call and then
// clears them, so calls to it must not overlap.
class SkillConfig : public testing::RunnerEnv {
 protected:
  // Built from the home_ member inherited from RunnerEnv, so every test writes and reads the same
  // file under that home.
  std::string config_path() const { return home_ + "/.brimhold/brimhold.json"; }

  // Wraps the params under the key params, as the command takes them. On failure it returns the
  // reply's error text; on success it returns the reply text unparsed, so callers parse it
  // themselves.
  Result<std::string> update(const Value& params) {
    auto r = update_skill_config(command::Args("update_skill_config", {{"params", params}}));
    if (!r) return std::move(r).take_err();
    return *r;
  }
};

using testing::member_texts;

// Crosses each of the seven stored entries with each of the five calls, making 35 runs, each on a
// freshly written file.
TEST_F(SkillConfig, AnEditChangesOnlyTheKeysItNames) {
  struct Stored {
    const char* name;
    const char* entry;  // nullptr: the skill has no entry
  };
  // Stored entries hold keys the command has no model for, mistyped values, numbers whose text
  // could change if re-serialised, and an absent or null entry, so the byte-for-byte checks catch
  // any rewriting.
  const Stored stored[] = {
      {"unmodelled keys", R"({"enabled": true, "api_key": "sk-stored-0123456789",
                              "allowBundled": ["gh", "jq"], "hooks": {"onLoad": {"run": "x", "timeoutMs": 1500}}})"},
      {"text where a flag belongs", R"({"enabled": "yes", "api_key": "sk-abc", "env": {"TOKEN_A": "ta-value"}})"},
      {"number in env", R"({"enabled": false, "env": {"PORT": 8080, "SECRET_B": "sb-value"}})"},
      {"numbers and a key reference",
       R"({"config": {"ratio": 0.25, "big": 18446744073709551615, "neg": -3, "exp": 1e300, "whole": 2.0},
           "api_key": {"source": "env", "id": "K"}, "extra": null})"},
      {"env that is not a map", R"({"env": "FOO=1", "enabled": true})"},
      {"no entry", nullptr},
      {"null entry", "null"},
  };
  struct Call {
    Value params;        // besides skillId
    Value set;           // entry keys that must now hold exactly these values
    Value env_set;       // env variables that must now hold these values
  };
  // The last call sets enabled and an empty api key and sends an empty env and a null config. Its
  // set lists only enabled and api_key, so env and config must come through as stored.
  const Call calls[] = {
      {{{"enabled", true}}, {{"enabled", true}}, Value::object()},
      {{{"apiKey", "sk-new"}}, {{"api_key", "sk-new"}}, Value::object()},
      {{{"env", {{"GITHUB_PAT", "ghp-new"}, {"SECRET_B", "sb-new"}}}}, Value::object(),
       {{"GITHUB_PAT", "ghp-new"}, {"SECRET_B", "sb-new"}}},
      {{{"config", {{"k", 1}}}}, {{"config", {{"k", 1}}}}, Value::object()},
      // Empty and null values change nothing.
      {{{"enabled", false}, {"apiKey", ""}, {"env", Value::object()}, {"config", nullptr}},
       {{"enabled", false}, {"api_key", ""}}, Value::object()},
  };

  for (const auto& s : stored) {
    for (const auto& c : calls) {
      // The trace labels each failure with the stored case and the call's params, because all 35
      // runs share one body.
      SCOPED_TRACE(std::string(s.name) + " / " + c.params.dump());
      // A sibling entry other and a top-level keep array are checked at the end to show the edit
      // touched nothing outside s.
      Value doc = {{"skills", {{"entries", {{"other", {{"enabled", false}, {"x", 1}}}}}}}, {"keep", {1, 2.5}}};
      // With a nullptr entry, s is left out entirely; the text null stores a JSON null instead.
      if (s.entry) doc["skills"]["entries"]["s"] = Value::parse(s.entry);
      write_text(config_path(), json::pretty(doc));
      const std::string before = read_text(config_path());
      // The result is used as a map from member name to that member's text, so one key can be
      // compared without the others.
      const auto before_entry = member_texts(before, {"skills", "entries", "s"});
      const auto before_env = member_texts(before, {"skills", "entries", "s", "env"});

      Value params = c.params;
      params["skillId"] = "s";
      // Parsing null for a missing entry means the env check below sees a non-object in both the
      // absent and the null case.
      const Value stored_entry = Value::parse(s.entry ? s.entry : "null");
      // This is true only for the stored case whose env is a plain text.
      const bool env_not_a_map = stored_entry.is_object() && stored_entry.value("env", Value()).is_string();
      auto r = update(params);
      // Only calls that set variables are refused. The other calls against the same entry must
      // succeed and keep the text env as written.
      if (env_not_a_map && !c.env_set.empty()) {
        // Variables cannot be set inside a text: refused, nothing written.
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("env"), std::string::npos) << r.error();
        EXPECT_EQ(read_text(config_path()), before);
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error();
      // The reply is a JSON string, so it is parsed before being compared.
      EXPECT_EQ(Value::parse(*r), "Config updated for s");

      const std::string after = read_text(config_path());
      const auto after_entry = member_texts(after, {"skills", "entries", "s"});
      const auto after_env = member_texts(after, {"skills", "entries", "s", "env"});
      const Value written = Value::parse(after);
      const Value& entry = written["skills"]["entries"]["s"];

      // Every key not named, of any type, stays byte for byte.
      for (const auto& [key, text] : before_entry) {
        // Keys the call sets are skipped here. env is skipped as a whole when the call sets
        // variables, because its members are checked one by one below.
        if (c.set.contains(key) || (key == "env" && !c.env_set.empty())) continue;
        // The (gone) marker makes a deleted key show up in the failure message instead of throwing
        // from at.
        EXPECT_EQ(after_entry.count(key) ? after_entry.at(key) : "(gone)", text) << key;
      }
      for (const auto& [name, text] : before_env) {
        if (c.env_set.contains(name)) continue;
        EXPECT_EQ(after_env.count(name) ? after_env.at(name) : "(gone)", text) << "env " << name;
      }
      // Values the call sets are compared as parsed JSON, so the command's formatting of new
      // values does not matter.
      for (const auto& [key, value] : c.set.items()) EXPECT_EQ(entry[key], value) << key;
      for (const auto& [name, value] : c.env_set.items()) EXPECT_EQ(entry["env"][name], value) << "env " << name;
      // A new entry starts enabled.
      if (!s.entry || std::string(s.entry) == "null") {
        // Only presence is asserted, because the last call sets enabled to false and the value
        // therefore varies by call.
        EXPECT_TRUE(entry.contains("enabled"));
      }
      // A params size of 4 picks out the last call. With no stored entry, its empty env must not
      // create one.
      if (!s.entry && c.params.size() == 4) {
        EXPECT_FALSE(entry.contains("env"));
      }

      // The rest of the document is not touched.
      EXPECT_EQ(member_texts(after, {"skills", "entries", "other"}), member_texts(before, {"skills", "entries", "other"}));
      // An empty path yields the top-level members, and keep is one of them.
      EXPECT_EQ(member_texts(after, {})["keep"], member_texts(before, {})["keep"]);
    }
  }
}

// Covers an entry s that is a number, a string, an array or false. The error must name the skill
// in quotes, and the file must match byte for byte.
TEST_F(SkillConfig, AnEntryThatIsNotAnObjectIsLeftAndTheEditRefused) {
  const char* entries[] = {"5", R"("enabled")", "[true]", "false"};
  for (const char* stored : entries) {
    SCOPED_TRACE(stored);
    Value doc = {{"skills", {{"entries", {{"s", Value::parse(stored)}}}}}};
    write_text(config_path(), json::pretty(doc));
    const std::string before = read_text(config_path());
    auto r = update({{"skillId", "s"}, {"enabled", true}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("'s'"), std::string::npos) << r.error();
    EXPECT_EQ(read_text(config_path()), before);
  }
}

// Logs everything `fn` writes at the debug level; whether it answered.
std::vector<std::string> debug_lines(command::Reply (*fn)(const command::Args&), const char* name, const Value& args,
                                     bool& ok) {
  std::vector<std::string> lines;
  // The sink captures lines by reference, so it has to be cleared before lines is returned, as
  // happens two statements later.
  log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  log::init("debug", "never", false);
  auto r = fn(command::Args(name, args));
  log::set_sink(nullptr);
  log::init("", "never", false);
  ok = r.ok();
  // ok is returned separately, so the caller can ASSERT on it and stop that case.
  EXPECT_TRUE(r.ok()) << r.error();
  return lines;
}

// A skill's variables are secrets whatever they are called. The commands
// that read or write the whole document say at the debug level what they
// read or changed, and no variable of a skill, in any form the entry holds
// it, is among what they say.
TEST_F(SkillConfig, SkillVariablesNeverReachTheLog) {
  // Every captured line is searched for the prefix ghp_typed of this value.
  const std::string secret = "ghp_typed-into-the-dialog-0123";
  struct Case {
    const char* name;
    command::Reply (*fn)(const command::Args&);
    Value entries;  // skills.entries, stored and, for save_config, sent
  };
  // Cases cover a variable at top level, one nested in a list and a map, env written as one text,
  // and the secret sitting in a second skill after a numeric variable.
  const Case cases[] = {
      {"save_config, a variable of any name", &config::save_config,
       {{"gh", {{"enabled", true}, {"env", {{"GITHUB_PAT", secret}}}}}}},
      {"get_ai_config, a variable of any name", &providers::get_ai_config,
       {{"gh", {{"enabled", true}, {"env", {{"GITHUB_PAT", secret}}}}}}},
      {"save_config, a variable holding a list and a map", &config::save_config,
       {{"gh", {{"env", {{"GITHUB_PAT", {secret, {{"inner", secret}}}}}}}}}},
      {"get_ai_config, variables written as one text", &providers::get_ai_config,
       {{"gh", {{"env", "GITHUB_PAT=" + secret}}}}},
      {"get_ai_config, the variable in a later skill", &providers::get_ai_config,
       {{"a", {{"enabled", false}}}, {"gh", {{"env", {{"PORT", 8080}, {"GITHUB_PAT", secret}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value doc = {{"skills", {{"entries", c.entries}}}};
    write_text(config_path(), json::pretty(doc));
    bool ok = false;
    // save_config receives the document under config; get_ai_config gets no arguments and reads
    // the file written above.
    const Value args = c.fn == &config::save_config ? Value{{"config", doc}} : Value::object();
    const auto lines = debug_lines(c.fn, c.name, args, ok);
    ASSERT_TRUE(ok);
    bool said = false;
    // At least one line must contain this fixed marker text, so the test fails if debug logging
    // stops rather than passing with nothing to check.
    for (const auto& line : lines) said = said || line.find("字节") != std::string::npos;
    EXPECT_TRUE(said) << "the debug lines never said what was read or changed";
    for (const auto& line : lines) EXPECT_EQ(line.find("ghp_typed"), std::string::npos) << line;
  }
}

// The commands that carry a skill's variables in their arguments or their
// answer write neither to the log, at any level.
TEST_F(SkillConfig, CommandsCarryingSkillVariablesLogNeitherArgumentsNorAnswer) {
  const std::string secret = "ghp_typed-into-the-dialog-0123";
  // The override points bundled skills at a folder under base_ and is reset at the end; an ASSERT
  // failing inside the loop would leave it set.
  set_bundled_skills_dir_override(base_ + "/bundled");
  // The front matter lists GITHUB_PAT under requires env, giving skill gh a declared variable that
  // matches the stored one.
  write_text(home_ + "/.brimhold/skills/gh/SKILL.md",
             "---\nname: gh\nmetadata:\n  brimhold:\n    requires: {env: [GITHUB_PAT]}\n---\nBody\n");
  const Value doc = {{"skills", {{"entries", {{"gh", {{"enabled", true}, {"env", {{"GITHUB_PAT", secret}}}}}}}}}};
  struct Case {
    const char* name;
    command::Reply (*fn)(const command::Args&);
    Value args;
  };
  const Case cases[] = {
      {"update_skill_config", &update_skill_config,
       {{"params", {{"skillId", "gh"}, {"env", {{"GITHUB_PAT", secret}}}}}}},
      {"get_skill_detail", &get_skill_detail, {{"skillId", "gh"}}},
      {"get_config", &config::get_config, Value::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten for each case, because update_skill_config changes it.
    write_text(config_path(), json::pretty(doc));
    bool ok = false;
    const auto lines = debug_lines(c.fn, c.name, c.args, ok);
    ASSERT_TRUE(ok);
    // Requiring some output shows that logging was live while the lines were searched for the
    // secret.
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_EQ(line.find("ghp_typed"), std::string::npos) << line;
  }
  set_bundled_skills_dir_override(std::nullopt);
}

}  // namespace
}  // namespace marlune::skills
