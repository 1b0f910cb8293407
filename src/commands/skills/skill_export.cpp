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
Result<std::string> link_target(const std::string& path, const std::string& root) {
  auto resolved = fs::real_path(path);
  if (!resolved) return std::move(resolved).take_err();
  if (!is_within(*resolved, root)) return err(fmt::format("Symbolic link leads outside the skill folder: {}", path));
  return resolved;
}

// Opened without ever waiting: a FIFO, a socket or a device is refused.
Result<int> open_for_export(const std::string& path, bool is_link, const std::string& root) {
  if (is_link) {
    auto target = link_target(path, root);
    if (!target) return std::move(target).take_err();
    return fs::open_regular_file(*target, O_NOFOLLOW);
  }
  return fs::open_regular_file(path, O_NOFOLLOW);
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

namespace {

// One walk over the skill folder, made twice. The first pass, without a
// writer, meets everything that refuses an export (a name an archive cannot
// carry, a link out of the folder, a file that is not regular, more than
// the import takes) before the archive file exists; the second writes the
// archive and counts again, since the files may change in between.
struct Packer {
  const std::string& skill_id;
  const std::string& root;
  const ArchiveFolderOps& ops;
  const zip::Limits& limits;
  zip::Writer* writer = nullptr;  // none in the first pass
  const zip::Writer::Options* options = nullptr;
  uint64_t entries = 0;
  uint64_t bytes = 0;
  uint64_t directory = 0;  // bytes of the central directory the import holds

  Status count_entry(const std::string& entry_name) {
    if (++entries > limits.max_entries)
      return err(fmt::format("Cannot export {}: the skill holds more than {} files and folders, and an import takes "
                             "at most {}",
                             skill_id, limits.max_entries, limits.max_entries));
    directory += 46 + entry_name.size();
    if (directory > limits.max_directory_size)
      return err(fmt::format("Cannot export {}: the names of the skill's files and folders would take more than {} "
                             "in the archive's index, and an import reads at most {}",
                             skill_id, zip::limit_text(limits.max_directory_size),
                             zip::limit_text(limits.max_directory_size)));
    return {};
  }
  Status count_bytes(uint64_t n) {
    bytes += n;
    if (bytes > limits.max_total_size || bytes < n)
      return err(fmt::format("Cannot export {}: the skill's files come to more than {}, and an import unpacks at "
                             "most {}",
                             skill_id, zip::limit_text(limits.max_total_size), zip::limit_text(limits.max_total_size)));
    return {};
  }

  Status add_file(const std::string& path, bool is_link, const std::string& entry) {
    auto fd = open_for_export(path, is_link, root);
    if (!fd) return std::move(fd).take_err();
    fs::UniqueFd owned(*fd);
    if (auto st = count_entry(entry); !st) return st;
    const zip::Writer::Source read = [&](uint8_t* buf, size_t n) -> Result<size_t> {
      for (;;) {
        const ssize_t got = ::read(owned.fd, buf, n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return err(os_text(errno));
        if (auto st = count_bytes(static_cast<uint64_t>(got)); !st) return std::move(st).take_err();
        return static_cast<size_t>(got);
      }
    };
    return writer->add_file_from(entry, read, *options);
  }

  // What the first pass knows of a file without opening it.
  Status check_file(const std::string& path, const std::string& entry, const struct stat& st) {
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (S_ISLNK(st.st_mode)) {
      auto target = link_target(path, root);
      if (!target) return std::move(target).take_err();
      struct stat tst;
      if (::stat(target->c_str(), &tst) != 0) return err(os_text(errno));
      if (S_ISDIR(tst.st_mode)) return err(os_text(EISDIR));
      if (!S_ISREG(tst.st_mode)) return err(fs::not_regular_text(*target, tst.st_mode));
      size = static_cast<uint64_t>(tst.st_size);
    } else if (!S_ISREG(st.st_mode)) {
      return err(fmt::format("Cannot export {}: it is {}, not a regular file", text::debug_quoted(entry),
                             fs::file_kind_text(st.st_mode)));
    }
    if (auto s = count_entry(entry); !s) return s;
    return count_bytes(size);
  }

  Status add_dir(const std::string& dir, const std::string& prefix) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return err(os_text(errno));
    struct Item {
      std::string name;
      struct stat st;
    };
    std::vector<Item> items;
    errno = 0;
    while (dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      Item item{std::string(n), {}};
      if (::lstat((dir + "/" + item.name).c_str(), &item.st) != 0) {
        int e = errno;
        ::closedir(d);
        return err(os_text(e));
      }
      items.push_back(std::move(item));
      errno = 0;
    }
    int read_errno = errno;
    ::closedir(d);
    if (read_errno) return err(os_text(read_errno));
    for (const Item& it : items) {
      const std::string path = dir + "/" + it.name;
      const bool is_dir = S_ISDIR(it.st.st_mode);
      if (is_dir && ops.is_skipped_folder(it.name)) continue;
      if (auto st = check_entry_name(prefix, it.name); !st) return st;
      const std::string entry = prefix + "/" + it.name;
      if (is_dir) {
        if (auto st = count_entry(entry + "/"); !st) return st;
        if (writer) {
          if (auto st = writer->add_dir(entry, *options); !st) return st;
        }
        if (auto st = add_dir(path, entry); !st) return st;
        continue;
      }
      Status done = writer ? add_file(path, S_ISLNK(it.st.st_mode), entry) : check_file(path, entry, it.st);
      if (!done) return done;
    }
    return {};
  }
};

}  // namespace

Status add_dir_to_zip(zip::Writer* writer, const std::string& dir, const std::string& prefix,
                      const zip::Writer::Options& options, const std::string& root, const ArchiveFolderOps& ops,
                      const zip::Limits& limits) {
  const std::string skill_id = prefix.substr(0, prefix.find('/'));
  Packer packer{skill_id, root, ops, limits, writer, &options};
  return packer.add_dir(dir, prefix);
}

Result<std::string> export_skill_dir(const std::string& skill_id, const std::string& source_dir,
                                     const std::string& export_dir, std::chrono::system_clock::time_point now,
                                     const ArchiveFolderOps& ops, const zip::Limits& limits) {
  if (auto made = gateway::create_gateway_dirs(export_dir); !made)
    return err("Failed to create export directory: " + made.error());
  const std::string path = fmt::format("{}/{}", export_dir, fmt::format("{}-{}.zip", skill_id, local_stamp(now)));
  auto root = fs::real_path(source_dir);
  if (!root) return err(fmt::format("Skill directory not found: {}", source_dir));
  zip::Writer::Options options;
  options.method = zip::kDeflate;
  options.level = 6;
  options.mtime_utc = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Whatever would refuse the export refuses it before the archive is begun.
  if (auto st = add_dir_to_zip(nullptr, source_dir, skill_id, options, *root, ops, limits); !st)
    return std::move(st).take_err();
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
  if (auto st = add_dir_to_zip(&writer, source_dir, skill_id, options, *root, ops, limits); !st)
    return std::move(st).take_err();
  if (auto st = writer.finish(); !st) return err("Failed to finalize ZIP: " + st.error());
  if (::close(fd.release()) != 0) return err("Failed to finalize ZIP: " + os_text(errno));
  if (::rename(partial_path.c_str(), path.c_str()) != 0) return err("Failed to finalize ZIP: " + os_text(errno));
  partial.done = true;
  log::info(kLog, "[Skills] Skill {} exported to {}", skill_id, path);
  return path;
}

}  // namespace marlune::skills
