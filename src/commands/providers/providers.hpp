#pragma once
// AI providers and models inside brimhold.json, and the built-in table of
// well-known providers the AI page offers. Part of the `config` module.
//
// The editing logic is kept as plain functions over the document so the
// commands are thin: take the arguments, run one function inside
// gateway::edit_gateway_config, answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "gateway/store.hpp"

namespace marlune::providers {

// ---------------------------------------------------------------------------
// Presets

struct SuggestedModel {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<uint32_t> context_window;
  std::optional<uint32_t> max_tokens;
  bool recommended = false;
};

struct OfficialProvider {
  std::string id;
  std::string name;
  std::string icon;
  std::optional<std::string> default_base_url;
  std::string api_type;
  std::vector<SuggestedModel> suggested_models;
  bool requires_api_key = true;
  std::optional<std::string> docs_url;
};

// The ten presets, in the order the page shows them, built afresh per call.
std::vector<OfficialProvider> list_official_providers();

json::Ordered official_provider_json(const OfficialProvider& p);
// The reduced form older pages ask for (no api type, docs link or limits).
json::Ordered legacy_provider_json(const OfficialProvider& p);

// ---------------------------------------------------------------------------
// Providers

struct ModelCostConfig {
  double input = 0;
  double output = 0;
  double cacheRead = 0;
  double cacheWrite = 0;
};
MARLUNE_RECORD(ModelCostConfig,
               rec::def("input", &ModelCostConfig::input),
               rec::def("output", &ModelCostConfig::output),
               rec::def("cacheRead", &ModelCostConfig::cacheRead),
               rec::def("cacheWrite", &ModelCostConfig::cacheWrite));

struct ModelConfig {
  std::string id;
  std::string name;
  std::optional<std::string> api;
  std::vector<std::string> input;
  std::optional<uint32_t> contextWindow;
  std::optional<uint32_t> maxTokens;
  std::optional<bool> reasoning;
  std::optional<ModelCostConfig> cost;
};
MARLUNE_RECORD(ModelConfig,
               rec::req("id", &ModelConfig::id),
               rec::req("name", &ModelConfig::name),
               rec::opt("api", &ModelConfig::api),
               rec::def("input", &ModelConfig::input),
               rec::opt("contextWindow", &ModelConfig::contextWindow),
               rec::opt("maxTokens", &ModelConfig::maxTokens),
               rec::opt("reasoning", &ModelConfig::reasoning),
               rec::opt("cost", &ModelConfig::cost));

struct SaveProviderParams {
  std::string providerName;
  std::string baseUrl;
  std::optional<std::string> apiKey;
  std::string apiType;
  std::vector<ModelConfig> models;
  // The user confirmed replacing a provider of the same name (the add
  // dialog): the entry is written whole from these fields.
  bool replace = false;
};

// The model entry as stored under the provider: `api` falls back to the
// provider's api type, `input` to ["text"], and `cost` is always written.
json::Value model_entry_json(const ModelConfig& m, const std::string& api_type);

// What save_provider did with the key, so the command can log it without
// ever seeing the key itself.
enum class KeyChoice { New, Kept, None };

// Writes the provider entry, its per-model entries and the touch stamp.
// An existing entry is edited, not replaced: a key that is not retyped (no
// apiKey, or an empty one) stays in whatever form it was stored, and every
// key the request does not set stays as stored, on the entry and on each
// model it keeps (models are matched by id). An existing entry that is not
// an object is refused. With `replace` the entry is written whole from the
// request instead: nothing of an existing one (its key in any form, headers,
// other keys, its models' further keys) is kept, whatever it held.
// `stamp` is the RFC 3339 time for /meta/lastTouchedAt.
Result<KeyChoice> apply_save_provider(json::Value& doc, const SaveProviderParams& p,
                                      const std::string& stamp);
// Removes the provider, every "<name>/..." per-model entry, and the primary
// model when it points into the provider. Never fails on the document's shape.
void apply_delete_provider(json::Value& doc, const std::string& name);

// ---------------------------------------------------------------------------
// Models and the primary model

// The get_models answer: {models: [...], defaultId}.
json::Ordered build_models_list(const json::Value& doc);
Status apply_set_primary_model(json::Value& doc, const std::string& model_id);
Status apply_add_available_model(json::Value& doc, const std::string& model_id);
void apply_remove_available_model(json::Value& doc, const std::string& model_id);

// The get_ai_config answer.
json::Ordered build_ai_overview(const json::Value& doc);

// ---------------------------------------------------------------------------
// Commands (module `config`)

command::Reply get_official_providers(const command::Args& args);
command::Reply get_ai_providers(const command::Args& args);
command::Reply save_provider(const command::Args& args);
command::Reply delete_provider(const command::Args& args);
command::Reply get_models(const command::Args& args);
command::Reply set_primary_model(const command::Args& args);
command::Reply add_available_model(const command::Args& args);
command::Reply remove_available_model(const command::Args& args);
command::Reply get_ai_config(const command::Args& args);

}  // namespace marlune::providers
