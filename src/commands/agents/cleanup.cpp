#include "commands/agents/cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "commands/agents/workspace.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace marlune::agents {

namespace {

namespace sfs = std::filesystem;

constexpr std::string_view kLog = "marlune::commands::agents";

sfs::path real_path(const std::string& p) {
  std::error_code ec;
  sfs::path abs = sfs::absolute(p, ec);
  if (ec) abs = p;
  sfs::path real = sfs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  return real;
}

// True when `inner` lies strictly below `outer`, by whole path components.
bool strictly_inside(const sfs::path& inner, const sfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  for (; i != inner.end(); ++i) {
    if (!i->empty()) return true;
  }
  return false;
}

bool overlaps(const sfs::path& a, const sfs::path& b) {
  return a == b || strictly_inside(a, b) || strictly_inside(b, a);
}

}  // namespace

FolderRemoval plan_folder_removal(const std::string& folder, const std::string& gateway_home,
                                  const std::vector<std::string>& other_workspaces) {
  struct stat st;
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0) return FolderRemoval::Missing;
  const sfs::path real = real_path(folder);
  const sfs::path home = real_path(gateway_home);
  if (real == home) return FolderRemoval::Keep;
  for (const auto& other : other_workspaces) {
    if (!other.empty() && overlaps(real, real_path(other))) return FolderRemoval::Keep;
  }
  return strictly_inside(real, home) ? FolderRemoval::RemoveAll : FolderRemoval::FilesOnly;
}

void remove_agent_folder(const std::string& folder, const std::string& gateway_home,
                         const std::vector<std::string>& other_workspaces, const char* failure_prefix) {
  switch (plan_folder_removal(folder, gateway_home, other_workspaces)) {
    case FolderRemoval::Missing:
      return;
    case FolderRemoval::Keep:
      log::warn(kLog, "[智能体管理] 目录 {} 是 Brimhold 目录本身或仍被其他智能体使用，已保留", folder);
      return;
    case FolderRemoval::FilesOnly: {
      log::warn(kLog, "[智能体管理] 目录 {} 不在 Brimhold 目录内，只删除其中的工作区文件", folder);
      if (auto removed = remove_workspace_files(folder); !removed) {
        log::warn(kLog, "{}{}", failure_prefix, removed.error());
        return;
      }
      // Only an empty folder goes; anything else the user keeps there stays.
      if (::rmdir(folder.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR && 
          !fs::is_missing_errno(errno)) {
        log::warn(kLog, "{}{}", failure_prefix, fs::os_error_text(errno));
      }
      return;
    }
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
