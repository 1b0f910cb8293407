// Installing skills from a ZIP archive. The archive comes from a stranger:
// it is unpacked into a private temporary folder under the reader's limits,
// names that could point elsewhere refuse the whole archive, and nothing of
// it reaches the skills folder before every skill in it has been checked.
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "commands/skills/skill_archive.hpp"
#include "core/fs.hpp"
#include "gateway/paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace marlune::skills {
namespace {

constexpr std::string_view kLog = "marlune::commands::skills";

struct RiskRow {
  std::string_view pattern, label;
};
constexpr RiskRow kRiskRows[] = {
    {"eval(", "dynamic code execution"}, {"exec(", "command execution"}, {"subprocess", "subprocess call"},
    {"os.system", "system command"},     {"child_process", "child process"}, {"crypto", "crypto currency related"},
    {"mining", "mining related"},
};

std::string os_text(int e) { return fs::os_error_text(e); }

// Names of the import's work folders: "$TMPDIR/.marlune-import-<pid>-XXXXXX"
// for the unpacked archive, "<skills>/.<id>.import-<pid>-XXXXXX" for a copy
// about to be swapped in.
constexpr std::string_view kExtractionStart = ".marlune-import-";
constexpr std::string_view kExtractionMarker = "-import-";
constexpr std::string_view kStagingStart = ".";
constexpr std::string_view kStagingMarker = ".import-";

// The import's private folder: made 0700 by mkdtemp, removed with all its
// content on every way out of the import.
class ExtractionDir {
 public:
  ~ExtractionDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  Status create() {
    const char* env = std::getenv("TMPDIR");
    std::string root = env && *env ? env : "/tmp";
    if (root[0] != '/') {
      char cwd[4096];
      if (!::getcwd(cwd, sizeof cwd)) return err("Failed to create temp dir: " + os_text(errno));
      root = std::string(cwd) + "/" + root;
    }
    // What a killed import left here goes first; the folder names carry the
    // importing process, so a running import keeps its own.
    fs::remove_stale_work_dirs(root, kExtractionStart, kExtractionMarker);
    std::string templ = fs::work_dir_template(root, ".marlune", kExtractionMarker);
    if (!::mkdtemp(templ.data()))
      return err(fmt::format("Failed to create temp dir: {} at path \"{}\"", os_text(errno), templ));
    path_ = templ;
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Status create_parents(const std::string& path) {
  auto made = fs::create_dirs(path, 0777);
  if (!made) return err("Failed to create directory: " + made.error());
  return {};
}

// Streams one entry into a new plain file. Nothing of the entry but its
// bytes is kept: a symbolic-link entry becomes a file holding the link text.
Status extract_file(zip::EntryReader& entry, const std::string& out_path) {
  fs::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.fd < 0) return err("Failed to create file: " + os_text(errno));
  uint8_t buf[8192];
  for (;;) {
    auto got = entry.read(buf, sizeof buf);
    if (!got) return err("Failed to extract: " + got.error());
    if (*got == 0) break;
    size_t done = 0;
    while (done < *got) {
      ssize_t w = ::write(out.fd, buf + done, *got - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return err("Failed to extract: " + os_text(errno));
      }
      done += static_cast<size_t>(w);
    }
  }
  if (::close(out.release()) != 0) return err("Failed to extract: " + os_text(errno));
  return {};
}

// Opens the archive without waiting on a FIFO or a device and refuses
// anything that is not a regular file before any work starts.
Result<int> open_archive(const std::string& zip_path) {
  auto fd = fs::open_regular_file(zip_path);
  if (fd) return fd;
  // The opener has refused; a look at the path only picks the words.
  struct stat st;
  if (zip_path.find('\0') == std::string::npos) {
    if (::stat(zip_path.c_str(), &st) != 0) {
      if (fs::is_missing_errno(errno)) return err("ZIP file not found");
    } else if (!S_ISREG(st.st_mode)) {
      return err("Failed to open ZIP: not a regular file");
    }
  }
  return err("Failed to open ZIP: " + fd.error());
}

Status extract_archive(int archive_fd, const std::string& into, const zip::Limits& limits) {
  auto input = zip::file_input(archive_fd);
  if (!input) return err("Failed to parse ZIP: " + input.error());
  auto reader = zip::Reader::open(**input, limits);
  if (!reader) return err("Failed to parse ZIP: " + reader.error());
  // Every name is checked before anything is written, so a hostile name
  // refuses the archive as a whole rather than being passed over.
  std::vector<std::string> paths;
  for (const zip::Entry& e : reader->entries()) {
    auto rel = zip::enclosed_name(e.name);
    if (!rel) return err(zip::invalid("unsafe entry name " + text::debug_quoted(e.name)));
    paths.push_back(into + "/" + *rel);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    auto entry = reader->open_entry(i);
    if (!entry) return std::move(entry).take_err();
    if (reader->entries()[i].is_dir()) {
      if (auto st = create_parents(paths[i]); !st) return st;
      continue;
    }
    const std::string parent = std::filesystem::path(paths[i]).parent_path().string();
    if (auto st = create_parents(parent); !st) return st;
    if (auto st = extract_file(**entry, paths[i]); !st) return st;
  }
  return {};
}

// An exclusive lock on the skills folder itself, held until the descriptor
// is closed. Every call opens its own descriptor, so threads of this process
// wait for each other as other processes do, and no lock file joins the
// skills.
Result<int> take_folder_turn(const std::string& dir) {
  fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return err(os_text(errno));
  while (::flock(fd.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return err(os_text(errno));
  }
  return fd.release();
}

// One skill of the archive, checked and ready to install.
struct Planned {
  std::string folder, id, name;
  std::vector<std::string> risks;
};

Result<std::optional<Planned>> plan_skill(const std::string& folder, const ArchiveFolderOps& ops) {
  const std::string md_path = folder + "/SKILL.md";
  if (!fs::exists_stat(md_path)) return std::optional<Planned>{};
  auto content = fs::read_file(md_path);
  if (!content) return err("Failed to read SKILL.md: " + content.error());
  if (!text::is_valid_utf8(*content)) return err("Failed to read SKILL.md: stream did not contain valid UTF-8");
  auto fm = ops.parse_front_matter(*content);
  if (!fm) return std::optional<Planned>{};
  Planned p;
  p.folder = folder;
  const json::Value* name = fm->is_object() && fm->contains("name") ? &(*fm)["name"] : nullptr;
  p.name = name && name->is_string() ? name->get<std::string>() : "unknown";
  p.id = ops.skill_key(*fm, p.name);
  p.risks = risk_warnings(*content);
  if (!ops.is_valid_skill_id(p.id)) return err("Invalid skill name");
  return std::optional<Planned>(std::move(p));
}

// Copies the new skill beside the target first and swaps it in only once the
// copy is complete, so a failed copy leaves an installed skill as it was.
Status install_folder(const Planned& p, const std::string& target, bool replacing, const ArchiveFolderOps& ops) {
  const std::string base = std::filesystem::path(target).parent_path().string();
  std::string staging = fs::work_dir_template(base, std::string(kStagingStart) + p.id, kStagingMarker);
  if (!::mkdtemp(staging.data())) return err("Failed to copy files: " + os_text(errno));
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{staging};
  const std::string fresh = staging + "/" + p.id;
  if (auto st = ops.copy_dir(p.folder, fresh); !st) return err("Failed to copy files: " + st.error());
  if (!replacing) {
    if (::rename(fresh.c_str(), target.c_str()) != 0) return err("Failed to copy files: " + os_text(errno));
    return {};
  }
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return {};
  // File systems without an atomic exchange: move the old one aside first.
  const std::string old = staging + "/old";
  if (::rename(target.c_str(), old.c_str()) != 0) return err("Failed to remove old directory: " + os_text(errno));
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    int e = errno;
    (void)::rename(old.c_str(), target.c_str());
    return err("Failed to copy files: " + os_text(e));
  }
  return {};
}

}  // namespace

std::vector<std::string> risk_warnings(std::string_view skill_md) {
  std::vector<std::string> out;
  const std::string lower = text::lower_utf8(skill_md);
  for (const RiskRow& row : kRiskRows)
    if (lower.find(row.pattern) != std::string::npos)
      out.push_back(fmt::format("Detected potential risk: {} ({})", row.label, row.pattern));
  return out;
}

void find_skill_dirs(const std::string& dir, std::vector<std::string>& found) {
  if (fs::exists_lstat(dir + "/SKILL.md")) {
    found.push_back(dir);
    return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> subdirs;
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    std::string path = dir + "/" + std::string(n);
    if (fs::is_dir_stat(path)) subdirs.push_back(path);
  }
  ::closedir(d);
  for (const std::string& sub : subdirs) {
    if (fs::exists_lstat(sub + "/SKILL.md"))
      found.push_back(sub);
    else
      find_skill_dirs(sub, found);
  }
}

Result<ImportOutcome> install_skill_zip(const std::string& zip_path, const std::function<ImportTarget()>& target,
                                        const ArchiveFolderOps& ops, const zip::Limits& limits) {
  log::info(kLog, "[Skills] Installing from ZIP: {}", zip_path);
  auto archive = open_archive(zip_path);
  if (!archive) return std::move(archive).take_err();
  fs::UniqueFd archive_fd(*archive);
  ExtractionDir tmp;
  if (auto st = tmp.create(); !st) return std::move(st).take_err();
  if (auto st = extract_archive(archive_fd.fd, tmp.path(), limits); !st) return std::move(st).take_err();
  std::vector<std::string> found;
  find_skill_dirs(tmp.path(), found);
  if (found.empty()) return err("No valid skill directory found in ZIP");

  // Every skill is read and its id checked before any of them is installed.
  std::vector<Planned> plan;
  for (const std::string& folder : found) {
    auto p = plan_skill(folder, ops);
    if (!p) return std::move(p).take_err();
    if (*p) plan.push_back(std::move(**p));
  }
  ImportOutcome out;
  if (plan.empty()) return out;
  const ImportTarget where = target();
  for (const Planned& p : plan) {
    out.warnings.insert(out.warnings.end(), p.risks.begin(), p.risks.end());
    const std::string dest = where.base_dir + "/" + p.id;
    if (auto made = gateway::create_gateway_dirs(where.base_dir); !made)
      return err("Failed to copy files: " + made.error());
    // Installs into one skills folder, from this process or another, take
    // turns: each sees the skill the one before it left and replaces it whole.
    auto turn = take_folder_turn(where.base_dir);
    if (!turn) return err("Failed to copy files: " + turn.error());
    fs::UniqueFd held(*turn);
    fs::remove_stale_work_dirs(where.base_dir, kStagingStart, kStagingMarker);
    const bool replacing = fs::exists_lstat(dest);
    if (replacing) out.warnings.push_back(fmt::format("Skill '{}' already exists, will be overwritten", p.id));
    if (auto st = install_folder(p, dest, replacing, ops); !st) return std::move(st).take_err();
    if (where.write_config) {
      if (auto st = ops.ensure_config_entry(p.id); !st) return std::move(st).take_err();
    }
    out.skill_id = p.id;
    out.name = p.name;
    log::info(kLog, "[Skills] Skill {} installed successfully", p.name);
  }
  return out;
}

json::Ordered import_outcome_json(const ImportOutcome& o) {
  json::Ordered j;
  j["success"] = true;
  j["skillId"] = o.skill_id ? json::Ordered(*o.skill_id) : json::Ordered(nullptr);
  j["name"] = o.name ? json::Ordered(*o.name) : json::Ordered(nullptr);
  j["error"] = nullptr;
  j["warnings"] = o.warnings;
  return j;
}

}  // namespace marlune::skills
