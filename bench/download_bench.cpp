// The update download against `curl -o` of the same file in the same run: a
// 200 MB file served from loopback by a small sendfile server (so the server
// is never what limits either client), medians of interleaved runs, and the
// rate of progress events the download emits (counted in all runs, and in a
// throttled one of about three seconds).
//
// Prints the ratio of the medians (target: at most 1.2) and the most events
// seen in any one-second window (target: at most 10). Exit status 1 when a
// target is missed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "commands/updater/updater.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "median_reporter.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kSize = 200u << 20;

// Serves `path` to every GET, one connection at a time.
class FileServer {
 public:
  // `rate`: bytes per second, 0 for as fast as the socket takes them.
  FileServer(std::string path, size_t rate) : path_(std::move(path)), rate_(rate) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      const int f = ::open(path_.c_str(), O_RDONLY);
      struct stat st {};
      ::fstat(f, &st);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
                               "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
      if (::write(c, head.data(), head.size()) == ssize_t(head.size())) {
        off_t off = 0;
        const size_t chunk = rate_ ? size_t(1) << 20 : size_t(st.st_size);
        while (off < st.st_size && ::sendfile(c, f, &off, std::min(chunk, size_t(st.st_size - off))) > 0) {
          if (rate_) std::this_thread::sleep_for(std::chrono::microseconds(chunk * 1'000'000 / rate_));
        }
      }
      ::close(f);
      ::close(c);
    }
  }
  std::string path_;
  size_t rate_ = 0;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double run_curl(const std::string& url, const std::string& out) {
  const auto t = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("curl", "curl", "-s", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(2);
  }
  return seconds_since(t);
}

std::mutex g_mu;
std::vector<Clock::time_point> g_events;

double run_ours(const std::string& url, size_t& max_per_second) {
  {
    std::lock_guard lk(g_mu);
    g_events.clear();
  }
  const auto t = Clock::now();
  auto r = marlune::updater::download_update(
      marlune::command::Args("download_update", nlohmann::json{{"downloadUrl", url}}));
  const double s = seconds_since(t);
  if (!r) {
    std::fprintf(stderr, "download failed: %s\n", r.error().c_str());
    std::exit(2);
  }
  std::filesystem::remove(nlohmann::json::parse(*r).get<std::string>());
  std::lock_guard lk(g_mu);
  // The most events inside any one-second window.
  for (size_t i = 0, j = 0; i < g_events.size(); ++i) {
    while (g_events[i] - g_events[j] >= std::chrono::seconds(1)) ++j;
    max_per_second = std::max(max_per_second, i - j + 1);
  }
  return s;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/marlune-dl-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  const std::string dir = tmpl;
  ::setenv("HOME", dir.c_str(), 1);
  // The download's own log lines would bury the figures.
  marlune::log::init("warn", "never", false);
  const std::string file = dir + "/Marlune_9.9.9_amd64.AppImage";
  {
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 2654435761u) >> 13);
    FILE* f = std::fopen(file.c_str(), "wb");
    for (size_t done = 0; done < kSize; done += block.size()) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  marlune::events::set_sink([](std::string_view name, std::string) {
    if (name != "update-download-progress") return;
    std::lock_guard lk(g_mu);
    g_events.push_back(Clock::now());
  });

  int status = 0;
  {
    FileServer server(file, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/Marlune_9.9.9_amd64.AppImage";
    const int runs = std::max(1, std::atoi(std::getenv("BENCH_RUNS") ? std::getenv("BENCH_RUNS") : "5"));
    size_t max_per_second = 0;
    // Each side runs once untimed first (page cache and code paths warm).
    const std::vector<double> medians = marlune::bench::interleaved_medians(
        runs, {[&] { run_curl(url, dir + "/curl.out"); }, [&] { run_ours(url, max_per_second); }});
    if (!marlune::bench::check_ratio("update download, 200 MB from loopback / curl -o", medians[1], "curl -o",
                                     medians[0], 1.2)) {
      status = 1;
    }
    // A download of a few seconds, where the limit on events matters.
    FileServer slow(file, 70u << 20);
    const std::string slow_url = "http://127.0.0.1:" + std::to_string(slow.port()) + "/Marlune_9.9.9_amd64.AppImage";
    const double s = run_ours(slow_url, max_per_second);
    size_t count = 0;
    {
      std::lock_guard lk(g_mu);
      count = g_events.size();
    }
    std::printf("progress events: at most %zu in any one second (target <= 10); %zu events in a %.1f s download\n",
                max_per_second, count, s);
    if (max_per_second > 10) status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
