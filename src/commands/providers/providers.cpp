/*
 * Supplies a fixed catalogue of provider presets in two JSON shapes, and reads and edits the
 * providers and models in the gateway's configuration document. The apply_ functions change a
 * parsed document in place and hold the editing rules. The commands parse their arguments, run
 * those functions as the edit inside gateway::edit_gateway_config, and turn the resulting status
 * into the reply. The build_ functions work the other way, turning a document that was read into
 * the lists the pages show. Three places are tied together by the key provider/model: a provider's
 * models array, the per-model map under /agents/defaults/models, and the primary model id.
 */
#include "commands/providers/providers.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "gateway/paths.hpp"
#include "gateway/store.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/mask.hpp"
#include "core/timefmt.hpp"

namespace marlune::providers {

namespace {

constexpr std::string_view kLog = "marlune::commands::config";

// Our choice of the gateway's documentation site; each preset links one page.
constexpr std::string_view kDocsSite = "https://docs.brimhold.ai";

// Joins the site, "/providers/" and the id, so "glm" gives a link ending in /providers/glm.
std::string docs_page(std::string_view id) { return fmt::format("{}/providers/{}", kDocsSite, id); }

SuggestedModel suggested(std::string id, std::string name, std::string description, uint32_t context,
                         uint32_t max_tokens, bool recommended) {
  return SuggestedModel{std::move(id),        std::move(name), std::move(description),
                        context,              max_tokens,      recommended};
}

// Both helpers turn an empty optional into JSON null, so the page gets the key in either case.
json::Ordered optional_text(const std::optional<std::string>& s) {
  return s ? json::Ordered(*s) : json::Ordered(nullptr);
}

json::Ordered optional_u32(const std::optional<uint32_t>& n) {
  return n ? json::Ordered(*n) : json::Ordered(nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Presets

std::vector<OfficialProvider> list_official_providers() {
  log::info(kLog, "[官方 Provider] 获取官方 Provider 预设列表...");
  // The table is built again on each call. It holds ten presets, and in each the first suggested
  // model is the recommended one. Only the last preset, at a localhost address, sets
  // requires_api_key to false, and one preset has no docs page, so its docs_url is null.
  std::vector<OfficialProvider> table = {
      {"anthropic", "Anthropic Claude", "\U0001F7E3", "https://api.anthropic.com", "anthropic-messages",
       {suggested("claude-opus-4-5-20251101", "Claude Opus 4.5", "最强大版本，适合复杂任务", 200000, 8192, true),
        suggested("claude-sonnet-4-5-20250929", "Claude Sonnet 4.5", "平衡版本，性价比高", 200000, 8192, false)},
       true, docs_page("anthropic")},
      {"openai", "OpenAI", "\U0001F7E2", "https://api.openai.com/v1", "openai-completions",
       {suggested("gpt-4o", "GPT-4o", "最新多模态模型", 128000, 4096, true),
        suggested("gpt-4o-mini", "GPT-4o Mini", "快速经济版", 128000, 4096, false)},
       true, docs_page("openai")},
      {"moonshot", "Moonshot", "\U0001F319", "https://api.moonshot.cn/v1", "openai-completions",
       {suggested("kimi-k2.5", "Kimi K2.5", "最新旗舰模型", 200000, 8192, true),
        suggested("moonshot-v1-128k", "Moonshot 128K", "超长上下文", 128000, 8192, false)},
       true, docs_page("moonshot")},
      {"qwen", "Qwen (通义千问)", "\U0001F52E", "https://dashscope.aliyuncs.com/compatible-mode/v1",
       "openai-completions",
       {suggested("qwen-max", "Qwen Max", "最强大版本", 128000, 8192, true),
        suggested("qwen-plus", "Qwen Plus", "平衡版本", 128000, 8192, false)},
       true, docs_page("qwen")},
      {"deepseek", "DeepSeek", "\U0001F535", "https://api.deepseek.com", "openai-completions",
       {suggested("deepseek-chat", "DeepSeek V3", "最新对话模型", 128000, 8192, true),
        suggested("deepseek-reasoner", "DeepSeek R1", "推理增强模型", 128000, 8192, false)},
       true, std::nullopt},
      {"glm", "GLM (智谱)", "\U0001F537", "https://open.bigmodel.cn/api/paas/v4", "openai-completions",
       {suggested("glm-4", "GLM-4", "最新旗舰模型", 128000, 8192, true)},
       true, docs_page("glm")},
      {"minimax", "MiniMax", "\U0001F7E1", "https://api.minimaxi.com/anthropic", "anthropic-messages",
       {suggested("minimax-m2.1", "MiniMax M2.1", "最新模型", 200000, 8192, true)},
       true, docs_page("minimax")},
      {"venice", "Venice AI", "\U0001F3DB\uFE0F", "https://api.venice.ai/api/v1", "openai-completions",
       {suggested("llama-3.3-70b", "Llama 3.3 70B", "隐私优先推理", 128000, 8192, true)},
       true, docs_page("venice")},
      {"openrouter", "OpenRouter", "\U0001F504", "https://openrouter.ai/api/v1", "openai-completions",
       {suggested("anthropic/claude-opus-4-5", "Claude Opus 4.5", "通过 OpenRouter 访问", 200000, 8192, true)},
       true, docs_page("openrouter")},
      {"ollama", "Ollama (本地)", "\U0001F7E0", "http://localhost:11434", "openai-completions",
       {suggested("llama3", "Llama 3", "本地运行", 8192, 4096, true)},
       false, docs_page("ollama")},
  };
  log::info(kLog, "[官方 Provider] ✓ 返回 {} 个官方 Provider 预设", table.size());
  return table;
}

json::Ordered official_provider_json(const OfficialProvider& p) {
  json::Ordered models = json::Ordered::array();
  for (const auto& m : p.suggested_models) {
    json::Ordered e = json::Ordered::object();
    e["id"] = m.id;
    e["name"] = m.name;
    e["description"] = optional_text(m.description);
    e["context_window"] = optional_u32(m.context_window);
    e["max_tokens"] = optional_u32(m.max_tokens);
    e["recommended"] = m.recommended;
    models.push_back(std::move(e));
  }
  json::Ordered o = json::Ordered::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["icon"] = p.icon;
  o["default_base_url"] = optional_text(p.default_base_url);
  o["api_type"] = p.api_type;
  o["suggested_models"] = std::move(models);
  o["requires_api_key"] = p.requires_api_key;
  o["docs_url"] = optional_text(p.docs_url);
  return o;
}

// The older shape names the model list "models", leaves out each model's context window and token
// limit, and drops the preset's api_type and docs_url.
json::Ordered legacy_provider_json(const OfficialProvider& p) {
  json::Ordered models = json::Ordered::array();
  for (const auto& m : p.suggested_models) {
    json::Ordered e = json::Ordered::object();
    e["id"] = m.id;
    e["name"] = m.name;
    e["description"] = optional_text(m.description);
    e["recommended"] = m.recommended;
    models.push_back(std::move(e));
  }
  json::Ordered o = json::Ordered::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["icon"] = p.icon;
  o["default_base_url"] = optional_text(p.default_base_url);
  o["models"] = std::move(models);
  o["requires_api_key"] = p.requires_api_key;
  return o;
}

// ---------------------------------------------------------------------------
// Providers

json::Value model_entry_json(const ModelConfig& m, const std::string& api_type) {
  // Builds the stored form of one model. "api" falls back to the provider's api_type and "input"
  // to ["text"] when empty; contextWindow, maxTokens and reasoning are written only when set.
  json::Value e = json::Value::object();
  e["id"] = m.id;
  e["name"] = m.name;
  e["api"] = m.api ? *m.api : api_type;
  e["input"] = m.input.empty() ? json::Value::array({"text"}) : json::Value(m.input);
  if (m.contextWindow) e["contextWindow"] = *m.contextWindow;
  if (m.maxTokens) e["maxTokens"] = *m.maxTokens;
  if (m.reasoning) e["reasoning"] = *m.reasoning;
  json::Value cost = json::Value::object();
  if (m.cost) {
    // Stored as floats on purpose: the gateway reads prices as numbers with a
    // fraction, so 3 is written 3.0.
    cost["input"] = static_cast<double>(m.cost->input);
    cost["output"] = static_cast<double>(m.cost->output);
    cost["cacheRead"] = static_cast<double>(m.cost->cacheRead);
    cost["cacheWrite"] = static_cast<double>(m.cost->cacheWrite);
  } else {
    // Without a price, all four fields are written as zeros, so every entry carries a cost object.
    cost["input"] = 0;
    cost["output"] = 0;
    cost["cacheRead"] = 0;
    cost["cacheWrite"] = 0;
  }
  e["cost"] = std::move(cost);
  return e;
}

namespace {

// The first stored model of the list with this id, or nullptr.
const json::Value* stored_model(const json::Value* models, const std::string& id) {
  // A missing or non-array list finds nothing; when ids repeat, only the first match counts.
  if (models == nullptr || !models->is_array()) return nullptr;
  for (const auto& m : *models) {
    if (json::string_field(&m, "id") == id) return &m;
  }
  return nullptr;
}

// A model the provider already had keeps every key the dialog does not
// edit (its compat block, aliases, a price set by hand); the fields sent
// replace theirs.
json::Value merged_model_entry(const ModelConfig& m, const std::string& api_type, const json::Value* stored) {
  json::Value fresh = model_entry_json(m, api_type);
  if (stored == nullptr || !stored->is_object()) return fresh;
  // Only keys the fresh entry writes are replaced. A stored {id, name "A", compat {...},
  // contextWindow 8192} with a request that sends name "B" and no contextWindow becomes {id, name
  // "B", compat, contextWindow 8192} plus the fresh api, input and cost.
  json::Value e = *stored;
  for (auto& [k, v] : fresh.items()) {
    // Without a price in the request the written zeros are only a default.
    if (k == "cost" && !m.cost && e.contains("cost")) continue;
    e[k] = std::move(v);
  }
  return e;
}

}  // namespace

Result<KeyChoice> apply_save_provider(json::Value& doc, const SaveProviderParams& p,
                                      const std::string& stamp) {
  // Every object the save needs is checked before anything changes, so a
  // document of an unexpected shape is refused as a whole.
  for (const char* path : {"/models/providers", "/agents/defaults/models", "/meta"}) {
    auto made = gateway::ensure_object_path(doc, path);
    if (!made) return std::move(made).take_err();
  }
  json::Value& providers = doc["models"]["providers"];
  json::Value& per_model = doc["agents"]["defaults"]["models"];

  // The stored entry is edited in place: its key in whatever form (a text or
  // a reference to where the key lives), its headers and anything else the
  // dialog does not show stay. One that is not an object is not rebuilt
  // from the dialog's few fields. A confirmed replacement starts afresh: the
  // old entry's credentials must never go to the new address.
  json::Value entry = json::Value::object();
  // With replace set, the old entry is ignored, even when it is not an object.
  if (auto old = providers.find(p.providerName); old != providers.end() && !p.replace) {
    if (!old->is_object()) return err(fmt::format("Provider {} 的配置格式无效，未作修改", p.providerName));
    entry = *old;
  }
  // The pointer points into entry, so it is used up while the list is built, before entry's models
  // are overwritten below.
  const json::Value* old_models = entry.contains("models") ? &entry["models"] : nullptr;
  json::Value models = json::Value::array();
  // The list is rebuilt in request order, so a stored model the request leaves out is dropped from
  // the provider.
  for (const auto& m : p.models) models.push_back(merged_model_entry(m, p.apiType, stored_model(old_models, m.id)));
  entry["baseUrl"] = p.baseUrl;
  entry["models"] = std::move(models);

  KeyChoice choice = KeyChoice::None;
  // An empty key counts as no key. apiKey "" on an entry that holds a key keeps that key and
  // reports Kept; on a replaced entry, which starts empty, it reports None.
  if (p.apiKey && !p.apiKey->empty()) {
    entry["apiKey"] = *p.apiKey;
    choice = KeyChoice::New;
  } else if (auto key = entry.find("apiKey"); key != entry.end() && !key->is_null()) {
    choice = KeyChoice::Kept;
  }
  providers[p.providerName] = std::move(entry);

  // Each saved model gets an empty object under provider/id, which replaces whatever that key
  // held. Keys of models dropped from the provider stay in this map.
  for (const auto& m : p.models) per_model[p.providerName + "/" + m.id] = json::Value::object();

  doc["meta"]["lastTouchedAt"] = stamp;
  return choice;
}

void apply_delete_provider(json::Value& doc, const std::string& name) {
  // A missing or non-object section is skipped, so deleting an unknown name changes nothing and
  // reports no error.
  if (json::Value* providers = json::find_at_pointer(doc, "/models/providers"); providers && providers->is_object()) {
    providers->erase(name);
  }
  // The trailing slash keeps matches exact: deleting "open" leaves "openai/x" alone.
  const std::string prefix = name + "/";
  if (json::Value* per_model = json::find_at_pointer(doc, "/agents/defaults/models"); per_model && per_model->is_object()) {
    for (auto it = per_model->begin(); it != per_model->end();) {
      if (std::string_view(it.key()).starts_with(prefix)) {
        // erase returns the next iterator, which keeps the loop valid while entries are removed.
        it = per_model->erase(it);
      } else {
        ++it;
      }
    }
  }
  // A primary model that belongs to the deleted provider is set to null, not removed.
  if (json::Value* primary = json::find_at_pointer(doc, "/agents/defaults/model/primary");
      primary && primary->is_string() && primary->get_ref<const std::string&>().starts_with(prefix)) {
    *primary = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Models

json::Ordered build_models_list(const json::Value& doc) {
  const std::optional<std::string> primary =
      json::as_string(json::find_at_pointer(doc, "/agents/defaults/model/primary"));
  json::Ordered entries = json::Ordered::array();
  const json::Value* providers = json::find_at_pointer(doc, "/models/providers");
  if (providers && providers->is_object()) {
    for (const auto& [provider, entry] : providers->items()) {
      // Malformed providers or model lists, and models without a string id, are skipped instead of
      // failing the whole list.
      if (!entry.is_object()) continue;
      auto models = entry.find("models");
      if (models == entry.end() || !models->is_array()) continue;
      for (const auto& m : *models) {
        if (!m.is_object()) continue;
        const std::optional<std::string> id = json::string_field(&m, "id");
        if (!id) continue;
        const std::string full = provider + "/" + *id;
        json::Ordered e = json::Ordered::object();
        e["id"] = full;
        e["name"] = json::string_field(&m, "name").value_or(*id);
        e["provider"] = provider;
        e["isDefault"] = primary && *primary == full;
        entries.push_back(std::move(e));
      }
    }
  }
  json::Ordered out = json::Ordered::object();
  // This fallback also applies when providers exist but none yields a model, and its defaultId is
  // fixed whatever primary is stored.
  if (entries.empty()) {
    // With nothing configured the page still needs something to offer.
    json::Ordered sonnet = json::Ordered::object();
    sonnet["id"] = "anthropic/claude-sonnet-4-5-20250929";
    sonnet["name"] = "Claude Sonnet 4.5";
    sonnet["provider"] = "anthropic";
    sonnet["isDefault"] = true;
    json::Ordered gpt = json::Ordered::object();
    gpt["id"] = "openai/gpt-4o";
    gpt["name"] = "GPT-4o";
    gpt["provider"] = "openai";
    gpt["isDefault"] = false;
    out["models"] = json::Ordered::array({std::move(sonnet), std::move(gpt)});
    out["defaultId"] = "anthropic/claude-sonnet-4-5-20250929";
  } else {
    out["models"] = std::move(entries);
    // defaultId is the stored primary even when no listed model matches it, or null when there is
    // none.
    out["defaultId"] = optional_text(primary);
  }
  return out;
}

Status apply_set_primary_model(json::Value& doc, const std::string& model_id) {
  // Missing parent objects are created; the id is not checked against the configured models.
  auto model = gateway::ensure_object_path(doc, "/agents/defaults/model");
  if (!model) return std::move(model).take_err();
  (**model)["primary"] = model_id;
  return {};
}

Status apply_add_available_model(json::Value& doc, const std::string& model_id) {
  auto models = gateway::ensure_object_path(doc, "/agents/defaults/models");
  if (!models) return std::move(models).take_err();
  (**models)[model_id] = json::Value::object();
  return {};
}

void apply_remove_available_model(json::Value& doc, const std::string& model_id) {
  if (json::Value* models = json::find_at_pointer(doc, "/agents/defaults/models"); models && models->is_object()) {
    models->erase(model_id);
  }
}

namespace {

std::optional<uint32_t> low_u32(const json::Value& v) {
  // Only the low 32 bits of a larger count are kept, as the page expects a
  // 32-bit number there.
  if (v.is_number_unsigned()) return static_cast<uint32_t>(v.get<uint64_t>());
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint32_t>(v.get<int64_t>());
  return std::nullopt;
}

json::Ordered configured_provider(const std::string& name, const json::Value& entry,
                                  const std::optional<std::string>& primary) {
  std::string base_url;
  json::Ordered masked = nullptr;
  bool has_key = false;
  json::Ordered models = json::Ordered::array();
  std::optional<size_t> model_count;
  // A non-object entry is still reported, with an empty base_url, no key and no models.
  if (entry.is_object()) {
    base_url = json::string_field(&entry, "baseUrl").value_or("");
    // Only a key stored as text is masked and counted. A key held in another form, such as an
    // object, leaves has_api_key false and api_key_masked null.
    if (auto k = entry.find("apiKey"); k != entry.end() && k->is_string()) {
      masked = mask::mask_api_key(k->get_ref<const std::string&>());
      has_key = true;
    }
    if (auto list = entry.find("models"); list != entry.end() && list->is_array()) {
      model_count = list->size();
    }
  }
  log::info(kLog, "[AI 配置] Provider {} 的 models 数组: {}", name,
            text::some_none(model_count));
  // at() cannot throw here, because model_count is set only when entry is an object that holds a
  // models array.
  if (model_count) {
    for (const auto& m : entry.at("models")) {
      if (!m.is_object()) continue;
      const std::optional<std::string> id = json::string_field(&m, "id");
      if (!id) continue;
      const std::string& own_id = *id;
      const std::string full = name + "/" + own_id;
      const bool is_primary = primary && *primary == full;
      log::info(kLog, "[AI 配置] 解析模型: {} (is_primary: {})", full, is_primary);
      json::Ordered cm = json::Ordered::object();
      cm["full_id"] = full;
      cm["id"] = own_id;
      cm["name"] = json::string_field(&m, "name").value_or(own_id);
      cm["api_type"] = optional_text(json::string_field(&m, "api"));
      auto cw = m.find("contextWindow");
      cm["context_window"] = optional_u32(cw != m.end() ? low_u32(*cw) : std::nullopt);
      auto mt = m.find("maxTokens");
      cm["max_tokens"] = optional_u32(mt != m.end() ? low_u32(*mt) : std::nullopt);
      cm["is_primary"] = is_primary;
      models.push_back(std::move(cm));
    }
  }
  log::info(kLog, "[AI 配置] Provider {} 解析完成: {} 个模型", name, models.size());
  json::Ordered o = json::Ordered::object();
  o["name"] = name;
  o["base_url"] = base_url;
  o["api_key_masked"] = std::move(masked);
  o["has_api_key"] = has_key;
  o["models"] = std::move(models);
  return o;
}

}  // namespace

json::Ordered build_ai_overview(const json::Value& doc) {
  const std::optional<std::string> primary =
      json::as_string(json::find_at_pointer(doc, "/agents/defaults/model/primary"));
  log::info(kLog, "[AI 配置] 主模型: {}", text::some_none(primary));

  json::Ordered available = json::Ordered::array();
  if (const json::Value* models = json::find_at_pointer(doc, "/agents/defaults/models"); models && models->is_object()) {
    // available_models lists only the keys of the per-model map; their values are not read.
    for (const auto& [k, v] : models->items()) available.push_back(k);
  }
  log::info(kLog, "[AI 配置] 可用模型数: {}", available.size());

  json::Ordered configured = json::Ordered::array();
  const json::Value* providers = json::find_at_pointer(doc, "/models/providers");
  log::info(kLog, "[AI 配置] providers 节点存在: {}", providers != nullptr);
  if (providers && providers->is_object()) {
    log::info(kLog, "[AI 配置] 找到 {} 个 Provider", providers->size());
    for (const auto& [name, entry] : providers->items()) {
      log::info(kLog, "[AI 配置] 解析 Provider: {}", name);
      // Every provider key is reported, whether or not its models appear in the per-model map.
      configured.push_back(configured_provider(name, entry, primary));
    }
  } else {
    log::info(kLog, "[AI 配置] 未找到 providers 配置或格式不正确");
  }

  log::info(kLog, "[AI 配置] ✓ 最终结果 - 主模型: {}, {} 个 Provider, {} 个可用模型", text::some_none(primary),
            configured.size(), available.size());
  json::Ordered o = json::Ordered::object();
  o["primary_model"] = optional_text(primary);
  o["configured_providers"] = std::move(configured);
  o["available_models"] = std::move(available);
  return o;
}

// ---------------------------------------------------------------------------
// Commands

command::Reply get_official_providers(const command::Args&) {
  json::Ordered out = json::Ordered::array();
  for (const auto& p : list_official_providers()) out.push_back(official_provider_json(p));
  return command::answer_json(out);
}

command::Reply get_ai_providers(const command::Args&) {
  log::info(kLog, "[AI Provider] 获取支持的 AI Provider 列表（旧版）...");
  json::Ordered out = json::Ordered::array();
  for (const auto& p : list_official_providers()) out.push_back(legacy_provider_json(p));
  return command::answer_json(out);
}

command::Reply save_provider(const command::Args& args) {
  // providerName, baseUrl, apiType and models are required; apiKey and replace are optional, and
  // replace defaults to false. The first missing or malformed argument becomes the reply.
  SaveProviderParams p;
  {
    auto name = args.get<std::string>("providerName");
    if (!name) return std::move(name).take_err();
    auto base = args.get<std::string>("baseUrl");
    if (!base) return std::move(base).take_err();
    auto key = args.get_opt<std::string>("apiKey");
    if (!key) return std::move(key).take_err();
    auto api = args.get<std::string>("apiType");
    if (!api) return std::move(api).take_err();
    auto models = args.get<std::vector<ModelConfig>>("models");
    if (!models) return std::move(models).take_err();
    auto replace = args.get_opt<bool>("replace");
    if (!replace) return std::move(replace).take_err();
    p = SaveProviderParams{std::move(*name), std::move(*base), std::move(*key), std::move(*api),
                           std::move(*models), replace->value_or(false)};
  }
  log::info(kLog, "[保存 Provider] 保存 Provider: {} ({} 个模型)", p.providerName, p.models.size());

  const std::string stamp = timefmt::stamp(timefmt::Clock::now());
  Status saved = gateway::edit_gateway_config([&](json::Value& doc) -> Status {
    const json::Value* providers = json::find_at_pointer(doc, "/models/providers");
    // This is computed before apply_save_provider runs, because afterwards the name is always
    // present. It affects only the log line.
    const bool replacing = p.replace && providers && providers->is_object() && providers->contains(p.providerName);
    auto choice = apply_save_provider(doc, p, stamp);
    if (!choice) return std::move(choice).take_err();
    if (replacing) log::info(kLog, "[保存 Provider] 替换原有的 Provider {}，不保留其原有设置", p.providerName);
    if (*choice == KeyChoice::New) log::info(kLog, "[保存 Provider] 使用新的 API Key");
    if (*choice == KeyChoice::Kept) log::info(kLog, "[保存 Provider] 保留原有的 API Key");
    return {};
  });
  // A failed status from edit_gateway_config becomes the reply, and the success text is not sent.
  if (!saved) return std::move(saved).take_err();
  log::info(kLog, "[保存 Provider] ✓ Provider {} 保存成功", p.providerName);
  return command::answer_text(fmt::format("Provider {} 已保存", p.providerName));
}

command::Reply delete_provider(const command::Args& args) {
  auto name = args.get<std::string>("providerName");
  if (!name) return std::move(name).take_err();
  log::info(kLog, "[删除 Provider] 删除 Provider: {}", *name);
  Status saved = gateway::edit_gateway_config([&](json::Value& doc) -> Status {
    apply_delete_provider(doc, *name);
    return {};
  });
  if (!saved) return std::move(saved).take_err();
  log::info(kLog, "[删除 Provider] ✓ Provider {} 已删除", *name);
  return command::answer_text(fmt::format("Provider {} 已删除", *name));
}

command::Reply get_models(const command::Args&) {
  log::info(kLog, "[模型] 获取模型列表...");
  auto doc = gateway::read_gateway_config();
  if (!doc) return std::move(doc).take_err();
  json::Ordered out = build_models_list(*doc);
  // out["models"] always exists, because build_models_list writes it in both branches.
  log::info(kLog, "[模型] ✓ 返回 {} 个模型", out["models"].size());
  return command::answer_json(out);
}

command::Reply set_primary_model(const command::Args& args) {
  auto id = args.get<std::string>("modelId");
  if (!id) return std::move(id).take_err();
  log::info(kLog, "[设置主模型] 设置主模型: {}", *id);
  // The id is stored as given, so a model that is not configured can be made primary.
  Status saved = gateway::edit_gateway_config([&](json::Value& doc) { return apply_set_primary_model(doc, *id); });
  if (!saved) return std::move(saved).take_err();
  log::info(kLog, "[设置主模型] ✓ 主模型已设置为: {}", *id);
  return command::answer_text(fmt::format("主模型已设置为 {}", *id));
}

command::Reply add_available_model(const command::Args& args) {
  auto id = args.get<std::string>("modelId");
  if (!id) return std::move(id).take_err();
  log::info(kLog, "[添加模型] 添加模型到可用列表: {}", *id);
  Status saved = gateway::edit_gateway_config([&](json::Value& doc) { return apply_add_available_model(doc, *id); });
  if (!saved) return std::move(saved).take_err();
  log::info(kLog, "[添加模型] ✓ 模型 {} 已添加", *id);
  return command::answer_text(fmt::format("模型 {} 已添加", *id));
}

command::Reply remove_available_model(const command::Args& args) {
  auto id = args.get<std::string>("modelId");
  if (!id) return std::move(id).take_err();
  log::info(kLog, "[移除模型] 从可用列表移除模型: {}", *id);
  Status saved = gateway::edit_gateway_config([&](json::Value& doc) -> Status {
    apply_remove_available_model(doc, *id);
    return {};
  });
  if (!saved) return std::move(saved).take_err();
  log::info(kLog, "[移除模型] ✓ 模型 {} 已移除", *id);
  return command::answer_text(fmt::format("模型 {} 已移除", *id));
}

command::Reply get_ai_config(const command::Args&) {
  log::info(kLog, "[AI 配置] 获取 AI 配置概览...");
  const std::string path = gateway::get_config_file_path();
  log::info(kLog, "[AI 配置] 配置文件路径: {}", path);
  auto doc = gateway::read_gateway_config();
  if (!doc) return std::move(doc).take_err();
  // What was read, never what it holds: secrets sit under names no mask
  // knows (headers, cookies, addresses with a password or a signature).
  if (log::enabled(log::Level::Debug, kLog)) {
    std::error_code ec;
    // The error_code form makes a failed size query print "?" instead of throwing.
    const auto size = std::filesystem::file_size(path, ec);
    log::debug(kLog, "[AI 配置] 已读取配置: {} 字节, 顶层键: {}", ec ? std::string("?") : std::to_string(size),
               mask::key_names(*doc));
  }
  return command::answer_json(build_ai_overview(*doc));
}

}  // namespace marlune::providers
