// Packing one skill folder into a ZIP archive that the import reads back.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "commands/skills/skill_archive.hpp"
#include "core/fs.hpp"
#include "gateway/paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace marlune::skills {
namespace {

constexpr std::string_view kLog = "marlune::commands::skills";

std::string os_text(int e) { return fs::os_error_text(e); }

bool is_within(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// A link is followed only when it resolves inside the skill folder: a skill
// must never carry files from elsewhere on the machine into an archive.
Result<int> open_for_export(const std::string& path, bool is_link, const std::string& root) {
  if (is_link) {
    auto resolved = fs::real_path(path);
    if (!resolved) return std::move(resolved).take_err();
    if (!is_within(*resolved, root))
      return err(fmt::format("Symbolic link leads outside the skill folder: {}", path));
    int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return err(os_text(errno));
    return fd;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return err(os_text(errno));
  return fd;
}

// The import reads an entry name back as UTF-8 with "/" and "\\" both as
// separators, so a name outside that cannot come back as the same file: it
// would merge with another one or land in another folder.
Status check_entry_name(const std::string& prefix, std::string_view name) {
  if (!text::is_valid_utf8(name))
    return err(fmt::format("Cannot export {}: the file name is not valid UTF-8, so an archive cannot carry it unchanged",
                           text::debug_quoted(prefix + "/" + text::lossy_utf8(name))));
  if (name.find('\\') != std::string_view::npos)
    return err(fmt::format("Cannot export {}: a backslash in a file name does not survive the archive",
                           text::debug_quoted(prefix + "/" + std::string(name))));
  return {};
}

std::string local_stamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

}  // namespace

Status add_dir_to_zip(zip::Writer& writer, const std::string& dir, const std::string& prefix,
                      const zip::Writer::Options& options, const std::string& root, const ArchiveFolderOps& ops) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return err(os_text(errno));
  struct Item {
    std::string name;
    bool is_dir, is_link;
  };
  std::vector<Item> items;
  errno = 0;
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::lstat((dir + "/" + std::string(n)).c_str(), &st) != 0) {
      int e = errno;
      ::closedir(d);
      return err(os_text(e));
    }
    items.push_back({std::string(n), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)});
    errno = 0;
  }
  int read_errno = errno;
  ::closedir(d);
  if (read_errno) return err(os_text(read_errno));
  for (const Item& it : items) {
    const std::string path = dir + "/" + it.name;
    if (it.is_dir && ops.is_skipped_folder(it.name)) continue;
    if (auto st = check_entry_name(prefix, it.name); !st) return st;
    const std::string entry = prefix + "/" + it.name;
    if (it.is_dir) {
      if (auto st = writer.add_dir(entry, options); !st) return st;
      if (auto st = add_dir_to_zip(writer, path, entry, options, root, ops); !st) return st;
      continue;
    }
    auto fd = open_for_export(path, it.is_link, root);
    if (!fd) return std::move(fd).take_err();
    fs::UniqueFd owned(*fd);
    struct stat st;
    if (::fstat(owned.fd, &st) == 0 && S_ISDIR(st.st_mode)) return err(os_text(EISDIR));
    if (auto s = writer.add_file_from_fd(entry, owned.fd, options); !s) return s;
  }
  return {};
}

Result<std::string> export_skill_dir(const std::string& skill_id, const std::string& source_dir,
                                     const std::string& export_dir, std::chrono::system_clock::time_point now,
                                     const ArchiveFolderOps& ops) {
  if (auto made = gateway::create_gateway_dirs(export_dir); !made)
    return err("Failed to create export directory: " + made.error());
  const std::string path = fmt::format("{}/{}", export_dir, fmt::format("{}-{}.zip", skill_id, local_stamp(now)));
  auto root = fs::real_path(source_dir);
  if (!root) return err(fmt::format("Skill directory not found: {}", source_dir));
  // The archive is written under a name of its own and renamed into place
  // once finished: a refused or failed export leaves no half-written file,
  // and never truncates an earlier export of the same second.
  std::string partial_path = path.substr(0, export_dir.size() + 1) + "." + path.substr(export_dir.size() + 1) + ".XXXXXX";
  fs::UniqueFd fd(::mkostemp(partial_path.data(), O_CLOEXEC));
  if (fd.fd < 0) return err("Failed to create ZIP: " + os_text(errno));
  ::fchmod(fd.fd, 0644);
  struct Partial {
    const std::string& path;
    bool done = false;
    ~Partial() {
      if (!done) ::unlink(path.c_str());
    }
  } partial{partial_path};
  zip::Writer writer(fd.fd);
  zip::Writer::Options options;
  options.method = zip::kDeflate;
  options.level = 6;
  options.mtime_utc = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (auto st = add_dir_to_zip(writer, source_dir, skill_id, options, *root, ops); !st) return std::move(st).take_err();
  if (auto st = writer.finish(); !st) return err("Failed to finalize ZIP: " + st.error());
  if (::close(fd.release()) != 0) return err("Failed to finalize ZIP: " + os_text(errno));
  if (::rename(partial_path.c_str(), path.c_str()) != 0) return err("Failed to finalize ZIP: " + os_text(errno));
  partial.done = true;
  log::info(kLog, "[Skills] Skill {} exported to {}", skill_id, path);
  return path;
}

}  // namespace marlune::skills
