#pragma once
// The gateway folder, its configuration document brimhold.json, its env file,
// the gateway's address and token, and the agent summary for the chat page.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlune::config {

// "<home>/.brimhold", or the literal "~/.brimhold" without a home folder.
std::string get_gateway_home();
std::string get_config_file_path();
std::string join_config_file_path();
std::string get_env_file_path();

// ---------------------------------------------------------------------------
// The configuration document.

// Read whole: a missing file gives an empty object. Errors:
// "读取配置文件失败: ..." / "解析配置文件失败: ...".
Result<json::Value> read_gateway_config();
// Write whole (pretty form, atomic, 0600 for a new file, 0700 for a new
// folder). Holds the document's lock for the write. Errors:
// "序列化配置失败: ..." / "写入配置文件失败: ...".
Status write_gateway_config(const json::Value& doc);

// The editing convention in one call: takes the document's lock, reads it,
// runs `edit` on the value, and writes it back only when `edit` succeeded.
// Read and write errors come back unchanged; nothing is written on failure.
// The lock is not recursive: `edit` must not call write_gateway_config or
// start another edit of the document. The value written is kept in memory,
// and the next edit starts from it instead of parsing the file again when
// the file still holds exactly the text written.
Status edit_gateway_config(const std::function<Status(json::Value& doc)>& edit);
// Same, but `edit` also says whether there is anything to write: Ok(false)
// ends the cycle without touching the file.
Status edit_gateway_config_if(const std::function<Result<bool>(json::Value& doc)>& edit);

// Makes sure every object on `pointer` exists (missing or null levels become
// empty objects) and returns the innermost one. A level holding another kind
// of value fails with a text naming its pointer, leaving `doc` unchanged.
Result<json::Value*> ensure_object_path(json::Value& doc, const std::string& pointer);
// Sets the value at `pointer`, creating the objects above it as
// ensure_object_path does. The root pointer "" is refused.
Status set_at_pointer(json::Value& doc, const std::string& pointer, json::Value value);
// Reads the value at `pointer` (RFC 6901; "~1" is "/", "~0" is "~", array
// steps are decimal indexes). nullptr when a key is missing, an index is out
// of range or a level has another type.
const json::Value* find_at_pointer(const json::Value& doc, const std::string& pointer);

// ---------------------------------------------------------------------------
// The env file: one `export KEY="value"` line per key; other lines are kept.

// Keys are shell variable names; values never hold " \ $ ` or a line break.
bool is_env_key(const std::string& key);
bool is_env_value(const std::string& value);

// The value of `key` in the file at `path`; absent when the file cannot be
// read or holds no line for the key.
std::optional<std::string> get_env_file_value(const std::string& path, const std::string& key);
// Sets one key: replaces its first line or appends one. Refuses bad keys and
// values, and a file that exists but cannot be read, without writing.
Status set_env_file_value(const std::string& path, const std::string& key, const std::string& value);
// The env file's read-modify-write under its lock: `edit` gets the lines (a
// missing file gives none) and they are joined with line feeds afterwards.
// A file that exists but cannot be read is never rewritten.
Status edit_env_file(const std::string& path, const std::function<Status(std::vector<std::string>& lines)>& edit);

// The same on the gateway's own env file. Unlike the path form, reading
// reports a file that exists but cannot be read.
Result<std::optional<std::string>> get_env_file_value(const std::string& key);
Status set_env_file_value(const std::string& key, const std::string& value);

// ---------------------------------------------------------------------------
// Gateway address and token.

// Loopback host used in both address forms.
inline constexpr const char* kLoopbackHost = "127.0.0.1";
inline constexpr int kDefaultGatewayPort = 18789;

// Shows a secret masked, counting characters: "" / "****" (1-8) /
// first 4 + "****" (9-16) / first 4 + "****" + last 4.
std::string mask_secret(const std::string& secret);
// 48 lower-case hexadecimal digits from the system's secure random source.
Result<std::string> generate_gateway_token();
// The stored token, or a new one written into the document.
Result<std::string> get_or_create_gateway_token();
// The stored /gateway/port when it is an integer in 1-65535, else 18789.
int gateway_port_of(const json::Value& doc);

// ---------------------------------------------------------------------------
// Commands.
app::Reply get_config(const app::Args& args);
app::Reply save_config(const app::Args& args);
app::Reply get_env_value(const app::Args& args);
app::Reply save_env_value(const app::Args& args);
app::Reply get_or_create_gateway_token(const app::Args& args);
app::Reply init_gateway_token(const app::Args& args);
app::Reply get_dashboard_url(const app::Args& args);
app::Reply get_gateway_config(const app::Args& args);
app::Reply save_gateway_config(const app::Args& args);
app::Reply get_agents(const app::Args& args);

}  // namespace marlune::config
