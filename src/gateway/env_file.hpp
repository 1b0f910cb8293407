#pragma once
// The gateway's env file.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"

namespace marlune::gateway {

// The env file: one `export KEY="value"` line per key; other lines are kept.
//
// One line rule serves every reader and writer, the one the gateway's
// environment is built by: a line is trimmed; empty and "#" lines are
// skipped; "export " is optional; the name is what stands before the first
// "=", trimmed; the value is the rest, trimmed, with every double quote and
// then every single quote removed from both ends. A later line for a name
// replaces an earlier one. So the value the page reads, the lines a save or
// a removal touches and the value the gateway gets always agree.

// Keys are shell variable names.
bool is_env_key(const std::string& key);
// Values are stored only when they read back unchanged and a shell loading
// the file takes them literally: UTF-8 text without " \ $ ` a line break or
// NUL, not beginning or ending with a single quote (the readers strip those).
bool is_env_value(const std::string& value);
// Why a value is refused (a Chinese text for the page), or nullopt.
std::optional<std::string> env_value_problem(const std::string& value);
// Why set_env_file_value would refuse this pair, or nullopt; lets a caller
// refuse before it writes anything else.
std::optional<std::string> env_entry_problem(const std::string& key, const std::string& value);

// The quotes around a value dropped as the line rule does.
std::string unquote_env_value(std::string_view value);
// Whether one line of an env file sets `key` by the line rule above.
bool env_line_sets(std::string_view line, const std::string& key);
// The value of `key` in an env file's text: the one of the last line that
// sets it (see above).
std::optional<std::string> lookup_env_text(const std::string& text, const std::string& key);
// Every variable of an env file's text (see above).
std::map<std::string, std::string> parse_env_file(std::string_view text);
// The variables of the gateway's own env file; none when it cannot be read or
// is not UTF-8 text (patching bad bytes would hand out values nobody wrote).
std::map<std::string, std::string> load_gateway_env_file();

// The value of `key` in the file at `path`; absent when the file cannot be
// read or holds no line for the key.
std::optional<std::string> get_env_file_value(const std::string& path, const std::string& key);
// Sets one key: every line that sets it (the program's own form, an indented
// one, one without "export"), becomes the new line; with none, one is
// appended. So the value saved is the value read back and the one the
// gateway gets, and every other line stays as it was.
// Refuses bad keys and values, and a file that exists but cannot be read,
// without writing.
Status set_env_file_value(const std::string& path, const std::string& key, const std::string& value);
// Removes every line that sets `key` (the same lines a set rewrites); the
// other lines stay. Writes nothing when no line sets it, and never rewrites a
// file that exists but cannot be read.
Status remove_env_file_value(const std::string& path, const std::string& key);
// The env file's read-modify-write under its lock (threads and processes):
// `edit` gets the lines (a missing file gives none) and they are joined with
// line feeds afterwards. A file that exists but cannot be read is never
// rewritten.
Status edit_env_file(const std::string& path, const std::function<Status(std::vector<std::string>& lines)>& edit);

// The same on the gateway's own env file. Unlike the path form, reading
// reports a file that exists but cannot be read.
Result<std::optional<std::string>> get_env_file_value(const std::string& key);
Status set_env_file_value(const std::string& key, const std::string& value);

// What a gateway child gets on top of the inherited environment: the env
// file's pairs, then PATH, then the gateway token, so the file can set
// neither of the last two.
process::EnvOverrides gateway_env_overrides(const std::map<std::string, std::string>& env_file,
                                          const std::string& path, const std::string& token);

}  // namespace marlune::gateway
