/*
 * Derives every path under the gateway folder from the process's home folder, turns user-written
 * workspace texts into absolute folders, and creates folders so that the gateway folder itself is
 * made with mode 0700 before anything is written inside it. A workspace folder comes from
 * agent_workspace_folder, which prefers a stored text and otherwise builds a name from the agent
 * id. create_gateway_dirs makes the gateway folder first only when a lexical prefix test puts the
 * target under it.
 */
#include "gateway/paths.hpp"

#include <fmt/core.h>

#include <filesystem>

#include "core/fs.hpp"

#include "core/process.hpp"

namespace marlune::gateway {

// ---------------------------------------------------------------------------
// Folder and document

std::string get_gateway_home() {
  const auto home = process::home_dir();
  if (!home) return "~/.brimhold";
  return *home + "/.brimhold";
}

std::string get_config_file_path() { return get_gateway_home() + "/brimhold.json"; }

std::string join_config_file_path() {
  std::string home = get_gateway_home();
  // Joins with exactly one separator whatever the folder text ends with.
  if (!home.empty() && home.back() != '/') home += '/';
  return home + "brimhold.json";
}

std::string get_env_file_path() { return get_gateway_home() + "/env"; }

// ---------------------------------------------------------------------------
// Agent workspaces

std::string get_agent_workspace_dir(std::string_view id) {
  return get_gateway_home() + "/workspace-" + std::string(id);
}

std::string get_default_workspace_dir() { return get_gateway_home() + "/workspace"; }

Result<std::string> resolve_workspace_dir(std::string_view text) {
  // A leading "/" counts as absolute and the text is returned untouched; ".." parts are not
  // normalized away.
  if (!text.empty() && text.front() == '/') return std::string(text);
  if (text == "~" || text.starts_with("~/")) {
    // A home folder that is itself relative would make the result relative.
    if (auto home = process::home_dir(); home && !home->empty() && home->front() == '/') {
      // substr(1) drops only the "~", so "~" gives the home folder itself and, with home "/u",
      // "~/w" gives "/u/w".
      return *home + std::string(text.substr(1));
    }
  }
  return err(fmt::format("工作区目录 \"{}\" 无效: 请填写绝对路径或以 ~/ 开头的路径，例如 ~/.brimhold/workspace-my-agent",
                         text));
}

Result<std::string> agent_workspace_folder(std::string_view id, const std::optional<std::string>& stored) {
  // A stored text wins even for the built-in agent, and its resolution error is returned rather
  // than falling back to a default folder.
  if (stored) return resolve_workspace_dir(*stored);
  if (id == kBuiltinAgentId) return get_default_workspace_dir();
  return get_agent_workspace_dir(id);
}

// ---------------------------------------------------------------------------
// Creating folders

namespace {

bool lies_inside(const std::string& path, const std::string& root) {
  namespace stdfs = std::filesystem;
  const std::string p = stdfs::path(path).lexically_normal().string();
  std::string r = stdfs::path(root).lexically_normal().string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // The root loses trailing slashes except a lone "/". A match then needs equality or a "/" right
  // after the prefix, so with root "/h/.brimhold", "/h/.brimhold/x" lies inside and
  // "/h/.brimhold2" does not. Links are not followed.
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

}  // namespace

Status ensure_gateway_home() {
  const std::string home = get_gateway_home();
  // Without a home folder there is no place to protect; the literal "~"
  // path must not become a folder in the working directory.
  if (home.empty() || home[0] != '/') return {};
  return fs::create_dirs(home, 0700);
}

Status create_gateway_dirs(const std::string& dir, mode_t mode) {
  const std::string home = get_gateway_home();
  // Only an absolute gateway folder is checked; any other dir is created directly.
  if (!home.empty() && home[0] == '/' && lies_inside(dir, home)) {
    // Making the gateway folder first gives it 0700 rather than the `mode` passed for the inner
    // folders.
    if (auto st = ensure_gateway_home(); !st) return st;
  }
  return fs::create_dirs(dir, mode);
}

}  // namespace marlune::gateway
