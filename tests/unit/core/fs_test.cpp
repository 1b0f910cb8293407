#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/processes.hpp"
#include "support/stale_clock.hpp"

namespace marlune::fs {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlune-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_mask_ = umask(022);
  }
  void TearDown() override {
    umask(old_mask_);
    std::error_code ec;
    stdfs::permissions(dir_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(dir_, ec);
  }
  std::string p(const std::string& rel) const { return dir_ + "/" + rel; }
  void put(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(write_file_creating_dirs(p(rel), content).ok());
  }
  static mode_t mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Names in a folder, so tests can see that no temporary file is left.
  std::vector<std::string> names(const std::string& rel = "") const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(rel.empty() ? dir_ : p(rel))) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
  mode_t old_mask_ = 022;
};

TEST(OsErrorText, SystemDescriptionAndNumber) {
  struct Case {
    int errnum;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {EACCES, "Permission denied (os error 13)"},
      {ENOTDIR, "Not a directory (os error 20)"},
      {EISDIR, "Is a directory (os error 21)"},
      {EEXIST, "File exists (os error 17)"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_error_text(c.errnum), c.text);
  EXPECT_TRUE(is_missing_errno(ENOENT));
  EXPECT_TRUE(is_missing_errno(ENOTDIR));
  EXPECT_FALSE(is_missing_errno(EACCES));
  EXPECT_FALSE(is_missing_errno(EISDIR));
}

TEST_F(FsTest, ReadTellsMissingFromUnreadable) {
  put("file", "内容\n");
  put("empty", "");
  stdfs::create_directory(p("folder"));
  stdfs::create_symlink("loop", p("loop"));
  stdfs::create_symlink("gone", p("dangling"));
  enum Kind { Content, Missing, Error };
  struct Case {
    std::string rel;
    Kind kind;
    const char* text;  // content or error text
  };
  const Case cases[] = {
      {"file", Content, "内容\n"},
      {"empty", Content, ""},
      {"nothing", Missing, ""},
      {"no/such/folder/file", Missing, ""},
      {"dangling", Missing, ""},
      {"file/under", Missing, ""},  // ENOTDIR: a file where a folder should be
      {"folder", Error, "Is a directory (os error 21)"},
      {"loop", Error, "Too many levels of symbolic links (os error 40)"},
      {std::string("file\0.bak", 9), Error, "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string path = p(c.rel);
    auto r = read_file_if_exists(path);
    auto whole = read_file(path);
    switch (c.kind) {
      case Content:
        ASSERT_TRUE(r.ok() && r->has_value());
        EXPECT_EQ(**r, c.text);
        ASSERT_TRUE(whole.ok());
        EXPECT_EQ(*whole, c.text);
        break;
      case Missing:
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r->has_value());
        ASSERT_FALSE(whole.ok());
        EXPECT_EQ(whole.error(), "No such file or directory (os error 2)");
        break;
      case Error:
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
        ASSERT_FALSE(whole.ok());
        EXPECT_EQ(whole.error(), c.text);
        break;
    }
  }
}

// Root reads every file, so the read runs in a child without root's rights.
TEST_F(FsTest, UnreadableFileIsAnErrorNotMissing) {
  put("secret", "x");
  chmod(p("secret").c_str(), 0);
  chmod(dir_.c_str(), 0755);
  EXPECT_TRUE(testing::holds_without_privileges([&] {
    auto r = read_file_if_exists(p("secret"));
    return !r.ok() && r.error() == "Permission denied (os error 13)";
  })) << "an unreadable file read as missing or as text";
}

TEST_F(FsTest, WriteCreatesFoldersAndSetsModes) {
  struct Case {
    const char* rel;
    bool secret;
    mode_t file_mode;  // requested for a plain write
    mode_t want_file;
    mode_t want_dirs;  // of the folders the write made
  };
  const Case cases[] = {
      {"a/b/c.txt", false, 0666, 0644, 0755},
      {"plain/d.txt", false, 0640, 0640, 0755},
      {"home/.brimhold/identity/device.json", true, 0, 0600, 0700},
      {"top.json", true, 0, 0600, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto s = c.secret ? write_secret_file(p(c.rel), "{}") : write_file_creating_dirs(p(c.rel), "{}", c.file_mode);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(*read_file(p(c.rel)), "{}");
    EXPECT_EQ(mode_of(p(c.rel)), c.want_file);
    for (auto d = stdfs::path(p(c.rel)).parent_path(); d != stdfs::path(dir_); d = d.parent_path()) {
      EXPECT_EQ(mode_of(d), c.want_dirs) << d;
    }
  }
}

TEST_F(FsTest, ExistingFileAndFolderKeepTheirModes) {
  stdfs::create_directory(p("gw"));
  chmod(p("gw").c_str(), 0750);
  put("gw/brimhold.json", "old");
  chmod(p("gw/brimhold.json").c_str(), 0604);
  ASSERT_TRUE(write_secret_file(p("gw/brimhold.json"), "new").ok());
  EXPECT_EQ(*read_file(p("gw/brimhold.json")), "new");
  EXPECT_EQ(mode_of(p("gw/brimhold.json")), 0604u);
  EXPECT_EQ(mode_of(p("gw")), 0750u);

  put("gw/cfg", "old");
  chmod(p("gw/cfg").c_str(), 0600);
  ASSERT_TRUE(write_file_creating_dirs(p("gw/cfg"), "new").ok());
  EXPECT_EQ(mode_of(p("gw/cfg")), 0600u);
  EXPECT_EQ(names("gw"), (std::vector<std::string>{"brimhold.json", "cfg"}));
}

TEST_F(FsTest, SymbolicLinksAreFollowed) {
  struct Case {
    const char* link;
    const char* points_to;  // as stored in the link
    const char* real;       // the file that must receive the content
  };
  const Case cases[] = {
      {"l1", "real1.json", "real1.json"},
      {"l2", "sub/real2.json", "sub/real2.json"},
      {"l3", "l1", "real1.json"},             // a chain
      {"l4", "later/new.json", "later/new.json"},  // dangling: the target is created
  };
  put("real1.json", "old");
  put("sub/real2.json", "old");
  for (const auto& c : cases) stdfs::create_symlink(c.points_to, p(c.link));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string content = std::string("via ") + c.link;
    ASSERT_TRUE(write_file_creating_dirs(p(c.link), content).ok());
    EXPECT_TRUE(stdfs::is_symlink(p(c.link)));
    EXPECT_EQ(*read_file(p(c.real)), content);
  }
  const auto abs_target = p("abs.json");
  stdfs::create_symlink(abs_target, p("labs"));
  ASSERT_TRUE(write_file_creating_dirs(p("labs"), "absolute").ok());
  EXPECT_EQ(*read_file(abs_target), "absolute");
}

TEST_F(FsTest, WriteErrorsLeaveNothingBehind) {
  stdfs::create_directory(p("folder"));
  put("file", "keep");
  struct Case {
    std::string rel;
    const char* error;
  };
  const Case cases[] = {
      {"folder", "Is a directory (os error 21)"},
      {std::string("file\0x", 6), "Invalid argument (os error 22)"},
      {"folder/", "Is a directory (os error 21)"},
      {"file/under.json", "File exists (os error 17)"},
      {"file/deeper/under.json", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto s = write_file_creating_dirs(p(c.rel), "x");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
  }
  EXPECT_EQ(*read_file(p("file")), "keep");
  EXPECT_EQ(names(), (std::vector<std::string>{"file", "folder"}));

  // Something that is not a regular file is written to, never replaced.
  ASSERT_EQ(mkfifo(p("folder/pipe").c_str(), 0600), 0);
  const auto s = write_file_creating_dirs(p("folder/pipe"), "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "No such device or address (os error 6)");
  struct stat st;
  ASSERT_EQ(lstat(p("folder/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(names("folder"), std::vector<std::string>{"pipe"});
}

TEST_F(FsTest, CreateDirs) {
  ASSERT_TRUE(create_dirs(p("x/y/z"), 0700).ok());
  EXPECT_EQ(mode_of(p("x")), 0700u);
  EXPECT_EQ(mode_of(p("x/y/z")), 0700u);
  EXPECT_TRUE(create_dirs(p("x/y"), 0700).ok());  // already there
  EXPECT_TRUE(create_dirs(p("x//y/./z/"), 0700).ok());
  EXPECT_TRUE(create_dirs("", 0700).ok());
}

// A reader running beside the writer sees the old or the new file, whole,
// never a truncated or mixed one.
TEST_F(FsTest, ReplaceIsAtomicForAConcurrentReader) {
  const std::string a(64 * 1024, 'a');
  const std::string b(96 * 1024, 'b');
  const std::string path = p("store/jobs.json");
  put("store/jobs.json", a);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load() || reads.load() == 0) {
      auto r = read_file(path);
      if (!r.ok() || (*r != a && *r != b)) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(write_file_creating_dirs(path, i % 2 ? a : b).ok());
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(names("store"), std::vector<std::string>{"jobs.json"});
}

TEST(LockFor, OneMutexPerNormalisedPath) {
  std::string cwd = stdfs::current_path().string();
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"a/../a/f", "a/f", true},
      {"./a//f", "a/f", true},
      {cwd + "/a/f", "a/f", true},
      {"/x/./y/", "/x/y", true},
      {"/x/y/../../x/y", "//x//y", true},
      {"a/f", "a/g", false},
      {"a/f", "/a/f", cwd == "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(&lock_for(c.a) == &lock_for(c.b), c.same);
  }
}

// Read-modify-write cycles under the lock never lose an update, whichever
// spelling of the path each thread uses.
TEST_F(FsTest, LockSerialisesReadModifyWrite) {
  put("counter", "0");
  stdfs::create_directory(p("sub"));
  const std::string spellings[] = {p("counter"), p("./counter"), p("sub/../counter"), dir_ + "//counter"};
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (const auto& path : spellings) {
    threads.emplace_back([path] {
      for (int i = 0; i < kPerThread; ++i) {
        std::lock_guard lk(lock_for(path));
        auto text = read_file(path);
        ASSERT_TRUE(text.ok()) << text.error();
        const int n = std::stoi(*text);
        ASSERT_TRUE(write_file_creating_dirs(path, std::to_string(n + 1)).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*read_file(p("counter")), std::to_string(kPerThread * 4));
}

using testing::dead_pid;
using testing::kPastStaleAge;
using testing::StaleClockAhead;

// Saves killed half-way leave temporary files; the next write in the folder
// removes those of processes that are gone, and nothing else.
TEST_F(FsTest, StaleTemporaryFilesAreRemovedByTheNextWrite) {
  const pid_t gone = dead_pid();
  const std::string alive = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  const std::string dead = std::to_string(gone);
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {".brimhold.json.tmp-" + dead + "-1a2b3c", true},
      {".env.tmp-" + dead + "-ff", true},
      {".brimhold.json.tmp-" + alive + "-1a2b", false},  // its writer may still be at it
      {".brimhold.json.tmp-" + self + "-1a2b", false},   // one of our own threads
      {".brimhold.json.tmp-" + dead + "-xyz", false},    // not a name we make
      {".brimhold.json.tmp-" + dead, false},
      {"brimhold.json.tmp-" + dead + "-ab", false},
      {".tmp-" + dead + "-ab", false},
      {"notes.txt", false},
  };
  // Written directly: a write of ours would already clear them away.
  for (const auto& c : cases) std::ofstream(p(c.name)) << "half a save";
  stdfs::create_directory(p(".sub.tmp-" + dead + "-ab"));  // a folder is never ours
  StaleClockAhead later(kPastStaleAge);
  put("other", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stdfs::exists(p(c.name)), !c.removed);
  }
  EXPECT_TRUE(stdfs::is_directory(p(".sub.tmp-" + dead + "-ab")));
  EXPECT_EQ(remove_stale_temp_files(dir_), 0u);
}

// A writer killed in the middle of saves, again and again: what it leaves
// behind is gone after the next save.
TEST_F(FsTest, KilledWritersLeaveNothingAfterTheNextSave) {
  const std::string big(1 << 20, 'x');
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) (void)write_secret_file(p("brimhold.json"), big);
    }
    ::usleep(static_cast<useconds_t>(3000 + 1000 * round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  StaleClockAhead later(kPastStaleAge);
  ASSERT_TRUE(write_secret_file(p("brimhold.json"), "{}").ok());
  EXPECT_EQ(names(), (std::vector<std::string>{"brimhold.json"}));
}

// A process id we cannot see may be a live writer in another process
// namespace sharing this home: what it left goes only once its process is
// gone here AND nothing in it has changed for the stale age.
TEST_F(FsTest, LeftoversGoOnlyWhenTheirProcessIsGoneAndTheyAreOld) {
  const std::string dead = std::to_string(dead_pid());
  const std::string alive = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool folder;
    std::chrono::minutes ahead;  // how far the clock is moved past the writes
    bool removed;
  };
  const auto fresh = std::chrono::minutes(0);
  const auto nine = std::chrono::minutes(9);
  const Case cases[] = {
      {".brimhold.json.tmp-" + dead + "-31000ab", false, fresh, false},
      {".brimhold.json.tmp-" + dead + "-31000ab", false, nine, false},
      {".brimhold.json.tmp-" + dead + "-31000ab", false, kPastStaleAge, true},
      {".brimhold.json.tmp-" + alive + "-31000ab", false, kPastStaleAge, false},
      {".x.import-" + dead + "-a1B2c3", true, fresh, false},
      {".x.import-" + dead + "-a1B2c3", true, nine, false},
      {".x.import-" + dead + "-a1B2c3", true, kPastStaleAge, true},
      {".x.import-" + alive + "-a1B2c3", true, kPastStaleAge, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " +" + std::to_string(c.ahead.count()) + " min");
    stdfs::remove_all(p(c.name));
    if (c.folder) {
      stdfs::create_directories(p(c.name + "/deep/er"));
      std::ofstream(p(c.name + "/deep/er/file")) << "unpacked";
    } else {
      std::ofstream(p(c.name)) << "half a save";
    }
    StaleClockAhead later(c.ahead);
    const size_t removed = c.folder ? remove_stale_work_dirs(dir_, ".", ".import-") : remove_stale_temp_files(dir_);
    EXPECT_EQ(removed, c.removed ? 1u : 0u);
    EXPECT_EQ(stdfs::exists(p(c.name)), !c.removed);
  }

  // A folder counts as changed when anything deep inside it does.
  const std::string work = ".y.import-" + dead + "-Zz9yX8";
  stdfs::create_directories(p(work + "/deep/er"));
  const auto old_time = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* rel : {"", "/deep", "/deep/er"}) stdfs::last_write_time(p(work + rel), old_time);
  std::ofstream(p(work + "/deep/er/still-writing")) << "x";
  stdfs::last_write_time(p(work + "/deep/er"), old_time);
  EXPECT_EQ(remove_stale_work_dirs(dir_, ".", ".import-"), 0u);
  EXPECT_TRUE(stdfs::exists(p(work)));
  stdfs::last_write_time(p(work + "/deep/er/still-writing"), old_time);
  EXPECT_EQ(remove_stale_work_dirs(dir_, ".", ".import-"), 1u);
  EXPECT_FALSE(stdfs::exists(p(work)));

  // What `keep` holds on to stays, however old.
  stdfs::create_directories(p(work));
  StaleClockAhead later(kPastStaleAge);
  EXPECT_EQ(remove_stale_work_dirs(dir_, ".", ".import-", [&](const std::string& path) { return path == p(work); }),
            0u);
  EXPECT_TRUE(stdfs::exists(p(work)));
}

TEST_F(FsTest, FileLockKeepsOtherProcessesOut) {
  put("counter", "0");
  constexpr int kProcesses = 4, kEach = 50;
  std::vector<pid_t> kids;
  for (int k = 0; k < kProcesses; ++k) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        auto lock = lock_file(p("counter"));
        if (!lock) ::_exit(2);
        auto text = read_file(p("counter"));
        if (!text) ::_exit(3);
        if (!write_file_creating_dirs(p("counter"), std::to_string(std::stoi(*text) + 1)).ok()) ::_exit(4);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(*read_file(p("counter")), std::to_string(kProcesses * kEach));
  // The lock file sits beside the file, private, and stays.
  EXPECT_EQ(lock_file_path(p("counter")), p(".counter.lock"));
  EXPECT_EQ(mode_of(p(".counter.lock")), 0600u);
}

TEST_F(FsTest, FileLockMakesTheFolderAndRefusesBadPaths) {
  {
    auto lock = lock_file(p("new/deeper/brimhold.json"));
    ASSERT_TRUE(lock.ok()) << lock.error();
    EXPECT_EQ(mode_of(p("new")), 0700u);
    EXPECT_EQ(mode_of(p("new/deeper")), 0700u);
  }
  put("afile", "x");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"", "No such file or directory (os error 2)"},
      {p("dir/"), "Is a directory (os error 21)"},
      {p("afile/x"), "File exists (os error 17)"},
      {p("a") + std::string(1, '\0') + "b", "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto lock = lock_file(c.path);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error(), c.error);
  }
  // The lock is free again once its holder is gone.
  { auto again = lock_file(p("new/deeper/brimhold.json")); EXPECT_TRUE(again.ok()); }
}

// A reader shares the lock file with the writers when it is there, and
// otherwise reads without it: it creates nothing and never fails.
TEST_F(FsTest, ReaderLockCreatesNothingAndSharesTheLockFile) {
  put("afile", "x");
  ASSERT_EQ(::mkdir(p("withdir").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(p("withdir/.f.lock").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"no folder", p("missing/deeper/f")},
      {"a folder without a lock file", p("f")},
      {"a folder where the lock file goes", p("withdir/f")},
      {"a file used as a folder", p("afile/f")},
      {"a path ending in a slash", p("dir/")},
      {"an empty path", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = names();
    { const FileLock lock = lock_file_for_reading(c.path); }
    EXPECT_EQ(names(), before);
    EXPECT_FALSE(stdfs::exists(p(".f.lock")));
    EXPECT_TRUE(stdfs::is_directory(p("withdir/.f.lock")));
  }
  // With the lock file there, a reader holds it shared: another reader gets
  // in, a writer waits.
  { auto made = lock_file(p("f")); ASSERT_TRUE(made.ok()); }
  const FileLock reading = lock_file_for_reading(p("f"));
  const UniqueFd other(::open(p(".f.lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(other.fd, 0);
  EXPECT_EQ(::flock(other.fd, LOCK_SH | LOCK_NB), 0);
  ::flock(other.fd, LOCK_UN);
  EXPECT_NE(::flock(other.fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
}

}  // namespace
}  // namespace marlune::fs

namespace marlune::fs {
namespace {

// What counts as "something is there": a dangling link is there for the
// entry itself and not for what it names; a file used as a folder means
// nothing is there; an error that hides the entry (a loop of links) counts as
// there, so that no caller overwrites what it could not see.
TEST_F(FsTest, ExistsTellsStatFromLstat) {
  put("file", "x");
  ASSERT_EQ(::mkdir(p("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("file", p("to-file").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", p("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop", p("loop").c_str()), 0);
  const std::string long_name(300, 'n');
  struct Case {
    std::string rel;
    bool stat, lstat, dir;
    const char* entry;  // entry_exists: "yes", "no" or the start of its error
  };
  const Case cases[] = {
      {"file", true, true, false, "yes"},
      {"dir", true, true, true, "yes"},
      {"to-file", true, true, false, "yes"},
      {"dangling", false, true, false, "no"},
      {"missing", false, false, false, "no"},
      {"file/below", false, false, false, "no"},  // ENOTDIR
      {"loop", true, true, false, "Too many levels of symbolic links"},  // ELOOP on stat, the link itself for lstat
      {"loop/below", true, true, false, "Too many levels of symbolic links"},  // ELOOP on both
      {long_name, true, true, false, "File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel.substr(0, 20));
    EXPECT_EQ(exists_stat(p(c.rel)), c.stat);
    EXPECT_EQ(exists_lstat(p(c.rel)), c.lstat);
    EXPECT_EQ(is_dir_stat(p(c.rel)), c.dir);
    const auto entry = entry_exists(p(c.rel));
    const std::string got = !entry ? entry.error() : *entry ? "yes" : "no";
    EXPECT_EQ(got.rfind(c.entry, 0), 0u) << got;
  }
}

TEST(ParentOf, AsDirnameGivesIt) {
  struct Case {
    const char* path;
    const char* parent;
  };
  const Case cases[] = {
      {"a/b", "a"}, {"/a/b/c", "/a/b"}, {"/a", "/"}, {"/", "/"},
      {"name", "."}, {"", "."}, {"a/b/", "a/b"}, {"./x", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent_of(c.path), c.parent);
  }
}

TEST_F(FsTest, RealPathResolvesLinksAndFailsOnMissing) {
  put("d/file", "x");
  ASSERT_EQ(::symlink("d", p("link").c_str()), 0);
  const std::string real_dir = std::filesystem::canonical(dir_).string();
  auto got = real_path(p("link/./file"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, real_dir + "/d/file");
  auto missing = real_path(p("d/none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));
}

TEST_F(FsTest, BareNamesWriteAndLockInTheWorkingFolder) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  const Status written = write_file_creating_dirs("bare", "text");
  const std::string lock = lock_file_path("bare");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(lock, ".bare.lock");
  auto back = read_file(p("bare"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "text");
}

}  // namespace
}  // namespace marlune::fs

namespace marlune::fs {
namespace {

// A reader never waits on a FIFO, whether or not something holds its other
// end, and never takes one (or a device) for a file that happens to be empty.
TEST_F(FsTest, ReadersRefuseWhatIsNotAFileWithoutWaiting) {
  const std::string fifo = dir_ + "/events.pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::with_and_without_a_silent_writer(fifo, [&] {
    auto whole = testing::answer_in_child([&] {
      auto r = read_file_if_exists(fifo);
      return r ? std::string(*r ? "read: " + **r : "missing") : r.error();
    });
    auto blocks = testing::answer_in_child([&] {
      auto r = read_file_blocks_if_exists(fifo, [](std::string_view) { return true; });
      return r ? std::string(*r ? "read" : "missing") : r.error();
    });
    ASSERT_TRUE(whole && blocks) << "a read waited";
    EXPECT_EQ(*whole, fifo + " is a FIFO, not a regular file");
    EXPECT_EQ(*blocks, fifo + " is a FIFO, not a regular file");
  });
  auto device = read_file_if_exists("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), "/dev/null is a character device, not a regular file");
  // A folder still answers the system's own text.
  auto folder = read_file_if_exists(dir_);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("Is a directory"), std::string::npos) << folder.error();
}

}  // namespace
}  // namespace marlune::fs
