#pragma once
// A throw-away machine for the installer, service and diagnostics tests:
// its own HOME, a PATH that holds only harmless system tools and the fakes a
// test puts there, the runner's fixed folders moved under the sandbox, and
// instant pauses. Elevation tools and package managers that a test did not
// ask for are never reachable; the ones it lists as forbidden are shims that
// record the call and fail loudly.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/installer/installer.hpp"
#include "commands/service/service.hpp"
#include "core/process.hpp"
#include "gateway/address.hpp"
#include "support/ports.hpp"

namespace marlune::testing {

namespace stdfs = std::filesystem;

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_all(const std::string& path, const std::string& content, bool exec = false) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  if (exec) ::chmod(path.c_str(), 0755);
}


class Sandbox {
 public:
  // System tools the scripts and commands may use for real.
  static constexpr const char* kSafeTools[] = {"bash", "sh",   "cat",   "mkdir", "rm",   "mktemp", "install",
                                               "grep", "cut",  "tr",    "tail",  "sleep", "env",   "ls",
                                               "touch", "chmod", "dirname", "readlink", "which", "true", "false"};

  explicit Sandbox(bool with_lsof = false) {
    char tmpl[] = "/tmp/marlune-svc-XXXXXX";
    dir = ::mkdtemp(tmpl);
    home = dir + "/home";
    root = dir + "/root";
    fakebin = dir + "/fakebin";
    sysbin = dir + "/sysbin";
    sysroot = dir + "/sysroot";
    calls_file = dir + "/calls.log";
    record_file = dir + "/cli-record.jsonl";
    for (const auto& d : {home, root, fakebin, sysbin, sysroot}) stdfs::create_directories(d);
    for (const char* t : kSafeTools) link_system_tool(t);
    if (with_lsof) link_system_tool("lsof");

    save_env("HOME");
    save_env("PATH");
    save_env("BRIMHOLD_FAKE_RECORD");
    save_env("BRIMHOLD_FAKE_SCENARIO");
    save_env("BRIMHOLD_FAKE_GATEWAY_CMD");
    save_env("BRIMHOLD_FAKE_PORT");
    save_env("MARLUNE_GATEWAY_TOKEN");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", (fakebin + ":" + sysbin).c_str(), 1);
    ::setenv("BRIMHOLD_FAKE_RECORD", record_file.c_str(), 1);
    ::unsetenv("BRIMHOLD_FAKE_SCENARIO");
    ::unsetenv("BRIMHOLD_FAKE_GATEWAY_CMD");
    ::unsetenv("BRIMHOLD_FAKE_PORT");
    ::unsetenv("MARLUNE_GATEWAY_TOKEN");

    process::set_locations_for_tests(process::Locations{root, false});
    installer::set_sandbox_for_tests(installer::ScriptSandbox{fakebin + ":" + sysbin, sysroot, root});
    process::set_pause_hook_for_tests([this](std::chrono::milliseconds d) {
      std::lock_guard lk(mu);
      pauses.push_back(d);
    });
    gateway::set_gateway_port_for_tests(free_port());
  }

  ~Sandbox() {
    end_sandbox_processes();
    process::set_pause_hook_for_tests(nullptr);
    process::set_locations_for_tests(std::nullopt);
    installer::set_sandbox_for_tests(std::nullopt);
    gateway::set_gateway_port_for_tests(std::nullopt);
    for (auto& [k, v] : saved_env) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }

  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  void link_system_tool(const std::string& name) {
    for (const char* d : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
      std::string p = std::string(d) + name;
      if (::access(p.c_str(), X_OK) == 0) {
        std::error_code ec;
        stdfs::create_symlink(p, sysbin + "/" + name, ec);
        return;
      }
    }
  }

  // A fake tool in front of everything else. Every call is recorded as one
  // line "<name> <args...>" in calls.log before `body` runs.
  void fake(const std::string& name, const std::string& body) {
    write_all(fakebin + "/" + name,
              "#!/bin/bash\nargs=\"$*\"\necho \"" + name + " ${args//$'\\n'/\\\\n}\" >> '" + calls_file + "'\n" + body + "\n",
              true);
  }
  // A tool that must not be called: it records the call and fails loudly.
  void forbid(const std::string& name) {
    fake(name, "echo \"UNEXPECTED CALL: " + name + " $*\" >&2\nexit 97");
  }

  // The stand-in gateway tool, found as the first fixed candidate.
  void install_cli(const std::string& scenario_json = "") {
    std::string target = root + "/usr/local/bin/brimhold";
    stdfs::create_directories(stdfs::path(target).parent_path());
    std::error_code ec;
    stdfs::create_symlink(std::string(MARLUNE_SOURCE_DIR) + "/tests/fakes/brimhold", target, ec);
    if (!scenario_json.empty()) ::setenv("BRIMHOLD_FAKE_SCENARIO", scenario_json.c_str(), 1);
  }

  std::vector<std::string> calls() const { return lines_of(calls_file); }
  std::vector<std::string> cli_records() const { return lines_of(record_file); }

  // Pauses that really wait, a fraction of their length, for tests that run
  // a real gateway process and need it to get going or go away.
  void use_short_real_pauses() {
    process::set_pause_hook_for_tests([this](std::chrono::milliseconds d) {
      {
        std::lock_guard lk(mu);
        pauses.push_back(d);
      }
      std::this_thread::sleep_for(d / 2);
    });
  }

  std::vector<std::chrono::milliseconds> recorded_pauses() {
    std::lock_guard lk(mu);
    return pauses;
  }

  std::string gateway_home() const { return home + "/.brimhold"; }

  std::string dir, home, root, fakebin, sysbin, sysroot, calls_file, record_file;

 private:
  static std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Detached children (a stand-in gateway, a fake that is still finishing)
  // carry this sandbox's record path in their environment: give them a
  // moment to end on their own, then stop them, so nothing outlives the test.
  std::vector<pid_t> sandbox_processes() const {
    std::vector<pid_t> pids;
    const std::string needle = "BRIMHOLD_FAKE_RECORD=" + record_file + std::string(1, '\0');
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid()) continue;
      std::string env = read_all("/proc/" + name + "/environ") + std::string(1, '\0');
      if (env.find(needle) != std::string::npos) pids.push_back(pid);
    }
    return pids;
  }
  void end_sandbox_processes() const {
    for (int i = 0; i < 100 && !sandbox_processes().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (pid_t pid : sandbox_processes()) ::kill(pid, SIGKILL);
  }

  void save_env(const std::string& k) {
    const char* v = std::getenv(k.c_str());
    saved_env.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;
};

inline bool any_starts_with(const std::vector<std::string>& v, const std::string& prefix) {
  for (const auto& s : v)
    if (s.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace marlune::testing
