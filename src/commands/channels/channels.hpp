#pragma once
// Messaging channels inside brimhold.json (with their test targets in the env
// file) and the gateway plug-ins some channels need. Part of the `config`
// module.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command.hpp"
#include "core/json.hpp"
#include "core/npm_name.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace marlune::channels {

// ---------------------------------------------------------------------------
// Channel settings

struct ChannelConfig {
  std::string id;
  std::string channel_type;
  bool enabled = false;
  std::map<std::string, json::Value> config;
};
MARLUNE_RECORD(ChannelConfig,
               rec::req("id", &ChannelConfig::id),
               rec::req("channel_type", &ChannelConfig::channel_type),
               rec::req("enabled", &ChannelConfig::enabled),
               rec::req("config", &ChannelConfig::config));

struct ChannelType {
  std::string_view id;
  // The settings field that holds where a test message goes; empty when the
  // channel has none.
  std::string_view test_field;
};

// The nine channels the page lists, in its order.
const std::vector<ChannelType>& channel_types();

// True for "userId", "testChatId" and "testChannelId": these live in the env
// file, never in brimhold.json.
bool is_test_target_field(std::string_view field);

// "BRIMHOLD_<CHANNEL>_<FIELD>", both parts upper-cased.
std::string env_key(std::string_view channel_id, std::string_view field);

// A channel type safe to hand to a command line: [A-Za-z0-9_-]+, not starting
// with "-" (so it can never be read as an option).
bool is_valid_channel_type(std::string_view channel_type);

json::Ordered channel_config_json(const ChannelConfig& c);

using EnvLookup = std::function<std::optional<std::string>(const std::string& key)>;
// The nine rows with their stored settings and env test targets.
std::vector<ChannelConfig> build_channel_list(const json::Value& doc, const EnvLookup& env);

// A test target the save changes in the env file.
struct EnvChange {
  std::string field;                 // the settings field, e.g. "userId"
  std::string key;                   // its env key
  std::optional<std::string> value;  // the new value; nullopt removes it
  bool operator==(const EnvChange&) const = default;
};

// Stores the channel and switches its plug-in entry on, editing both entries
// in place: `enabled` becomes true, each key of `config` is set (a null
// removes it), and every key not named stays as stored. An entry that is not
// an object is refused and the document left alone. Returns the test-target
// changes the caller makes in the env file (a text sets, a null removes, any
// other value is dropped); a null test target also leaves the channel's
// entry, where an older save or a hand edit may have put it.
Result<std::vector<EnvChange>> apply_save_channel(json::Value& doc, const ChannelConfig& c);
// Removes the channel from `channels`, `plugins.allow` and `plugins.entries`.
void apply_clear_channel(json::Value& doc, const std::string& channel_id);

// The env file text without the lines that set one of `keys` (by the env
// file's line rule, the one the gateway's environment is built by), joined
// with line feeds and no final one.
std::string remove_env_lines(std::string_view text, const std::vector<std::string>& keys);

// ---------------------------------------------------------------------------
// Channel plug-ins

inline constexpr std::string_view kDefaultPluginPackage = "@dorwin-vreld/feishu";

struct PluginIdentity {
  std::string id;            // searched for in the plug-in list
  std::string display_name;  // used in result texts
};
PluginIdentity plugin_identity(std::string_view package);

// The plug-in name check lives in core (core/npm_name.hpp), shared with the
// skills' dependency installs.
using marlune::is_valid_npm_package_name;

struct ChannelPluginStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> plugin_name;
};
json::Ordered plugin_status_json(const ChannelPluginStatus& s);

// Reads the output of `plugins list` for `plugin_id`.
ChannelPluginStatus parse_plugin_list(std::string_view output, std::string_view plugin_id);
// Runs `plugins list`; a failing tool counts as "not installed".
ChannelPluginStatus check_channel_plugin(const std::optional<std::string>& package);

// ---------------------------------------------------------------------------
// Commands (module `config`)

command::Reply get_channels_config(const command::Args& args);
command::Reply save_channel_config(const command::Args& args);
command::Reply clear_channel_config(const command::Args& args);
command::Reply check_feishu_plugin(const command::Args& args);
command::Reply install_feishu_plugin(const command::Args& args);

}  // namespace marlune::channels
