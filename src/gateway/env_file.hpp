#pragma once
// The gateway's env file.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace marlune::gateway {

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

}  // namespace marlune::gateway
