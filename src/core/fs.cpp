#include "core/fs.hpp"
#include "core/file_blocks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <fmt/core.h>

namespace marlune::fs {
namespace {

Err os_err(int errnum) { return err(os_error_text(errnum)); }

// The system calls see a path only up to its first NUL, so a path holding
// one would silently name another file.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

using Fd = UniqueFd;

std::string base_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string in_folder(const std::string& dir, const std::string& name) {
  return dir.empty() || dir == "." ? name : (dir == "/" ? "/" : dir + "/") + name;
}

// Follows symbolic links at the final component so that the file they point
// to is replaced, not the link. Folders on the way are left to the kernel.
Result<std::string> follow_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return os_err(errno);
    std::string target(buf.data(), static_cast<size_t>(n));
    if (!target.empty() && target[0] != '/') {
      target = in_folder(parent_of(path), target);
    }
    path = std::move(target);
  }
  return os_err(ELOOP);
}

// "<pid>-<random>", the tail of the names our temporary files and work
// folders carry: the pid, or 0 when `rest` is not of that form or
// `random_ok` refuses the random part.
template <class RandomOk>
pid_t pid_before_random(std::string_view rest, RandomOk random_ok) {
  const auto dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return 0;
  pid_t pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return random_ok(rest.substr(dash + 1)) ? pid : 0;
}

// The process id in a name made by temp_name_for, or 0 for any other name.
pid_t temp_file_owner(std::string_view name) {
  constexpr std::string_view marker = ".tmp-";
  if (name.size() < 2 || name[0] != '.') return 0;
  const auto at = name.rfind(marker);
  if (at == std::string_view::npos || at < 2) return 0;
  return pid_before_random(name.substr(at + marker.size()), [](std::string_view random) {
    return !random.empty() && std::all_of(random.begin(), random.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
  });
}

// A process that cannot be signalled for lack of rights still exists.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::mutex g_stale_clock_mu;
std::function<std::chrono::system_clock::time_point()> g_stale_clock;

std::chrono::system_clock::time_point stale_now() {
  std::lock_guard lk(g_stale_clock_mu);
  return g_stale_clock ? g_stale_clock() : std::chrono::system_clock::now();
}

bool modified_after(const struct stat& st, std::chrono::system_clock::time_point limit) {
  using namespace std::chrono;
  const auto at = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  return at > limit;
}

// The rule for anything another process left, `st` being its lstat.
bool is_stale(pid_t owner, const std::string& path, const struct stat& st) {
  return owner > 0 && owner != ::getpid() && st.st_uid == ::geteuid() && !process_alive(owner) &&
         unchanged_for_stale_age(path);
}

std::string temp_name_for(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string dir = parent_of(target);
  const std::string name = fmt::format(".{}.tmp-{}-{:x}{:x}", base_of(target), ::getpid(), rng(), counter++);
  return in_folder(dir, name);
}

Status replace_atomically(const std::string& path, const ContentWriter& produce, mode_t new_file_mode) {
  auto followed = follow_links(path);
  if (!followed) return std::move(followed).take_err();
  const std::string target = std::move(*followed);
  // A dangling link may point into a folder that does not exist yet.
  if (const std::string dir = parent_of(target); dir != ".") {
    if (auto s = create_dirs(dir); !s) return s;
  }

  struct stat old;
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) return os_err(EISDIR);
  if (exists && !S_ISREG(old.st_mode)) {
    // A device or FIFO (say a link to /dev/null) is written to, never
    // replaced by a regular file. O_NONBLOCK turns a FIFO without a reader
    // into an error instead of a hang.
    Fd fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) return os_err(errno);
    return produce([&](std::string_view piece) { return write_all(fd.fd, piece); });
  }

  // Saves cut short by a kill leave their temporary file behind; the next
  // write in the folder clears them away.
  remove_stale_temp_files(parent_of(target));
  // A new file gets the requested mode through open() so that the umask
  // applies; an existing file's mode is copied with fchmod(), which the umask
  // does not touch. The temporary file is never wider than the final one.
  const std::string tmp = temp_name_for(target);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : new_file_mode));
  if (fd.fd < 0) return os_err(errno);
  auto fail = [&](int e) -> Status {
    ::unlink(tmp.c_str());
    return os_err(e);
  };
  if (exists) {
    if (::fchmod(fd.fd, old.st_mode & 07777) != 0) return fail(errno);
    // Keeping the owner only works with the rights to do so; without them
    // the file becomes ours, as any rewrite by us would.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      if (::fchown(fd.fd, old.st_uid, old.st_gid) != 0) { /* best effort */ }
    }
  }
  if (auto s = produce([&](std::string_view piece) { return write_all(fd.fd, piece); }); !s) {
    ::unlink(tmp.c_str());
    return s;
  }
  if (::fsync(fd.fd) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a folder that cannot be synced does not
  // undo a write that has already happened.
  const std::string dir = parent_of(target);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.fd >= 0) ::fsync(dfd.fd);
  return {};
}

Status write_with_folders(const std::string& path, const ContentWriter& produce, mode_t file_mode,
                          mode_t dir_mode) {
  if (path.empty()) return os_err(ENOENT);
  if (has_nul(path)) return os_err(EINVAL);
  if (path.back() == '/') return os_err(EISDIR);
  if (const std::string dir = parent_of(path); dir != ".") {
    if (auto s = create_dirs(dir, dir_mode); !s) return s;
  }
  return replace_atomically(path, produce, file_mode);
}

// Lexical clean-up of an absolute path: no ".", no "..", no repeated "/".
std::string normalise_absolute(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    std::vector<char> cwd(PATH_MAX);
    const char* got = ::getcwd(cwd.data(), cwd.size());
    abs = std::string(got ? got : "") + "/" + abs;
  }
  std::vector<std::string_view> parts;
  std::string_view rest = abs;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

bool is_missing_errno(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

bool exists_stat(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || !is_missing_errno(errno);
}

Result<bool> entry_exists(const std::string& path) {
  if (has_nul(path)) return os_err(EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (is_missing_errno(errno)) return false;
  return os_err(errno);
}

bool exists_lstat(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || !is_missing_errno(errno);
}

bool is_dir_stat(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::string> real_path(const std::string& path) {
  if (has_nul(path)) return os_err(EINVAL);
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return os_err(errno);
  return std::string(buf);
}

Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// The one way Marlune opens a file to read it, whoever reads: the open does
// not block (a FIFO without a writer would hold it forever), then the opened
// descriptor itself is checked, so nothing swapped in after a look at the
// path slips through. A FIFO, socket or device is refused at once: reading
// one could wait forever or pass for an empty file. `missing` (when given)
// is set when nothing is at the path.
Result<int> open_to_read(const std::string& path, int extra_flags, bool* missing) {
  if (has_nul(path)) return os_err(EINVAL);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags));
  if (fd.fd < 0) {
    const int e = errno;
    if (missing && is_missing_errno(e)) {
      *missing = true;
      return os_err(e);
    }
    // A socket cannot be opened at all (ENXIO); say what is there instead.
    struct stat st;
    const int looked = (extra_flags & O_NOFOLLOW) ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    if (looked == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
      return err(not_regular_text(path, st.st_mode));
    return os_err(e);
  }
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return os_err(errno);
  if (S_ISDIR(st.st_mode)) return os_err(EISDIR);
  if (!S_ISREG(st.st_mode)) return err(not_regular_text(path, st.st_mode));
  // Reads block again: a regular file never waits, and a caller's read
  // loop need not tell EAGAIN apart.
  const int flags = ::fcntl(fd.fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_err(errno);
  return fd.release();
}

// Opens a file for reading; Ok with no descriptor when the path is missing.
Result<std::optional<int>> open_for_reading(const std::string& path) {
  bool missing = false;
  auto fd = open_to_read(path, 0, &missing);
  if (fd) return std::optional<int>(*fd);
  if (missing) return std::optional<int>();
  return std::move(fd).take_err();
}

}  // namespace

std::string_view file_kind_text(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a file of an unknown kind";
}

std::string not_regular_text(const std::string& path, mode_t mode) {
  return fmt::format("{} is {}, not a regular file", path, file_kind_text(mode));
}

Result<int> open_regular_file(const std::string& path, int extra_flags) {
  return open_to_read(path, extra_flags, nullptr);
}

Result<std::optional<int>> open_file_if_exists(const std::string& path) { return open_for_reading(path); }

Status read_blocks_at(int fd, uint64_t offset, const std::function<bool(std::string_view)>& take) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    if (n == 0 || !take(std::string_view(buf, static_cast<size_t>(n)))) return {};
    offset += static_cast<uint64_t>(n);
  }
}

Result<bool> read_file_blocks_if_exists(const std::string& path,
                                        const std::function<bool(std::string_view)>& take) {
  auto opened = open_for_reading(path);
  if (!opened) return std::move(opened).take_err();
  if (!*opened) return false;
  Fd fd(**opened);
  if (auto read = read_blocks_at(fd.fd, 0, take); !read) return std::move(read).take_err();
  return true;
}

Result<std::optional<std::string>> read_file_if_exists(const std::string& path) {
  auto opened = open_for_reading(path);
  if (!opened) return std::move(opened).take_err();
  if (!*opened) return std::optional<std::string>();
  Fd fd(**opened);
  std::string out;
  struct stat st;
  if (::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<std::string> read_file(const std::string& path) {
  auto r = read_file_if_exists(path);
  if (!r) return std::move(r).take_err();
  if (!*r) return os_err(ENOENT);
  return std::move(**r);
}

Status create_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  if (has_nul(path)) return os_err(EINVAL);
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int e = errno;
  if (e == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_err(EEXIST);
  }
  if (e != ENOENT) return os_err(e);
  const std::string parent = parent_of(path);
  if (parent == "." || parent == path) return os_err(e);
  if (auto s = create_dirs(parent, mode); !s) return s;
  if (::mkdir(path.c_str(), mode) == 0) return {};
  e = errno;
  if (e == EEXIST) {
    // Another thread or process made it in between.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return os_err(e);
}

namespace {

// The writer of a text held whole.
ContentWriter whole(std::string_view content) {
  return [content](const std::function<Status(std::string_view)>& write) { return write(content); };
}

}  // namespace

Status write_file_creating_dirs(const std::string& path, std::string_view content, mode_t new_file_mode) {
  return write_with_folders(path, whole(content), new_file_mode, 0777);
}

Status write_file_creating_dirs_streamed(const std::string& path, const ContentWriter& produce) {
  return write_with_folders(path, produce, 0666, 0777);
}

Status write_secret_file(const std::string& path, std::string_view content) {
  return write_with_folders(path, whole(content), 0600, 0700);
}

std::mutex& lock_for(const std::string& path) {
  static std::mutex registry_mu;
  // Entries are never removed, so a returned reference stays valid for the
  // life of the process.
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  const std::string key = normalise_absolute(path);
  std::lock_guard lk(registry_mu);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

void set_stale_clock_for_tests(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lk(g_stale_clock_mu);
  g_stale_clock = std::move(now);
}

bool unchanged_for_stale_age(const std::string& path) {
  const auto limit = stale_now() - kStaleAge;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || modified_after(st, limit)) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  // A writer at work deep inside changes only the entries it writes.
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat inner;
    if (::lstat(it->path().c_str(), &inner) != 0 || modified_after(inner, limit)) return false;
  }
  return !ec;
}

size_t remove_stale_temp_files(const std::string& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return 0;
  size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const pid_t owner = temp_file_owner(e->d_name);
    if (owner <= 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || !is_stale(owner, in_folder(dir, e->d_name), st)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

std::string work_dir_template(const std::string& dir, std::string_view name_start, std::string_view marker) {
  return in_folder(dir, fmt::format("{}{}{}-XXXXXX", name_start, marker, ::getpid()));
}

pid_t work_dir_owner(std::string_view name, std::string_view prefix, std::string_view marker) {
  if (!name.starts_with(prefix)) return 0;
  const auto at = name.rfind(marker);
  if (at == std::string_view::npos) return 0;
  return pid_before_random(name.substr(at + marker.size()), [](std::string_view random) {
    return random.size() == 6 &&
           std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
  });
}

size_t remove_stale_work_dirs(const std::string& dir, std::string_view prefix, std::string_view marker,
                              const std::function<bool(const std::string& path)>& keep) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return 0;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const pid_t owner = work_dir_owner(e->d_name, prefix, marker);
    if (owner <= 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string path = in_folder(dir, e->d_name);
    if (!is_stale(owner, path, st) || (keep && keep(path))) continue;
    stale.push_back(std::move(path));
  }
  ::closedir(d);
  size_t removed = 0;
  for (const std::string& path : stale) {
    // remove_all does not follow links inside the folder.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) ++removed;
  }
  return removed;
}

std::string lock_file_path(const std::string& path) {
  return in_folder(parent_of(path), "." + base_of(path) + ".lock");
}

Result<FileLock> lock_file(const std::string& path, mode_t dir_mode) {
  if (path.empty()) return os_err(ENOENT);
  if (has_nul(path)) return os_err(EINVAL);
  if (path.back() == '/') return os_err(EISDIR);
  std::unique_lock held(lock_for(path));
  if (const std::string dir = parent_of(path); dir != ".") {
    if (auto s = create_dirs(dir, dir_mode); !s) return std::move(s).take_err();
  }
  const std::string lock_path = lock_file_path(path);
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.fd < 0) return os_err(errno);
  while (::flock(fd.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return os_err(errno);
  }
  return FileLock(std::move(held), fd.release());
}

FileLock lock_file_for_reading(const std::string& path) {
  std::unique_lock held(lock_for(path));
  if (path.empty() || has_nul(path) || path.back() == '/') return FileLock(std::move(held), -1);
  // Read-only, so that a lock file we may not write still serves, and
  // without O_CREAT, so that a read leaves nothing behind.
  Fd fd(::open(lock_file_path(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) return FileLock(std::move(held), -1);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return FileLock(std::move(held), -1);
  while (::flock(fd.fd, LOCK_SH) != 0) {
    if (errno != EINTR) return FileLock(std::move(held), -1);
  }
  return FileLock(std::move(held), fd.release());
}

FileLock::~FileLock() {
  // Closing the descriptor releases the flock; the mutex goes after it.
  if (fd_ >= 0) ::close(fd_);
}

void UniqueFd::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace marlune::fs
