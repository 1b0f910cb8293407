/*
 * Decides whether a deleted agent's workspace or its own folder may be removed, then carries that
 * decision out. Both planners resolve paths through real_path and compare them component by
 * component. The resulting plan goes to remove_agent_folder, which removes the folder, logs a kept
 * one, or does nothing when the folder is missing.
 */
#include "commands/agents/cleanup.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"

namespace marlune::agents {

namespace {

namespace sfs = std::filesystem;

constexpr std::string_view kLog = "marlune::commands::agents";

// Resolves links and ".." where the path exists. When weakly_canonical fails, the absolute path is
// only normalised lexically.
sfs::path real_path(const std::string& p) {
  std::error_code ec;
  sfs::path abs = sfs::absolute(p, ec);
  if (ec) abs = p;
  sfs::path real = sfs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  // weakly_canonical keeps a trailing separator; compare whole names.
  return real.has_filename() ? real : real.parent_path();
}

// True when `inner` lies strictly below `outer`, by whole path components.
bool strictly_inside(const sfs::path& inner, const sfs::path& outer) {
  // Walks outer's components against inner's from the start. For example, /a/b against /a matches
  // "/" and "a", then finds "b" left over and is true, while /ab against /a fails at "ab" against
  // "a".
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  // Only a non-empty leftover component counts, so a path equal to outer apart from a trailing
  // separator is not inside it.
  for (; i != inner.end(); ++i) {
    if (!i->empty()) return true;
  }
  return false;
}

bool overlaps(const sfs::path& a, const sfs::path& b) {
  return a == b || strictly_inside(a, b) || strictly_inside(b, a);
}

// Empty folder text counts as missing, so both planners return a Missing plan for it.
bool present(const std::string& folder) { return !folder.empty() && fs::exists_stat(folder); }

bool shared(const sfs::path& real, const std::vector<std::string>& other_workspaces) {
  for (const auto& other : other_workspaces) {
    if (!other.empty() && overlaps(real, real_path(other))) return true;
  }
  return false;
}

RemovalPlan keep(std::string reason) { return {FolderRemoval::Keep, std::move(reason)}; }

}  // namespace

RemovalPlan plan_workspace_removal(const std::string& folder, const std::string& gateway_home,
                                   const std::vector<std::string>& other_workspaces) {
  if (!present(folder)) return {};
  const sfs::path real = real_path(folder);
  const sfs::path home = real_path(gateway_home);
  // Only a direct child of the resolved home whose name starts with "workspace-" qualifies. For
  // example, home/workspace-123 passes, but home/a/workspace-123 and home/data do not.
  if (real.parent_path() != home || !real.filename().string().starts_with("workspace-")) {
    return keep("它不是 Brimhold 目录下以 workspace- 开头的目录");
  }
  if (shared(real, other_workspaces)) return keep("它仍被其他智能体使用");
  return {FolderRemoval::RemoveAll, {}};
}

RemovalPlan plan_agent_dir_removal(const std::string& folder, const std::string& gateway_home,
                                   const std::vector<std::string>& other_workspaces) {
  if (!present(folder)) return {};
  const sfs::path real = real_path(folder);
  if (!strictly_inside(real, real_path(gateway_home))) return keep("它不在 Brimhold 目录内");
  if (shared(real, other_workspaces)) return keep("它仍被其他智能体使用");
  return {FolderRemoval::RemoveAll, {}};
}

void remove_agent_folder(const std::string& folder, const RemovalPlan& plan, const char* failure_prefix) {
  switch (plan.action) {
    case FolderRemoval::Missing:
      return;
    case FolderRemoval::Keep:
      log::warn(kLog, "[智能体管理] 已保留目录 {}: {}", folder, plan.reason);
      return;
    case FolderRemoval::RemoveAll: {
      std::error_code ec;
      // A link is removed itself; its target is left alone.
      sfs::remove_all(folder, ec);
      if (ec) log::warn(kLog, "{}{} (os error {})", failure_prefix, ec.message(), ec.value());
      return;
    }
  }
}

}  // namespace marlune::agents
