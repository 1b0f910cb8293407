// Providers, models and the preset table: the editing functions over the
// document, and the commands end to end on a temporary gateway folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "commands/providers/providers.hpp"
#include "core/log.hpp"

namespace marlune::providers {
namespace {

using json::Value;

Value J(const char* text) { return Value::parse(text); }

// ---------------------------------------------------------------------------
// Presets

TEST(OfficialProviders, TableShapeAndAddresses) {
  struct Row {
    const char* id;
    const char* api_type;
    const char* url_suffix;  // the path after the host ("" for none)
    size_t model_count;
    bool requires_key;
    bool has_docs;
  };
  const Row rows[] = {
      {"anthropic", "anthropic-messages", "", 2, true, true},
      {"openai", "openai-completions", "/v1", 2, true, true},
      {"moonshot", "openai-completions", "/v1", 2, true, true},
      {"qwen", "openai-completions", "/compatible-mode/v1", 2, true, true},
      {"deepseek", "openai-completions", "", 2, true, false},
      {"glm", "openai-completions", "/api/paas/v4", 1, true, true},
      {"minimax", "anthropic-messages", "/anthropic", 1, true, true},
      {"venice", "openai-completions", "/api/v1", 1, true, true},
      {"openrouter", "openai-completions", "/api/v1", 1, true, true},
      {"ollama", "openai-completions", "", 1, false, true},
  };
  const auto table = list_official_providers();
  ASSERT_EQ(table.size(), std::size(rows));
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& p = table[i];
    const Row& r = rows[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(p.id, r.id);
    EXPECT_EQ(p.api_type, r.api_type);
    EXPECT_EQ(p.requires_api_key, r.requires_key);
    EXPECT_EQ(p.suggested_models.size(), r.model_count);
    ASSERT_TRUE(p.default_base_url.has_value());
    const std::string& url = *p.default_base_url;
    const std::string scheme = r.requires_key ? "https://" : "http://";
    EXPECT_EQ(url.rfind(scheme, 0), 0u) << url;
    EXPECT_NE(url.back(), '/');
    // Host, then exactly the expected path.
    const size_t path_at = url.find('/', scheme.size());
    const std::string path = path_at == std::string::npos ? "" : url.substr(path_at);
    EXPECT_EQ(path, r.url_suffix) << url;
    EXPECT_EQ(p.docs_url.has_value(), r.has_docs);
    if (p.docs_url) {
      const std::string page = "/providers/" + std::string(r.id);
      EXPECT_EQ(p.docs_url->rfind("https://", 0), 0u);
      EXPECT_TRUE(p.docs_url->ends_with(page)) << *p.docs_url;
    }
    // Exactly one recommended model, the first; every limit present.
    for (size_t m = 0; m < p.suggested_models.size(); ++m) {
      EXPECT_EQ(p.suggested_models[m].recommended, m == 0);
      EXPECT_TRUE(p.suggested_models[m].context_window && p.suggested_models[m].max_tokens);
    }
  }
  EXPECT_EQ(*table[9].default_base_url, "http://localhost:11434");
  EXPECT_EQ(table[8].suggested_models[0].id, "anthropic/claude-opus-4-5");
  EXPECT_EQ(table[7].icon, "\U0001F3DB\uFE0F");
}

TEST(OfficialProviders, FullAndLegacyJsonForms) {
  const auto table = list_official_providers();
  const auto deepseek = official_provider_json(table[4]);
  EXPECT_EQ(deepseek.dump(),
            R"({"id":"deepseek","name":"DeepSeek","icon":"🔵","default_base_url":"https://api.deepseek.com",)"
            R"("api_type":"openai-completions","suggested_models":[)"
            R"({"id":"deepseek-chat","name":"DeepSeek V3","description":"最新对话模型","context_window":128000,"max_tokens":8192,"recommended":true},)"
            R"({"id":"deepseek-reasoner","name":"DeepSeek R1","description":"推理增强模型","context_window":128000,"max_tokens":8192,"recommended":false}],)"
            R"("requires_api_key":true,"docs_url":null})");
  const auto ollama = legacy_provider_json(table[9]);
  EXPECT_EQ(ollama.dump(),
            R"j({"id":"ollama","name":"Ollama (本地)","icon":"🟠","default_base_url":"http://localhost:11434",)j"
            R"("models":[{"id":"llama3","name":"Llama 3","description":"本地运行","recommended":true}],)"
            R"("requires_api_key":false})");
  // Built afresh each time, identical every time.
  EXPECT_EQ(official_provider_json(list_official_providers()[0]).dump(), official_provider_json(table[0]).dump());
}

// ---------------------------------------------------------------------------
// Model entries

TEST(ModelEntry, DefaultsAndCosts) {
  struct Case {
    const char* name;
    ModelConfig model;
    const char* api_type;
    const char* expected;
  };
  const Case cases[] = {
      {"api and input fall back, cost is integer zeros",
       {"m1", "M1", std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "openai-completions",
       R"({"api":"openai-completions","cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"m1","input":["text"],"name":"M1"})"},
      {"own api and input win, limits and reasoning written",
       {"m2", "M2", "anthropic-messages", {"text", "image"}, 200000u, 8192u, false, std::nullopt},
       "openai-completions",
       R"({"api":"anthropic-messages","contextWindow":200000,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"m2","input":["text","image"],"maxTokens":8192,"name":"M2","reasoning":false})"},
      {"a given cost is written as floats, zeros too",
       {"m3", "M3", std::nullopt, {}, std::nullopt, std::nullopt, true, ModelCostConfig{3, 15, 0, 0.3}},
       "x",
       R"({"api":"x","cost":{"cacheRead":0.0,"cacheWrite":0.3,"input":3.0,"output":15.0},"id":"m3","input":["text"],"name":"M3","reasoning":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value entry = model_entry_json(c.model, c.api_type);
    EXPECT_EQ(entry, J(c.expected));
    // The integer/float distinction matters to the gateway: check it exactly.
    const bool floats = c.model.cost.has_value();
    for (const auto& [k, v] : entry.at("cost").items()) EXPECT_EQ(v.is_number_float(), floats) << k;
  }
}

// ---------------------------------------------------------------------------
// save_provider / delete_provider on the document

ModelConfig plain_model(const char* id) { return ModelConfig{id, id, {}, {}, {}, {}, {}, {}}; }

TEST(SaveProvider, KeysModelsAndStamp) {
  struct Case {
    const char* name;
    const char* before;
    SaveProviderParams params;
    KeyChoice choice;
    const char* providers_after;  // "/models/providers"
    const char* per_model_after;  // "/agents/defaults/models"
  };
  const Case cases[] = {
      {"empty key keeps the stored one and the entry's other keys",
       R"({"models":{"providers":{"p":{"apiKey":"sk-old","baseUrl":"u0","extra":1,"models":[]}}}})",
       {"p", "u1", std::string(""), "openai-completions", {}},
       KeyChoice::Kept,
       R"({"p":{"apiKey":"sk-old","baseUrl":"u1","extra":1,"models":[]}})",
       "{}"},
      {"absent key keeps the stored one",
       R"({"models":{"providers":{"p":{"apiKey":"sk-old"}}}})",
       {"p", "u1", std::nullopt, "t", {}},
       KeyChoice::Kept,
       R"({"p":{"apiKey":"sk-old","baseUrl":"u1","models":[]}})",
       "{}"},
      {"a new key replaces the stored one",
       R"({"models":{"providers":{"p":{"apiKey":"sk-old"}}}})",
       {"p", "u1", std::string("sk-new"), "t", {}},
       KeyChoice::New,
       R"({"p":{"apiKey":"sk-new","baseUrl":"u1","models":[]}})",
       "{}"},
      {"a stored key that is not a text stays as it is",
       R"({"models":{"providers":{"p":{"apiKey":42}}}})",
       {"p", "u1", std::nullopt, "t", {}},
       KeyChoice::Kept,
       R"({"p":{"apiKey":42,"baseUrl":"u1","models":[]}})",
       "{}"},
      {"a new key replaces a stored reference",
       R"({"models":{"providers":{"p":{"apiKey":{"source":"env","id":"K"},"headers":{"h":"v"}}}}})",
       {"p", "u1", std::string("sk-new"), "t", {}},
       KeyChoice::New,
       R"({"p":{"apiKey":"sk-new","baseUrl":"u1","headers":{"h":"v"},"models":[]}})",
       "{}"},
      {"a new provider without key has no apiKey; other providers stay",
       R"({"models":{"providers":{"q":{"apiKey":"k"}}}})",
       {"p", "u", std::nullopt, "t", {}},
       KeyChoice::None,
       R"({"p":{"baseUrl":"u","models":[]},"q":{"apiKey":"k"}})",
       "{}"},
      {"re-save resets per-model entries and keeps dropped models' entries",
       R"({"agents":{"defaults":{"models":{"p/a":{"alias":"x"},"p/old":{"alias":"y"}}}}})",
       {"p", "u", std::nullopt, "t", {plain_model("a"), plain_model("b")}},
       KeyChoice::None,
       R"({"p":{"baseUrl":"u","models":[)"
       R"({"api":"t","cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"a","input":["text"],"name":"a"},)"
       R"({"api":"t","cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"b","input":["text"],"name":"b"}]}})",
       R"({"p/a":{},"p/b":{},"p/old":{"alias":"y"}})"},
      {"a name with a slash is one key, and its old key is found",
       R"({"models":{"providers":{"a/b":{"apiKey":"kk"}}}})",
       {"a/b", "u", std::string(""), "t", {plain_model("m")}},
       KeyChoice::Kept,
       R"({"a/b":{"apiKey":"kk","baseUrl":"u","models":[{"api":"t","cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"m","input":["text"],"name":"m"}]}})",
       R"({"a/b/m":{}})"},
      {"a null document becomes an object",
       "null",
       {"p", "u", std::nullopt, "t", {}},
       KeyChoice::None,
       R"({"p":{"baseUrl":"u","models":[]}})",
       "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = J(c.before);
    auto choice = apply_save_provider(doc, c.params, "2026-01-02T03:04:05.5+00:00");
    ASSERT_TRUE(choice.ok()) << choice.error();
    EXPECT_EQ(*choice, c.choice);
    EXPECT_EQ(doc.at("/models/providers"_json_pointer), J(c.providers_after));
    EXPECT_EQ(doc.at("/agents/defaults/models"_json_pointer), J(c.per_model_after));
    EXPECT_EQ(doc.at("/meta/lastTouchedAt"_json_pointer), "2026-01-02T03:04:05.5+00:00");
  }
}

// Editing a provider without retyping its key: the key in whatever form it
// was stored, the entry's other keys and each kept model's further keys come
// out exactly as they went in (same types, same number forms); only the base
// address and the list of models change.
TEST(SaveProvider, KeepsWhatTheEditDidNotName) {
  const char* stored = R"({
    "api": "openai-completions",
    "apiKey": {"source": "env", "id": "CORP_LLM_KEY"},
    "authHeader": true,
    "baseUrl": "https://old.example/v1",
    "headers": {"X-Org": "o-1", "X-Retry": 3},
    "priority": -2,
    "weight": 0.5,
    "note": null,
    "tags": ["a", 1, false],
    "models": [
      {"id": "m1", "name": "Old", "api": "x", "compat": {"supportsStore": false, "maxLen": 12},
       "contextWindow": 1000, "cost": {"input": 3.0, "output": 15.0, "cacheRead": 0.3, "cacheWrite": 3.75},
       "temperature": 0.7, "aliases": ["m-one"]},
      {"id": "dropped", "name": "D", "compat": {"k": 1}}
    ]
  })";
  ModelConfig m1 = plain_model("m1");
  m1.name = "M1";
  m1.contextWindow = 2000u;
  struct Case {
    const char* name;
    std::optional<std::string> key;  // as the page sends it
  };
  const Case cases[] = {{"key sent as null", std::nullopt}, {"key sent empty", std::string("")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = Value::object();
    doc["models"]["providers"]["corp"] = J(stored);
    doc["models"]["providers"]["other"] = J(R"({"apiKey":"k2","x":1.25})");
    const Value before = doc;
    auto choice = apply_save_provider(doc, {"corp", "https://new.example/v1", c.key, "openai-completions",
                                            {m1, plain_model("m2")}},
                                      "S");
    ASSERT_TRUE(choice.ok()) << choice.error();
    EXPECT_EQ(*choice, KeyChoice::Kept);
    const Value& entry = doc["models"]["providers"]["corp"];
    const Value& old = before["models"]["providers"]["corp"];
    for (const char* key : {"api", "apiKey", "authHeader", "headers", "priority", "weight", "note", "tags"}) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(entry.contains(key));
      EXPECT_EQ(entry[key].dump(), old[key].dump());
    }
    EXPECT_EQ(entry["baseUrl"], "https://new.example/v1");
    ASSERT_EQ(entry["models"].size(), 2u);
    // The kept model: the sent fields written, everything else as stored.
    const Value& kept = entry["models"][0];
    const Value& was = old["models"][0];
    EXPECT_EQ(kept["name"], "M1");
    EXPECT_EQ(kept["api"], "openai-completions");
    EXPECT_EQ(kept["contextWindow"], 2000);
    EXPECT_EQ(kept["input"], J(R"(["text"])"));
    for (const char* key : {"compat", "cost", "temperature", "aliases"}) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(kept.contains(key));
      EXPECT_EQ(kept[key].dump(), was[key].dump());
    }
    // A model new to the provider gets the plain entry.
    EXPECT_EQ(entry["models"][1].dump(), model_entry_json(plain_model("m2"), "openai-completions").dump());
    EXPECT_EQ(doc["models"]["providers"]["other"].dump(), before["models"]["providers"]["other"].dump());
  }
}

// A provider added under a name in use, once the user confirmed replacing
// it: the entry is exactly what the request names, so no key, key reference,
// header or other setting of the old provider goes to the new address. The
// rest of the document is left as it was.
TEST(SaveProvider, ReplacementWritesTheEntryWholeFromTheRequest) {
  const char* old_entry = R"({
    "api": "openai-completions",
    "apiKey": {"source": "env", "id": "OLD_LLM_KEY"},
    "authHeader": true,
    "baseUrl": "https://old.example/v1",
    "headers": {"Authorization": "Bearer old-secret"},
    "priority": 3,
    "models": [{"id": "m1", "name": "Old", "compat": {"k": 1}, "temperature": 0.7,
                "cost": {"input": 3.0, "output": 15.0, "cacheRead": 0.3, "cacheWrite": 3.75}}]
  })";
  const std::string fresh_m1 = model_entry_json(plain_model("m1"), "t").dump();
  struct Case {
    const char* name;
    const char* stored;  // the entry under "p", or nullptr for none
    std::optional<std::string> key;
    KeyChoice choice;
    std::string entry_after;
  };
  const Case cases[] = {
      {"no key typed: the new entry has none", old_entry, std::nullopt, KeyChoice::None,
       R"({"baseUrl":"https://new.example/v1","models":[)" + fresh_m1 + "]}"},
      {"an empty key: the new entry has none", R"({"apiKey":"sk-old","baseUrl":"u0"})", std::string(""),
       KeyChoice::None, R"({"baseUrl":"https://new.example/v1","models":[)" + fresh_m1 + "]}"},
      {"a typed key is the only key", old_entry, std::string("sk-new"), KeyChoice::New,
       R"({"apiKey":"sk-new","baseUrl":"https://new.example/v1","models":[)" + fresh_m1 + "]}"},
      {"an old entry that is not an object is replaced too", R"("sk-raw")", std::nullopt, KeyChoice::None,
       R"({"baseUrl":"https://new.example/v1","models":[)" + fresh_m1 + "]}"},
      {"no old entry", nullptr, std::nullopt, KeyChoice::None,
       R"({"baseUrl":"https://new.example/v1","models":[)" + fresh_m1 + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = J(R"({"models":{"providers":{"other":{"apiKey":"k2","x":1.25}}},
                      "agents":{"defaults":{"models":{"p/m1":{"alias":"a"},"p/gone":{"alias":"g"}},
                                            "model":{"primary":"p/gone"}}},
                      "channels":{"slack":{"enabled":true}}})");
    if (c.stored) doc["models"]["providers"]["p"] = J(c.stored);
    const Value before = doc;
    SaveProviderParams params{"p", "https://new.example/v1", c.key, "t", {plain_model("m1")}};
    params.replace = true;
    auto choice = apply_save_provider(doc, params, "S");
    ASSERT_TRUE(choice.ok()) << choice.error();
    EXPECT_EQ(*choice, c.choice);
    EXPECT_EQ(doc["models"]["providers"]["p"].dump(), J(c.entry_after.c_str()).dump());
    // The sent model's entry is reset as on every save; nothing else moves.
    EXPECT_EQ(doc.at("/agents/defaults/models"_json_pointer), J(R"({"p/m1":{},"p/gone":{"alias":"g"}})"));
    EXPECT_EQ(doc.at("/meta/lastTouchedAt"_json_pointer), "S");
    for (const char* ptr : {"/models/providers/other", "/agents/defaults/model", "/channels"}) {
      SCOPED_TRACE(ptr);
      const Value::json_pointer at(ptr);
      EXPECT_EQ(doc.at(at).dump(), before.at(at).dump());
    }
  }
}

TEST(SaveProvider, PrimaryAndUnrelatedKeysUntouched) {
  Value doc = J(R"({"agents":{"defaults":{"model":{"primary":"p/a","fallbacks":["x"]}}},"gateway":{"port":1},"meta":{"v":1}})");
  ASSERT_TRUE(apply_save_provider(doc, {"p", "u", std::nullopt, "t", {plain_model("b")}}, "S").ok());
  EXPECT_EQ(doc.at("/agents/defaults/model"_json_pointer), J(R"({"primary":"p/a","fallbacks":["x"]})"));
  EXPECT_EQ(doc.at("/gateway"_json_pointer), J(R"({"port":1})"));
  EXPECT_EQ(doc.at("/meta"_json_pointer), J(R"({"lastTouchedAt":"S","v":1})"));
}

TEST(SaveProvider, RefusesNonObjectLevels) {
  for (const char* before : {R"({"models":[]})", R"({"models":{"providers":"x"}})", R"({"agents":{"defaults":3}})",
                             R"({"meta":true})", "[1]", R"({"models":{"providers":{"p":"sk-raw"}}})",
                             R"({"models":{"providers":{"p":[1]}}})"}) {
    SCOPED_TRACE(before);
    Value doc = J(before);
    auto r = apply_save_provider(doc, {"p", "u", std::nullopt, "t", {}}, "S");
    EXPECT_FALSE(r.ok());
  }
}

TEST(DeleteProvider, PrefixRuleAndPrimary) {
  struct Case {
    const char* name;
    const char* before;
    const char* provider;
    const char* after;
  };
  const Case cases[] = {
      {"removes the entry, its models and the primary pointing into it",
       R"({"models":{"providers":{"a":{},"ab":{}}},"agents":{"defaults":{"model":{"primary":"a/x","fallbacks":[]},)"
       R"("models":{"a/x":{},"a/y":{"k":1},"ab/z":{},"a":{},"b/a/x":{}}}}})",
       "a",
       R"({"models":{"providers":{"ab":{}}},"agents":{"defaults":{"model":{"primary":null,"fallbacks":[]},)"
       R"("models":{"ab/z":{},"a":{},"b/a/x":{}}}}})"},
      {"a provider whose name extends another leaves the other's primary",
       R"({"models":{"providers":{"a":{},"ab":{}}},"agents":{"defaults":{"model":{"primary":"a/x"},"models":{"a/x":{}}}}})",
       "ab",
       R"({"models":{"providers":{"a":{}}},"agents":{"defaults":{"model":{"primary":"a/x"},"models":{"a/x":{}}}}})"},
      {"unknown provider changes nothing",
       R"({"models":{"providers":{"a":{}}},"x":[1]})",
       "zzz",
       R"({"models":{"providers":{"a":{}}},"x":[1]})"},
      {"odd shapes are read past, not fixed",
       R"({"models":[],"agents":{"defaults":{"model":"a/x","models":"a/x"}}})",
       "a",
       R"({"models":[],"agents":{"defaults":{"model":"a/x","models":"a/x"}}})"},
      {"the touch stamp is not refreshed",
       R"({"meta":{"lastTouchedAt":"old"},"models":{"providers":{"a":{}}}})",
       "a",
       R"({"meta":{"lastTouchedAt":"old"},"models":{"providers":{}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = J(c.before);
    apply_delete_provider(doc, c.provider);
    EXPECT_EQ(doc, J(c.after));
  }
}

// ---------------------------------------------------------------------------
// Models

TEST(ModelsList, EntriesDefaultAndFallback) {
  const char* fallback =
      R"({"models":[{"id":"anthropic/claude-sonnet-4-5-20250929","name":"Claude Sonnet 4.5","provider":"anthropic","isDefault":true},)"
      R"({"id":"openai/gpt-4o","name":"GPT-4o","provider":"openai","isDefault":false}],)"
      R"("defaultId":"anthropic/claude-sonnet-4-5-20250929"})";
  struct Case {
    const char* name;
    const char* doc;
    const char* expected;
  };
  const Case cases[] = {
      {"empty document", "{}", fallback},
      {"providers without models, even with a primary",
       R"({"agents":{"defaults":{"model":{"primary":"x/y"}}},"models":{"providers":{"a":{"models":[]},"b":{},"c":"s","d":{"models":[{"name":"no id"},3]}}}})",
       fallback},
      {"providers in byte order, name falls back to the id, primary marked",
       R"({"agents":{"defaults":{"model":{"primary":"b/m2"}}},"models":{"providers":{)"
       R"("b":{"models":[{"id":"m2","name":"Two"},{"id":"m3","name":7}]},"Z":{"models":[{"id":"z"}]}}}})",
       R"({"models":[{"id":"Z/z","name":"z","provider":"Z","isDefault":false},)"
       R"({"id":"b/m2","name":"Two","provider":"b","isDefault":true},)"
       R"({"id":"b/m3","name":"m3","provider":"b","isDefault":false}],"defaultId":"b/m2"})"},
      {"a primary naming no listed model is still the default id",
       R"({"agents":{"defaults":{"model":{"primary":"gone/x"}}},"models":{"providers":{"a":{"models":[{"id":"m"}]}}}})",
       R"({"models":[{"id":"a/m","name":"m","provider":"a","isDefault":false}],"defaultId":"gone/x"})"},
      {"a primary set to null gives a null default id",
       R"({"agents":{"defaults":{"model":{"primary":null}}},"models":{"providers":{"a":{"models":[{"id":"m"}]}}}})",
       R"({"models":[{"id":"a/m","name":"m","provider":"a","isDefault":false}],"defaultId":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text so the key order of every record is checked too.
    EXPECT_EQ(build_models_list(J(c.doc)).dump(), json::Ordered::parse(c.expected).dump());
  }
}

TEST(ModelsEdit, PrimaryAndAvailableList) {
  struct Case {
    const char* name;
    const char* before;
    int op;  // 0 set primary, 1 add, 2 remove
    const char* id;
    bool ok;
    const char* after;
  };
  const Case cases[] = {
      {"primary on an empty document", "{}", 0, "a/b", true, R"({"agents":{"defaults":{"model":{"primary":"a/b"}}}})"},
      {"primary keeps sibling keys", R"({"agents":{"defaults":{"model":{"primary":"x","fallbacks":["f"]}}}})", 0, "a/b",
       true, R"({"agents":{"defaults":{"model":{"primary":"a/b","fallbacks":["f"]}}}})"},
      {"primary under a null level", R"({"agents":{"defaults":null}})", 0, "m", true,
       R"({"agents":{"defaults":{"model":{"primary":"m"}}}})"},
      {"primary under a text level is refused", R"({"agents":{"defaults":{"model":"a/b"}}})", 0, "m", false, nullptr},
      {"add resets an existing entry", R"({"agents":{"defaults":{"models":{"a/b":{"alias":"x"}}}}})", 1, "a/b", true,
       R"({"agents":{"defaults":{"models":{"a/b":{}}}}})"},
      {"add under an array is refused", R"({"agents":[]})", 1, "a/b", false, nullptr},
      {"remove leaves the primary", R"({"agents":{"defaults":{"model":{"primary":"a/b"},"models":{"a/b":{},"c/d":{}}}}})",
       2, "a/b", true, R"({"agents":{"defaults":{"model":{"primary":"a/b"},"models":{"c/d":{}}}}})"},
      {"remove creates nothing", "{}", 2, "a/b", true, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = J(c.before);
    Status s;
    if (c.op == 0) s = apply_set_primary_model(doc, c.id);
    if (c.op == 1) s = apply_add_available_model(doc, c.id);
    if (c.op == 2) apply_remove_available_model(doc, c.id);
    EXPECT_EQ(s.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(doc, J(c.after));
    }
  }
}

// ---------------------------------------------------------------------------
// Overview and masking

TEST(AiOverview, ProvidersModelsAndMaskedKeys) {
  const Value doc = J(R"({
    "agents":{"defaults":{"model":{"primary":"b/m1"},"models":{"z/1":{},"A/1":{},"b/m1":{}}}},
    "models":{"providers":{
      "b":{"baseUrl":"https://b","apiKey":"0123456789abcdefghij","models":[
        {"id":"m1","name":"One","api":"openai-completions","contextWindow":4294967297,"maxTokens":-5},
        {"id":"m2"}, {"name":"no id"}, "text"]},
      "a":{"baseUrl":5,"apiKey":""},
      "c":"not an object"}}})");
  const char* expected =
      R"({"primary_model":"b/m1","configured_providers":[)"
      R"({"name":"a","base_url":"","api_key_masked":"****","has_api_key":true,"models":[]},)"
      R"({"name":"b","base_url":"https://b","api_key_masked":"0123...ghij","has_api_key":true,"models":[)"
      R"({"full_id":"b/m1","id":"m1","name":"One","api_type":"openai-completions","context_window":1,"max_tokens":null,"is_primary":true},)"
      R"({"full_id":"b/m2","id":"m2","name":"m2","api_type":null,"context_window":null,"max_tokens":null,"is_primary":false}]},)"
      R"({"name":"c","base_url":"","api_key_masked":null,"has_api_key":false,"models":[]}],)"
      R"("available_models":["A/1","b/m1","z/1"]})";
  EXPECT_EQ(build_ai_overview(doc).dump(), json::Ordered::parse(expected).dump());

  const char* empty = R"({"primary_model":null,"configured_providers":[],"available_models":[]})";
  for (const char* d : {"{}", R"({"models":{"providers":[]},"agents":{"defaults":{"models":[]}}})", "null"}) {
    EXPECT_EQ(build_ai_overview(J(d)).dump(), json::Ordered::parse(empty).dump()) << d;
  }
}

// ---------------------------------------------------------------------------
// Commands on a temporary gateway folder

class ProviderCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlune-providers-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const char* old = std::getenv("HOME");
    old_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  std::string config_path() const { return home_ + "/.brimhold/brimhold.json"; }
  std::string read_config() const {
    std::ifstream in(config_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static command::Reply call(command::Reply (*fn)(const command::Args&), const char* name, const char* args) {
    return fn(command::Args(name, json::Value::parse(args)));
  }

  std::string home_;
  std::optional<std::string> old_home_;
};

TEST_F(ProviderCommands, SaveSetPrimaryAndDeleteOnDisk) {
  auto saved = call(&save_provider, "save_provider",
                    R"({"providerName":"anthropic","baseUrl":"https://api.anthropic.com","apiKey":"sk-ant-0123456789abcdef",)"
                    R"("apiType":"anthropic-messages","models":[)"
                    R"({"id":"claude-sonnet-4-5-20250929","name":"Claude Sonnet 4.5","contextWindow":200000,"maxTokens":8192,"reasoning":null},)"
                    R"(["claude-opus-4-5-20251101","Claude Opus 4.5",null,["text","image"],null,null,true,[15,75]]]})");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, "\"Provider anthropic 已保存\"");
  // Saved again from the edit dialog with the key field left empty.
  auto resaved = call(&save_provider, "save_provider",
                      R"({"providerName":"anthropic","baseUrl":"https://api.anthropic.com","apiKey":"",)"
                      R"("apiType":"anthropic-messages","models":[{"id":"claude-sonnet-4-5-20250929","name":"Sonnet"}]})");
  ASSERT_TRUE(resaved.ok()) << resaved.error();
  ASSERT_TRUE(call(&set_primary_model, "set_primary_model", R"({"modelId":"anthropic/claude-sonnet-4-5-20250929"})").ok());

  const json::Value doc = json::Value::parse(read_config());
  EXPECT_EQ(doc.at("/models/providers/anthropic/apiKey"_json_pointer), "sk-ant-0123456789abcdef");
  EXPECT_EQ(doc.at("/models/providers/anthropic/models"_json_pointer).size(), 1u);
  EXPECT_EQ(doc.at("/agents/defaults/models"_json_pointer),
            json::Value::parse(R"({"anthropic/claude-opus-4-5-20251101":{},"anthropic/claude-sonnet-4-5-20250929":{}})"));
  const std::string stamp = doc.at("/meta/lastTouchedAt"_json_pointer).get<std::string>();
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << stamp;

  // The overview never hands the key back in clear.
  auto overview = call(&get_ai_config, "get_ai_config", "{}");
  ASSERT_TRUE(overview.ok()) << overview.error();
  EXPECT_EQ(overview->find("sk-ant-0123456789abcdef"), std::string::npos);
  EXPECT_NE(overview->find(R"("api_key_masked":"sk-a...cdef")"), std::string::npos) << *overview;
  EXPECT_NE(overview->find(R"("primary_model":"anthropic/claude-sonnet-4-5-20250929")"), std::string::npos);

  auto deleted = call(&delete_provider, "delete_provider", R"({"providerName":"anthropic"})");
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(*deleted, "\"Provider anthropic 已删除\"");
  const json::Value after = json::Value::parse(read_config());
  EXPECT_TRUE(after.at("/agents/defaults/model/primary"_json_pointer).is_null());
  EXPECT_EQ(after.at("/agents/defaults/models"_json_pointer), json::Value::object());
  EXPECT_EQ(after.at("/meta/lastTouchedAt"_json_pointer), stamp);

  auto models = call(&get_models, "get_models", "{}");
  ASSERT_TRUE(models.ok());
  EXPECT_NE(models->find(R"("defaultId":"anthropic/claude-sonnet-4-5-20250929")"), std::string::npos) << *models;
}

// The edit dialog's save of a provider whose key the user did not retype,
// with the arguments exactly as the page builds them.
TEST_F(ProviderCommands, EditFromTheDialogKeepsTheKeyReference) {
  std::filesystem::create_directories(home_ + "/.brimhold");
  std::ofstream(config_path()) << R"({"models":{"providers":{"corp":{
      "api":"openai-completions","apiKey":{"source":"env","id":"CORP_LLM_KEY"},"authHeader":false,
      "baseUrl":"https://llm.corp.example/v1","headers":{"X-Team":"infra"},
      "models":[{"id":"corp-large","name":"Corp Large","api":"openai-completions","input":["text"],
                 "compat":{"supportsDeveloperRole":false},"contextWindow":64000,"maxTokens":4096}]}}},
    "gateway":{"port":18789}})";
  const json::Value before = json::Value::parse(read_config());
  auto saved = call(&save_provider, "save_provider",
                    R"({"providerName":"corp","baseUrl":"https://llm.corp.example/v2","apiKey":null,)"
                    R"("apiType":"openai-completions","models":[{"id":"corp-large","name":"Corp Large",)"
                    R"("api":"openai-completions","input":["text","image"],"contextWindow":64000,"maxTokens":4096,)"
                    R"("reasoning":false,"cost":null}]})");
  ASSERT_TRUE(saved.ok()) << saved.error();
  const json::Value after = json::Value::parse(read_config());
  for (const char* ptr : {"/models/providers/corp/apiKey", "/models/providers/corp/headers",
                          "/models/providers/corp/api", "/models/providers/corp/authHeader",
                          "/models/providers/corp/models/0/compat", "/gateway"}) {
    SCOPED_TRACE(ptr);
    const json::Value::json_pointer at(ptr);
    ASSERT_TRUE(after.contains(at));
    EXPECT_EQ(json::pretty(after.at(at)), json::pretty(before.at(at)));
  }
  EXPECT_EQ(after.at("/models/providers/corp/baseUrl"_json_pointer), "https://llm.corp.example/v2");
  EXPECT_EQ(after.at("/models/providers/corp/models/0/input"_json_pointer), json::Value::parse(R"(["text","image"])"));
}

// The add dialog confirmed over a provider of the same name sends
// `replace: true`; the edit dialog sends nothing (or false) and keeps what it
// does not show.
TEST_F(ProviderCommands, ReplaceFromTheAddDialogAndEditFromTheEditDialog) {
  const char* stored = R"({"models":{"providers":{"corp":{
      "api":"openai-completions","apiKey":{"source":"env","id":"CORP_LLM_KEY"},"authHeader":false,
      "baseUrl":"https://llm.corp.example/v1","headers":{"Authorization":"Bearer corp-secret-1"},
      "models":[{"id":"corp-large","name":"Corp Large","compat":{"supportsDeveloperRole":false}}]}}},
    "gateway":{"port":18789}})";
  const char* sent_models = R"("apiType":"openai-completions","models":[{"id":"gpt-4o","name":"GPT-4o"}])";
  struct Case {
    const char* name;
    const char* replace;  // the argument as sent, or nullptr for none
    bool kept;            // the old key reference and headers stay
  };
  const Case cases[] = {
      {"replace: true", "true", false},
      {"replace: false", "false", true},
      {"replace: null", "null", true},
      {"no replace argument", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_ + "/.brimhold");
    std::filesystem::create_directories(home_ + "/.brimhold");
    std::ofstream(config_path()) << stored;
    const std::string args = std::string(R"({"providerName":"corp","baseUrl":"https://api.openai.com/v1",)") +
                             R"("apiKey":null,)" + sent_models +
                             (c.replace ? std::string(R"(,"replace":)") + c.replace : std::string()) + "}";
    std::vector<std::string> lines;
    log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
    log::init("debug", "never", false);
    auto saved = call(&save_provider, "save_provider", args.c_str());
    log::set_sink(nullptr);
    log::init("", "never", false);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, "\"Provider corp 已保存\"");
    const json::Value entry = json::Value::parse(read_config()).at("/models/providers/corp"_json_pointer);
    EXPECT_EQ(entry["baseUrl"], "https://api.openai.com/v1");
    std::string all;
    for (const auto& l : lines) all += l;
    if (c.kept) {
      EXPECT_EQ(entry["apiKey"], json::Value::parse(R"({"source":"env","id":"CORP_LLM_KEY"})"));
      EXPECT_TRUE(entry.contains("headers"));
      EXPECT_EQ(all.find("替换"), std::string::npos) << all;
    } else {
      EXPECT_EQ(entry.dump(), json::Value({{"baseUrl", "https://api.openai.com/v1"},
                                           {"models", json::Value::array({model_entry_json(
                                                          {"gpt-4o", "GPT-4o", {}, {}, {}, {}, {}, {}},
                                                          "openai-completions")})}})
                                  .dump());
      EXPECT_NE(all.find("[保存 Provider] 替换原有的 Provider corp"), std::string::npos) << all;
    }
    for (const char* secret : {"CORP_LLM_KEY", "corp-secret-1"}) EXPECT_EQ(all.find(secret), std::string::npos) << all;
  }
}

// At debug level the overview says what it read, by key names and size; no
// value of the document reaches a line, masked or not.
TEST_F(ProviderCommands, DebugLinesHideSecretsInsideListsToo) {
  std::filesystem::create_directories(home_ + "/.brimhold");
  std::ofstream(config_path()) << R"({"tokens":["sk-short-1"],"models":{"providers":{"p":{"apiKey":)"
                                  R"("sk-0123456789abcdefXYZ","extra":{"secret":["sk-nested-9"]}}}}})";
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  log::init("debug", "never", false);
  auto overview = call(&get_ai_config, "get_ai_config", "{}");
  log::set_sink(nullptr);
  log::init("", "never", false);
  ASSERT_TRUE(overview.ok());
  std::string all;
  for (const auto& l : lines) all += l;
  EXPECT_EQ(all.find("sk-short-1"), std::string::npos) << all;
  EXPECT_EQ(all.find("sk-nested-9"), std::string::npos) << all;
  EXPECT_EQ(all.find("0123456789abcdef"), std::string::npos) << all;
  EXPECT_EQ(all.find("sk-0...fXYZ"), std::string::npos) << all;
  EXPECT_EQ(all.find("配置内容"), std::string::npos) << all;
  EXPECT_NE(all.find("[AI 配置] 已读取配置: 125 字节, 顶层键: models, tokens"), std::string::npos) << all;
}

TEST_F(ProviderCommands, WrittenModelEntryFromTheArrayForm) {
  ASSERT_TRUE(call(&save_provider, "save_provider",
                   R"({"providerName":"p","baseUrl":"u","apiType":"openai-completions",)"
                   R"("models":[["m","M",null,[],null,null,null,[3]]]})")
                  .ok());
  const std::string text = read_config();
  EXPECT_NE(text.find(R"("cost": {
              "cacheRead": 0.0,
              "cacheWrite": 0.0,
              "input": 3.0,
              "output": 0.0
            })"),
            std::string::npos)
      << text;
  EXPECT_EQ(json::Value::parse(text).at("/models/providers/p"_json_pointer).count("apiKey"), 0u);
}

TEST_F(ProviderCommands, BadArgumentsAndBadDocumentsWriteNothing) {
  struct Case {
    const char* name;
    const char* existing;  // file content before, or nullptr
    command::Reply (*fn)(const command::Args&);
    const char* command;
    const char* args;
    const char* error_start;
  };
  const Case cases[] = {
      {"models missing", nullptr, &save_provider, "save_provider",
       R"({"providerName":"p","baseUrl":"u","apiType":"t"})", "invalid args `models` for command `save_provider`"},
      {"model without name", nullptr, &save_provider, "save_provider",
       R"({"providerName":"p","baseUrl":"u","apiType":"t","models":[{"id":"m"}]})",
       "invalid args `models` for command `save_provider`"},
      {"fractional context window", nullptr, &save_provider, "save_provider",
       R"({"providerName":"p","baseUrl":"u","apiType":"t","models":[{"id":"m","name":"n","contextWindow":1.5}]})",
       "invalid args `models` for command `save_provider`"},
      {"null input list", nullptr, &save_provider, "save_provider",
       R"({"providerName":"p","baseUrl":"u","apiType":"t","models":[{"id":"m","name":"n","input":null}]})",
       "invalid args `models` for command `save_provider`"},
      {"replace as a text", R"({"models":{"providers":{"p":{"apiKey":"sk-old","headers":{"h":"v"}}}}})",
       &save_provider, "save_provider",
       R"({"providerName":"p","baseUrl":"u","apiType":"t","models":[],"replace":"true"})",
       "invalid args `replace` for command `save_provider`"},
      {"replace as a number", R"({"models":{"providers":{"p":{"apiKey":"sk-old"}}}})", &save_provider,
       "save_provider", R"({"providerName":"p","baseUrl":"u","apiType":"t","models":[],"replace":1})",
       "invalid args `replace` for command `save_provider`"},
      {"model id missing", nullptr, &set_primary_model, "set_primary_model", "{}",
       "invalid args `modelId` for command `set_primary_model`"},
      {"document with comments", "{ /* mine */ }", &save_provider, "save_provider",
       R"({"providerName":"p","baseUrl":"u","apiType":"t","models":[]})", "解析配置文件失败: "},
      {"models level is a list", R"({"models":[1]})", &save_provider, "save_provider",
       R"({"providerName":"p","baseUrl":"u","apiType":"t","models":[]})", ""},
      {"a provider entry that is not an object", R"({"models":{"providers":{"p":"sk-raw"}}})", &save_provider,
       "save_provider", R"({"providerName":"p","baseUrl":"u","apiKey":null,"apiType":"t","models":[]})",
       "Provider p 的配置格式无效"},
      {"primary below a text", R"({"agents":"x"})", &set_primary_model, "set_primary_model", R"({"modelId":"a/b"})", ""},
      {"document with comments on delete", "{,}", &delete_provider, "delete_provider", R"({"providerName":"p"})",
       "解析配置文件失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_ + "/.brimhold");
    if (c.existing) {
      std::filesystem::create_directories(home_ + "/.brimhold");
      std::ofstream(config_path(), std::ios::binary) << c.existing;
    }
    auto r = call(c.fn, c.command, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    if (c.existing) {
      EXPECT_EQ(read_config(), c.existing);
    } else {
      EXPECT_FALSE(std::filesystem::exists(config_path()));
    }
  }
}

}  // namespace
}  // namespace marlune::providers
