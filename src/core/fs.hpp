#pragma once
// File helpers shared by every module that writes into the gateway folder.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace marlune::fs {

// Owns one file descriptor and closes it on every path out of a scope.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  void reset();
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// "<strerror text> (os error N)", the form every message uses for a system
// error, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// Reads a whole file. Ok(nullopt) only when the path is missing (ENOENT or
// ENOTDIR); every other failure, a folder at the path included, is an error
// carrying os_error_text. A FIFO, socket or device is refused at once with
// not_regular_text, never waited on. Invalid UTF-8 is not checked here.
Result<std::optional<std::string>> read_file_if_exists(const std::string& path);
// Same, but a missing file is an error too.
Result<std::string> read_file(const std::string& path);
// Reads a file block by block, handing each block to `take` until it answers
// false or the file ends, and keeps nothing itself: for callers that need only
// the start of a file, however long it is. Ok(false) only when the path is
// missing; other failures are errors, as for read_file_if_exists.
Result<bool> read_file_blocks_if_exists(const std::string& path,
                                        const std::function<bool(std::string_view)>& take);
// What kind of file a mode names, for messages: "a FIFO", "a socket",
// "a character device", "a block device", "a folder", "a symbolic link",
// "a regular file", or "a file of an unknown kind".
std::string_view file_kind_text(mode_t mode);
// The text for a path that is not a regular file:
// "<path> is a FIFO, not a regular file".
std::string not_regular_text(const std::string& path, mode_t mode);
// Opens a file that is read whole (a file copied or archived), never
// waiting on it: the open does not block (a FIFO without a writer would
// hold it forever), and the opened descriptor itself is checked with fstat,
// so nothing swapped in after a look at the path slips through. A folder
// answers os_error_text(EISDIR); a FIFO, a socket or a device is refused at
// once with not_regular_text. `extra_flags` are added to
// O_RDONLY | O_CLOEXEC | O_NOCTTY (O_NOFOLLOW, say). The descriptor
// returned blocks again, and the caller closes it. Other errors are
// os_error_text.
Result<int> open_regular_file(const std::string& path, int extra_flags = 0);
// True when the error number means "nothing there" (ENOENT, ENOTDIR).
bool is_missing_errno(int errnum);

// Whether something is at a path. exists_stat follows symbolic links, so a
// dangling link is not there; exists_lstat looks at the entry itself, so any
// link is. Only "nothing there" (ENOENT, ENOTDIR) answers false: any other
// error (a folder we may not search, a loop of links) answers true, because a
// caller about to create or overwrite the path must not take an entry it
// cannot see for a free name.
bool exists_stat(const std::string& path);
bool exists_lstat(const std::string& path);
// The same question for a caller that must tell "cannot see" apart: true
// when stat (links followed) finds an entry, false only for "nothing there"
// (ENOENT, ENOTDIR), any other error as os_error_text.
Result<bool> entry_exists(const std::string& path);
// A folder at the path, links followed. Any error answers false.
bool is_dir_stat(const std::string& path);

// The folder part of a path, as dirname(1) gives it: "a/b" gives "a", "/a"
// gives "/", and a bare name gives ".". A trailing "/" is not stripped
// first: "a/b/" gives "a/b".
std::string parent_of(const std::string& path);
// The absolute path with every link resolved (realpath(3)); the path must
// exist. Errors are os_error_text.
Result<std::string> real_path(const std::string& path);
// Writes all of `content` to a descriptor, retrying short writes and EINTR.
// Errors are os_error_text.
Status write_all(int fd, std::string_view content);

// Creates missing parent folders (mode 0777 & ~umask) and replaces the file
// atomically: a temporary file in the same folder, fsync, rename. A symbolic
// link at the path is followed and its target replaced. An existing file keeps
// its mode; a new one gets `new_file_mode` (0666 & ~umask by default).
// The temporary file is named ".<name>.tmp-<pid>-<random>" beside the target
// and is removed again when the write fails. A write also removes the
// temporary files that processes no longer alive left in that folder (killed
// in the middle of a save). The write takes no lock: callers doing a
// read-modify-write hold lock_file(path) around the whole cycle.
// Errors are os_error_text.
Status write_file_creating_dirs(const std::string& path, std::string_view content,
                                mode_t new_file_mode = 0666);
// For files holding secrets (brimhold.json, env, identity/device.json): a new
// file is created 0600, and folders made for it 0700.
Status write_secret_file(const std::string& path, std::string_view content);
// Creates a folder and its missing parents with the given mode for the ones
// it makes.
Status create_dirs(const std::string& path, mode_t mode = 0777);

// What another process left (a temporary file, a work folder) counts as
// stale only when that process is gone AND the leftover has not changed for
// kStaleAge: a process id may belong to another process namespace (a
// container, a sandbox) sharing the same home, whose live writer we cannot
// see. One rule for every clean-up below.
inline constexpr std::chrono::minutes kStaleAge{10};
// The clock leftovers are aged by; nullptr restores the system clock.
void set_stale_clock_for_tests(std::function<std::chrono::system_clock::time_point()> now);
// Whether the entry at `path` (a link itself, not what it points to; a
// folder with everything in it) has not been modified for kStaleAge. An
// entry that cannot be looked at answers false.
bool unchanged_for_stale_age(const std::string& path);

// Removes the temporary files of our writes (see above) that are stale in
// `dir`; the number removed. Files of live or recent writers, of other
// users and anything not named like ours are left alone.
size_t remove_stale_temp_files(const std::string& dir);

// Work folders (an import's staging copy, its unpacked archive) carry the
// id of the process that made them, so that what a killed process left can
// be told from what a running one is using. The name is
// "<prefix>...<marker><pid>-XXXXXX", the Xs filled in by mkdtemp; this is
// the mkdtemp template for this process.
std::string work_dir_template(const std::string& dir, std::string_view name_start, std::string_view marker);
// The process id in a work folder's name (the number after the last
// `marker`), or 0 for a name not made by work_dir_template.
pid_t work_dir_owner(std::string_view name, std::string_view prefix, std::string_view marker);
// Removes the stale work folders in `dir` whose name starts with `prefix`
// (the process being the number after the last `marker`), except those
// `keep` holds on to; the number removed. Folders of live or recent
// processes, of other users, links and anything not named like ours are
// left alone.
size_t remove_stale_work_dirs(const std::string& dir, std::string_view prefix, std::string_view marker,
                              const std::function<bool(const std::string& path)>& keep = nullptr);

// One process-wide mutex per file path (the path as given, made absolute and
// normalised lexically: "a/../a/f" and "a/f" share one). Symbolic links are
// not resolved. Hold it across a whole read-modify-write cycle; it is not
// recursive.
std::mutex& lock_for(const std::string& path);

// The lock of one read-modify-write cycle on a file, for threads and for
// other processes alike: the mutex of lock_for(path), then an exclusive flock
// on the lock file ".<name>.lock" beside the file (created 0600 and kept).
// Both are released when it goes out of scope.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept : held_(std::move(other.held_)), fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  friend Result<FileLock> lock_file(const std::string& path, mode_t dir_mode);
  friend FileLock lock_file_for_reading(const std::string& path);
  FileLock(std::unique_lock<std::mutex> held, int fd) : held_(std::move(held)), fd_(fd) {}
  std::unique_lock<std::mutex> held_;
  int fd_ = -1;
};
// Takes the lock, waiting for threads and processes that hold it. A missing
// folder for the file is created with `dir_mode`, as the write would. Errors
// are os_error_text.
Result<FileLock> lock_file(const std::string& path, mode_t dir_mode = 0700);
// The lock of a read, which only keeps the read from falling between the
// read and the write of a writer's cycle: the same mutex, then a shared flock
// on the lock file when one is there. A read never creates the lock file or
// its folder, and one that cannot open or lock the file (a read-only folder
// left by another user, something else at its path) reads without it: files
// are replaced atomically, so it still reads a whole file. Never fails.
FileLock lock_file_for_reading(const std::string& path);
// Where the lock file of `path` lives.
std::string lock_file_path(const std::string& path);

// Copies the folder `source` into `target` (created with its parents; what
// is there already and not overwritten stays). Folders whose name `skip`
// accepts are left out. Files keep their permission bits. A symbolic link is
// copied as the file it points to, but only when that file lies inside
// `source` (links resolved): a link that leads out of it fails with
// "symbolic link leads out of the <what>: <link path>", a link to a folder or
// to nothing with the system's error. A FIFO, a socket or a device (or a
// link to one) is refused at once with not_regular_text, never waited on.
// The copy ends at the first error and whatever was copied before stays.
Status copy_tree(const std::string& source, const std::string& target,
                 const std::function<bool(std::string_view folder_name)>& skip, std::string_view what);

}  // namespace marlune::fs
