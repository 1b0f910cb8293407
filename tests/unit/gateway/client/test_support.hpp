#pragma once
// Fixtures shared by the gateway client tests: a temporary HOME, short time
// limits, and the fake gateway (or another peer program) as a child process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/client/client.hpp"
#include "support/ports.hpp"

extern char** environ;

namespace marlune::testing {

// A loopback port with nobody behind it, for "the gateway is down".
inline uint16_t closed_port() { return free_port(); }

// A fresh HOME for the test, removed afterwards. The identity cache is
// forgotten on both ends so each test sees its own folder.
class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/marlune-gw-XXXXXX";
    path_ = mkdtemp(pattern);
    if (const char* old = getenv("HOME")) old_home_ = old;
    setenv("HOME", path_.c_str(), 1);
    gateway::reset_device_identity_cache_for_tests();
  }
  ~TempHome() {
    gateway::reset_device_identity_cache_for_tests();
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    else unsetenv("HOME");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string gateway_home() const { return path_ + "/.brimhold"; }
  void write(const std::string& relative, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(gateway_home()) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

 private:
  std::string path_;
  std::optional<std::string> old_home_;
};

// Limits for peers that always answer: a wait that is met returns at once,
// so only a broken peer would ever sit them out. A case that waits for a
// limit to pass sets short limits of its own: a peer that does answer can be
// stalled for seconds on a loaded machine (or in the sanitizer build) and
// would then be taken for a silent one.
inline constexpr gateway::GatewayTiming kPatientTiming{std::chrono::milliseconds(30'000),
                                                       std::chrono::milliseconds(60'000),
                                                       std::chrono::milliseconds(30'000)};

class PatientTimeLimits {
 public:
  PatientTimeLimits() { gateway::set_gateway_timing_for_tests(kPatientTiming); }
  ~PatientTimeLimits() { gateway::set_gateway_timing_for_tests(std::nullopt); }
};

// A child program that prints "LISTENING <port>" once it accepts
// connections; stopped when the object goes.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[128] = {0};
    if (pid_ > 0 && out && fgets(line, sizeof line, out)) std::sscanf(line, "LISTENING %hu", &port_);
    if (out) fclose(out);
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The fake gateway with a scenario; it records every text frame it receives.
class FakeGateway {
 public:
  explicit FakeGateway(const nlohmann::json& scenario) : dir_(make_dir()) {
    std::ofstream(dir_ + "/scenario.json") << scenario.dump();
    peer_.emplace(std::vector<std::string>{MARLUNE_FAKE_GATEWAY, "--port", "0", "--scenario",
                                           dir_ + "/scenario.json", "--record", dir_ + "/record.txt"});
    gateway::set_gateway_port_for_tests(peer_->port());
  }
  ~FakeGateway() {
    peer_.reset();
    gateway::set_gateway_port_for_tests(std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  uint16_t port() const { return peer_->port(); }
  std::string url() const { return peer_->url(); }
  // The text frames the fake received, in order.
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/record.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  static std::string make_dir() {
    char pattern[] = "/tmp/marlune-fake-XXXXXX";
    return mkdtemp(pattern);
  }
  std::string dir_;
  std::optional<PeerProcess> peer_;
};

}  // namespace marlune::testing
