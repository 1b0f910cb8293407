#pragma once
// The five Markdown files of an agent's workspace: their templates, the
// identity file, and listing and saving them. Every write replaces the file
// atomically and holds that file's lock (fs::lock_for) for the whole
// check-and-write, so two commands never interleave on one file.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace marlune::agents {

inline constexpr std::array<std::string_view, 5> WORKSPACE_FILE_NAMES = {
    "IDENTITY.md", "SOUL.md", "AGENTS.md", "USER.md", "MEMORY.md"};

bool is_workspace_file_name(std::string_view name);

// The template of one of the five files; IDENTITY.md takes the name and emoji.
std::string workspace_template(std::string_view file, std::string_view name,
                               const std::optional<std::string>& emoji);
// The short identity form. Line breaks inside a value become blanks, so each
// value stays on its own line and reads back whole.
std::string identity_text(std::string_view name, const std::optional<std::string>& emoji,
                          const std::optional<std::string>& description);

struct IdentityFileFields {
  std::optional<std::string> name;
  std::optional<std::string> emoji;
  std::optional<std::string> description;
  std::optional<std::string> avatar;
};

// Reads the identity lines of a text; nothing when it names no name, emoji
// or description. Lines inside an HTML comment or a closed fenced code block
// are not read (an unclosed one hides nothing); of several lines of one key
// the last one holding a value counts.
std::optional<IdentityFileFields> parse_identity_text(std::string_view text);
// The text with its name, emoji and description lines set to the given
// values in the short form's spelling. The line rewritten is the one
// parse_identity_text reads (or, when no line of the key holds a value, the
// first line of the key outside comments and code): an absent
// emoji or description removes that line, a missing line is added beside the
// others. Every other line, its line break included, stays byte for byte.
std::string edit_identity_text(std::string_view text, std::string_view name, const std::optional<std::string>& emoji,
                               const std::optional<std::string>& description);
// The same for <folder>/IDENTITY.md; nothing when it is missing or not UTF-8.
// The file is read in blocks: what it costs is what the answer holds.
std::optional<IdentityFileFields> parse_identity_file(const std::string& workspace_dir);

// Replaces <folder>/IDENTITY.md by the short identity form.
// Error: "更新 IDENTITY.md 失败: ..."
Status write_identity_file(const std::string& workspace_dir, std::string_view name,
                           const std::optional<std::string>& emoji,
                           const std::optional<std::string>& description);
// Edits <folder>/IDENTITY.md in place (edit_identity_text), streaming it
// through to its replacement; a missing file gets the short identity form.
// A file that cannot be read is left alone.
// Error: "更新 IDENTITY.md 失败: ..."
Status update_identity_file(const std::string& workspace_dir, std::string_view name,
                            const std::optional<std::string>& emoji,
                            const std::optional<std::string>& description);
// Creates the folder and every one of the five files that does not exist.
// A path whose state cannot be read (folder or file) is an error, never
// taken as already there.
// Errors: "创建工作区目录失败: ...", "创建 <file> 失败: ...".
Status create_workspace_files(const std::string& workspace_dir, std::string_view name,
                              const std::optional<std::string>& emoji);

// {workspace_dir, files: [{filename, content, exists}]} for the files of
// `workspace_dir`; `shown_dir` is the folder as the answer names it. An
// unreadable file is listed empty and reported through `warn` (file name,
// error text).
json::Ordered list_workspace_files(const std::string& workspace_dir, std::string_view shown_dir,
                                   void (*warn)(std::string_view file, std::string_view error));
// Writes one of the five files. Error: "写入文件失败: ..."
Status save_workspace_file(const std::string& workspace_dir, std::string_view filename,
                           std::string_view content);

struct SaveWorkspaceFileParams {
  std::string agentId;
  std::string filename;
  std::string content;
};
MARLUNE_RECORD(SaveWorkspaceFileParams,
               rec::req("agentId", &SaveWorkspaceFileParams::agentId),
               rec::req("filename", &SaveWorkspaceFileParams::filename),
               rec::req("content", &SaveWorkspaceFileParams::content));

}  // namespace marlune::agents
