// The gateway folder holds the token and credentials: whichever command is
// the first to write into a fresh home, the folder it makes is private.
#include "gateway/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "command/command.hpp"
#include "commands/agents/workspace.hpp"
#include "commands/cron/store.hpp"
#include "commands/skills/skill_archive.hpp"
#include "commands/skills/skill_files.hpp"
#include "commands/skills/skills.hpp"
#include "unit/core/runner_env.hpp"
#include "unit/core/zip/zip_builder.hpp"

namespace marlune::gateway {
namespace {

using json::Value;
using testing::file_mode;
using testing::write_text;
namespace stdfs = std::filesystem;

class GatewayHome : public testing::RunnerEnv {
 protected:
  void TearDown() override {
    // The export case points the bundled skills folder at a test path; clearing it here keeps that
    // override out of later tests.
    skills::set_bundled_skills_dir_override(std::nullopt);
    RunnerEnv::TearDown();
  }
  std::string gateway_home() const { return home_ + "/.brimhold"; }
  // Turns a command's Reply into a Status, keeping the error of a failed reply and dropping the
  // payload of a successful one.
  static Status call(command::Reply (*fn)(const command::Args&), Value args) {
    auto r = fn(command::Args("cmd", std::move(args)));
    if (!r) return std::move(r).take_err();
    return {};
  }
};

TEST_F(GatewayHome, TheFirstWriterMakesItPrivate) {
  struct Case {
    const char* what;
    std::function<Status(const std::string& base)> first_write;
  };
  // Each case is a different command writing first into a home that has no gateway folder;
  // whichever it is, the folder it makes must end up 0700.
  const Case cases[] = {
      {"skill creation",
       [](const std::string&) {
         return call(&skills::create_skill, {{"params", {{"name", "first"}, {"description", "d"}}}});
       }},
      {"skill import",
       [](const std::string& base) {
         const std::string zip = base + "/in.zip";
         write_text(zip, zip::testing::build_zip({{"first/SKILL.md", "---\nname: first\n---\nBody\n"}}));
         return call(&skills::install_skill_from_zip, {{"params", {{"zipPath", zip}}}});
       }},
      {"skill export to the default folder",
       [](const std::string& base) {
         write_text(base + "/bundled/first/SKILL.md", "---\nname: first\ndescription: d\n---\nBody\n");
         skills::set_bundled_skills_dir_override(base + "/bundled");
         return call(&skills::export_skill, {{"params", {{"skillId", "first"}}}});
       }},
      {"job store save", [](const std::string&) { return cron::save_cron_store(cron::CronStoreFile{}); }},
      {"agent workspace inside the gateway folder",
       [](const std::string&) {
         return agents::create_workspace_files(get_gateway_home() + "/workspace-first", "first", std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Deleting the gateway folder before each case makes every case the first writer.
    stdfs::remove_all(gateway_home(), ec);
    stdfs::remove_all(base_ + "/bundled", ec);
    skills::set_bundled_skills_dir_override(base_ + "/bundled");
    auto st = c.first_write(base_);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(file_mode(gateway_home()), 0700u);
  }
}

TEST_F(GatewayHome, AnExistingFolderKeepsItsModeAndOutsidePathsLeaveItAlone) {
  struct Case {
    const char* what;
    bool exists_before;
    std::string dir;
    mode_t want;  // 0: the gateway folder is still missing
  };
  // An unnormalised path such as home_ + "//.brimhold/./a/../skills" still counts as below the
  // gateway folder. A sibling such as ".brimhold-other" shares its text prefix without being below
  // it, so like a path under base_ it leaves the folder missing (want 0).
  const Case cases[] = {
      {"existing 0755 folder stays 0755", true, gateway_home() + "/skills/x", 0755},
      {"missing folder, path below it", false, gateway_home() + "/exports", 0700},
      {"missing folder, the folder itself", false, gateway_home(), 0700},
      {"unnormalised path below it", false, home_ + "//.brimhold/./a/../skills", 0700},
      {"a path outside does not make it", false, base_ + "/elsewhere/exports", 0},
      {"a sibling with the same prefix does not make it", false, home_ + "/.brimhold-other/x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    stdfs::remove_all(gateway_home(), ec);
    if (c.exists_before) {
      // The existing folder is made 0755 first, so the case can show that create_gateway_dirs
      // keeps the mode an existing folder already has.
      stdfs::create_directories(gateway_home());
      ::chmod(gateway_home().c_str(), 0755);
    }
    auto st = create_gateway_dirs(c.dir);
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(stdfs::is_directory(c.dir));
    // The target itself is always made; only the mode of the gateway folder depends on the case,
    // with 0 meaning the folder is still missing.
    EXPECT_EQ(file_mode(gateway_home()), c.want);
  }
}

}  // namespace
}  // namespace marlune::gateway
