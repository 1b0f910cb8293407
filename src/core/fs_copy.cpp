// Copying a folder tree without letting links reach outside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/fs.hpp"

namespace marlune::fs {
namespace {

Status errno_status(int e) { return err(os_error_text(e)); }

// The destination is opened with O_NOFOLLOW, so a link already standing at that name makes the
// open fail instead of being written through; O_TRUNC overwrites an existing file.
Status copy_file(const std::string& from, const std::string& to, mode_t mode) {
  // A FIFO, a socket or a device is refused before anything waits on it.
  auto opened = open_regular_file(from);
  if (!opened) return std::move(opened).take_err();
  UniqueFd in(*opened);
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
  if (out.fd < 0) return errno_status(errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_status(errno);
    }
    if (n == 0) break;
    if (auto w = write_all(out.fd, std::string_view(buf, static_cast<size_t>(n))); !w) return w;
  }
  // The umask filters the open mode, and an already existing file keeps its old mode, so the
  // permission bits (set-id and sticky included) are applied again here.
  if (::fchmod(out.fd, mode & 07777) != 0) return errno_status(errno);
  // The descriptor is taken out of the UniqueFd so it is closed once, here, and a failing close
  // becomes an error instead of being lost.
  int fd = out.release();
  if (::close(fd) != 0) return errno_status(errno);
  return {};
}

// True when path lies strictly below root: with root "/a/b", "/a/b/x" is inside, while "/a/bc" and
// "/a/b" itself are not.
bool inside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

struct Copy {
  const std::function<bool(std::string_view)>& skip;
  std::string_view what;
  std::string root;

  // Walks src depth first, creating each destination folder before its entries; the first failure
  // ends the whole copy. A link is judged by where it finally resolves: a file is copied as a
  // plain file with the target's mode, and a folder is refused with EISDIR.
  Status tree(const std::string& src, const std::string& dst) const {
    if (auto st = create_dirs(dst); !st) return st;
    DIR* d = ::opendir(src.c_str());
    if (!d) return errno_status(errno);
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    for (;;) {
      // readdir returns null both at the end and on an error; clearing errno first tells the two
      // apart.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) return errno_status(errno);
        break;
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string from = src + "/" + name;
      const std::string to = dst + "/" + name;
      struct stat st {};
      if (::lstat(from.c_str(), &st) != 0) return errno_status(errno);
      if (S_ISDIR(st.st_mode)) {
        if (skip && skip(name)) continue;
        if (auto s = tree(from, to); !s) return s;
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        // Only what the copied folder itself holds is copied: a link may name
        // another file inside it, never one elsewhere on the machine.
        auto real = real_path(from);
        if (!real) return std::move(real).take_err();
        const std::string& target = *real;
        if (!inside(target, root)) return err("symbolic link leads out of the " + std::string(what) + ": " + from);
        struct stat tst {};
        if (::stat(target.c_str(), &tst) != 0) return errno_status(errno);
        if (S_ISDIR(tst.st_mode)) return errno_status(EISDIR);
        if (auto s = copy_file(target, to, tst.st_mode); !s) return s;
        continue;
      }
      if (auto s = copy_file(from, to, st.st_mode); !s) return s;
    }
    return {};
  }
};

}  // namespace

// The source is resolved once, so link targets are compared against the folder's real location,
// while the walk uses the paths as given.
Status copy_tree(const std::string& source, const std::string& target,
                 const std::function<bool(std::string_view folder_name)>& skip, std::string_view what) {
  if (auto st = create_dirs(target); !st) return st;
  auto root = real_path(source);
  if (!root) return std::move(root).take_err();
  return Copy{skip, what, std::move(*root)}.tree(source, target);
}

}  // namespace marlune::fs
