#pragma once
// The gateway folder and its configuration document brimhold.json.
#include <functional>
#include <string>

#include "app/command.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlune::config {

std::string get_gateway_home();
std::string get_config_file_path();
std::string join_config_file_path();
std::string get_env_file_path();

// Read whole / write whole (pretty form, atomic, 0600 for a new file).
Result<json::Value> read_gateway_config();
Status write_gateway_config(const json::Value& doc);

// The editing convention in one call: takes the document's lock, reads it,
// runs `edit` on the value, and writes it back only when `edit` succeeded.
// Read and write errors come back unchanged; nothing is written on failure.
Status edit_gateway_config(const std::function<Status(json::Value& doc)>& edit);

// Makes sure every object on `pointer` exists (missing or null levels become
// empty objects) and returns the innermost one. A level holding another kind
// of value fails with a text naming its pointer, leaving `doc` unchanged.
Result<json::Value*> ensure_object_path(json::Value& doc, const std::string& pointer);

// Env file (one "export KEY=\"value\"" line per key).
Result<std::optional<std::string>> get_env_file_value(const std::string& key);
Status set_env_file_value(const std::string& key, const std::string& value);

// Commands.
app::Reply get_config(const app::Args& args);
app::Reply save_config(const app::Args& args);

}  // namespace marlune::config
