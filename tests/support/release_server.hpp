/*
 * Starts the fake release server as a child python3 process on a fresh temporary folder, reads its
 * ports from the first line the child prints, and kills the child and removes the folder again on
 * destruction. Tests shape the server's answers by writing routes.json and named files into that
 * folder, and read what it was asked from requests.log, one JSON object per line. If any step of
 * starting fails, port_ stays 0 and ready() reports false.
 */
#pragma once
// The loopback release feed and file server (tests/fakes/release_server.py),
// with a temporary folder for its routes and files. One copy for every test
// that needs a local HTTP(S) server: the updater's and the HTTP client's.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace marlune::testing {

class ReleaseServer {
 public:
  explicit ReleaseServer(bool tls = false) {
    char tmpl[] = "/tmp/marlune-feed-XXXXXX";
    // When the folder cannot be made, root_ stays empty and no child is started.
    if (!::mkdtemp(tmpl)) return;
    root_ = tmpl;
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the child does not keep the
    // read end.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(MARLUNE_SOURCE_DIR) + "/tests/fakes/release_server.py",
                                     root_};
    if (tls) argv.push_back("--tls");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its own write end so that fgets meets end of file, instead of blocking,
    // when the child exits without printing its ports line.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[128] = {0};
    // Expects a line such as "PORTS 8123 8124", giving the plain port and then the TLS port.
    if (pid_ > 0 && out && fgets(line, sizeof line, out)) std::sscanf(line, "PORTS %d %d", &port_, &tls_port_);
    if (out) fclose(out);
  }
  ~ReleaseServer() {
    if (pid_ > 0) {
      // Waiting after the kill reaps the child, so it does not linger as a zombie.
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  bool ready() const { return port_ > 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string tls_base() const { return "https://127.0.0.1:" + std::to_string(tls_port_); }
  std::string cert() const { return root_ + "/cert.pem"; }
  const std::string& root() const { return root_; }

  // Replaces the whole route table.
  void routes(const nlohmann::json& table) const {
    // The temporary stream is flushed and closed at the end of this statement, before the next
    // request reads the file.
    std::ofstream(root_ + "/routes.json", std::ios::trunc) << table.dump();
  }
  void file(const std::string& name, const std::string& bytes) const {
    std::ofstream(root_ + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(root_ + "/requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string root_;
  pid_t pid_ = -1;
  int port_ = 0;
  int tls_port_ = 0;
};

}  // namespace marlune::testing
