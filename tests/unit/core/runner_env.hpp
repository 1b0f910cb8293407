/*
 * SetUp makes a fresh folder under /tmp holding home and root, saves every variable in kSaved,
 * then sets HOME and PATH, unsets every variable in kCleared and hands root_ to process. TearDown
 * undoes this in order: the process hooks first, then each saved variable is set back or unset,
 * and last the folder is removed. Derived tests may use base_, home_ and root_ only between these
 * two calls.
 */
#pragma once
// A sandbox for tests that run outside programs or touch the gateway folder:
// a temporary HOME, a temporary root for the fixed tool folders, and the
// environment restored afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "core/process.hpp"

namespace marlune::testing {

namespace stdfs = std::filesystem;

// The absolute path comes from the MARLUNE_SOURCE_DIR compile definition, so it works from any
// working directory.
inline std::string fake_brimhold_path() { return std::string(MARLUNE_SOURCE_DIR) + "/tests/fakes/brimhold"; }

// Missing parent folders are created first, and the chmod after writing gives the exact mode
// whether or not the file already existed.
inline void write_text(const std::string& path, const std::string& content, mode_t mode = 0644) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps only the permission, setuid, setgid and sticky bits; when stat fails it returns 0, so a
// missing file reads as mode 0.
inline mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class RunnerEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlune-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    home_ = base_ + "/home";
    root_ = base_ + "/root";
    stdfs::create_directories(home_);
    stdfs::create_directories(root_);
    for (const char* name : kSaved) {
      const char* v = std::getenv(name);
      // nullopt records that the variable was unset, so TearDown unsets it rather than setting it
      // to an empty text.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("HOME", home_.c_str(), 1);
    // Only system folders: no version manager or user folder of the machine
    // running the tests can hold a real tool.
    ::setenv("PATH", "/usr/bin:/bin", 1);
    for (const char* name : kCleared) ::unsetenv(name);
    process::set_locations_for_tests(process::Locations{root_, false});
  }

  void TearDown() override {
    process::set_locations_for_tests(std::nullopt);
    process::set_pause_hook_for_tests(nullptr);
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    stdfs::remove_all(base_, ec);
  }

  // Puts the stand-in tool at `path` (a symbolic link to it).
  void install_fake_tool(const std::string& path) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    stdfs::create_symlink(fake_brimhold_path(), path);
  }

  std::string base_, home_, root_;

 private:
  static constexpr const char* kSaved[] = {"HOME",
                                           "PATH",
                                           "MARLUNE_GATEWAY_TOKEN",
                                           "BRIMHOLD_GATEWAY_TOKEN",
                                           "BRIMHOLD_FAKE_RECORD",
                                           "BRIMHOLD_FAKE_SCENARIO",
                                           "BRIMHOLD_FAKE_STATE",
                                           "BRIMHOLD_FAKE_PORT",
                                           "BRIMHOLD_FAKE_GATEWAY_CMD"};
  static constexpr const char* kCleared[] = {"MARLUNE_GATEWAY_TOKEN", "BRIMHOLD_GATEWAY_TOKEN",
                                             "BRIMHOLD_FAKE_RECORD",  "BRIMHOLD_FAKE_SCENARIO",
                                             "BRIMHOLD_FAKE_STATE",   "BRIMHOLD_FAKE_PORT",
                                             "BRIMHOLD_FAKE_GATEWAY_CMD"};
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace marlune::testing
