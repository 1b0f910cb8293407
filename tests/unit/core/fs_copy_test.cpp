/*
 * Tests copy_tree in a fresh temporary folder per test. Each test builds a source tree with put,
 * then calls copy_tree with a name-skipping predicate (or nullptr) and a label for its errors, and
 * checks both the destination and the error text. The special-file cases run the copy through
 * answer_in_child, and an empty answer counts as a copy that did not answer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/fs.hpp"
#include "support/processes.hpp"

namespace marlune::fs {
namespace {

namespace stdfs = std::filesystem;

class CopyTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, and a failing ASSERT here stops the test before it
    // uses dir_.
    char tmpl[] = "/tmp/marlune-copy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  static void put(const std::string& path, const std::string& text, stdfs::perms mode = stdfs::perms(0644)) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path) << text;
    stdfs::permissions(path, mode);
  }
  static std::string get(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

// Expects skipping by exact entry name at any depth, existing destination files kept, modes
// copied, and a link inside the tree copied as a regular file holding its target's content.
TEST_F(CopyTreeTest, SkipsTheNamedFoldersKeepsModesAndReplacesInnerLinks) {
  const std::string src = dir_ + "/src";
  put(src + "/a.txt", "a");
  put(src + "/bin/run", "run", stdfs::perms(0750));
  put(src + "/cache/big", "skip me");
  put(src + "/deep/cache/big", "skip me too");
  // Only the folder named cache is skipped, since the predicate sees whole names and cache.txt
  // does not match.
  put(src + "/cache.txt", "a file named like the folder stays");
  stdfs::create_symlink("a.txt", src + "/alias");
  const std::string dst = dir_ + "/out/dst";
  // The destination already exists with a file of its own, which the copy must leave in place.
  put(dst + "/kept", "kept");

  auto skip = [](std::string_view name) { return name == "cache"; };
  ASSERT_TRUE(copy_tree(src, dst, skip, "test folder").ok());

  struct Case {
    const char* path;
    bool present;
    const char* text;
  };
  const Case cases[] = {
      {"/a.txt", true, "a"},         {"/bin/run", true, "run"},
      {"/cache", false, ""},         {"/deep/cache", false, ""},
      {"/cache.txt", true, "a file named like the folder stays"},
      {"/alias", true, "a"},         {"/kept", true, "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(stdfs::exists(dst + c.path), c.present);
    if (c.present) {
      EXPECT_EQ(get(dst + c.path), c.text);
    }
  }
  EXPECT_FALSE(stdfs::is_symlink(dst + "/alias"));
  // Masking with perms::all compares only the permission bits, not the file type or other status
  // bits.
  EXPECT_EQ(stdfs::status(dst + "/bin/run").permissions() & stdfs::perms::all, stdfs::perms(0750));
}

// Every refused link must fail the whole copy and leave no s in the destination.
TEST_F(CopyTreeTest, LinksLeavingTheFolderEndTheCopy) {
  put(dir_ + "/outside", "secret");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> add;
    const char* error_part;
  };
  const Case cases[] = {
      {"absolute link out", [&](const std::string& d) { stdfs::create_symlink(dir_ + "/outside", d + "/s"); },
       "symbolic link leads out of the test folder: "},
      {"relative link out", [&](const std::string& d) { stdfs::create_symlink("../outside", d + "/s"); },
       "symbolic link leads out of the test folder: "},
      {"link to a folder", [&](const std::string& d) { stdfs::create_symlink("sub", d + "/s"); }, "(os error 21)"},
      {"dangling link", [&](const std::string& d) { stdfs::create_symlink("nowhere", d + "/s"); }, "(os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // &c - cases is the case index, 0 to 3, so each case gets its own bad-N source and bad-N-copy.
    const std::string src = dir_ + "/bad-" + std::to_string(&c - cases);
    put(src + "/sub/f", "f");
    c.add(src);
    auto st = copy_tree(src, src + "-copy", nullptr, "test folder");
    ASSERT_FALSE(st.ok());
    // Links that leave the tree name the label given; a link to a folder gives EISDIR (21) and a
    // dangling one ENOENT (2).
    EXPECT_NE(st.error().find(c.error_part), std::string::npos) << st.error();
    EXPECT_FALSE(stdfs::exists(src + "-copy/s"));
  }
  // A missing source folder fails with the ENOENT text as well.
  auto missing = copy_tree(dir_ + "/none", dir_ + "/none-copy", nullptr, "test folder");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

// A unix socket file at `path` (the socket itself is closed again).
void make_socket_file(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL left by the zeroed addr, so the path must be
  // strictly shorter than it.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  // bind creates the socket file on disk, and it stays there after close.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

// What is not a regular file is refused at once, by its path and kind: the
// copy never waits on a FIFO, with or without a writer, and never copies
// one as an empty file.
TEST_F(CopyTreeTest, FilesThatAreNotRegularAreRefusedWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> add;  // adds the special file to the folder
    std::string error;                            // after the folder's path
  };
  // The second case stores the writer end here, and the loop closes it after each copy so no
  // writer outlives its case.
  int writer = -1;
  const Case cases[] = {
      {"FIFO without a writer", [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/p").c_str(), 0600), 0); },
       "/p is a FIFO, not a regular file"},
      {"FIFO with a writer that sends nothing",
       [&](const std::string& d) {
         ASSERT_EQ(::mkfifo((d + "/p").c_str(), 0600), 0);
         // O_RDWR opens a FIFO without waiting for a reader and keeps a writer end open that never
         // sends anything.
         writer = ::open((d + "/p").c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(writer, 0);
       },
       "/p is a FIFO, not a regular file"},
      {"link to a FIFO in a folder the copy leaves out",
       [](const std::string& d) {
         stdfs::create_directories(d + "/skipped");
         ASSERT_EQ(::mkfifo((d + "/skipped/p").c_str(), 0600), 0);
         // Even though the folder holding the FIFO is skipped, the link to it is followed and
         // refused, with the error naming skipped/p.
         stdfs::create_symlink("skipped/p", d + "/l");
       },
       "/skipped/p is a FIFO, not a regular file"},
      {"socket", [](const std::string& d) { make_socket_file(d + "/p"); }, "/p is a socket, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir_ + "/special-" + std::to_string(&c - cases);
    put(src + "/sub/f", "f");
    c.add(src);
    const std::string real = stdfs::canonical(src).string();
    auto answer = testing::answer_in_child([&] {
      auto st = copy_tree(src, src + "-copy", [](std::string_view n) { return n == "skipped"; }, "test folder");
      // A success returns "copied", so a copy that did not refuse fails the comparison rather than
      // passing unnoticed.
      return st ? std::string("copied") : st.error();
    });
    if (writer >= 0) ::close(writer);
    writer = -1;
    if (!answer) {
      ADD_FAILURE() << "the copy did not answer";
      continue;
    }
    EXPECT_TRUE(*answer == src + c.error || *answer == real + c.error) << *answer;
    EXPECT_FALSE(stdfs::exists(src + "-copy/p"));
    EXPECT_FALSE(stdfs::exists(src + "-copy/l"));
  }
}

}  // namespace
}  // namespace marlune::fs
