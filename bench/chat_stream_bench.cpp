// Streams 10,000 reply pieces from the fake gateway through send_chat_message
// to the page's event listener, and reports the throughput and the added
// latency per piece. The floor is the same stream read bare, frame by frame,
// on a handshaken socket, so the ratio shows what the chat layer adds.
//
// Needs the fake gateway next to the bench folder (<build>/fakes/fake_gateway).
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "commands/chat/chat.hpp"
#include "gateway/client/client.hpp"
#include "core/events.hpp"
#include "core/log.hpp"

// Handed to posix_spawn so the fake inherits this process's environment, the HOME set in main
// included.
extern char** environ;

namespace {

namespace gateway = marlune::gateway;
namespace chat = marlune::chat;
namespace events = marlune::events;
namespace command = marlune::command;
namespace mlog = marlune::log;
using nlohmann::json;
using Clock = std::chrono::system_clock;

// The sink expects one more chat-event than this: kDeltas pieces plus one more event.
constexpr int kDeltas = 10000;

// Wall-clock microseconds. They are subtracted directly from the send times the fake writes, so
// both sides must use the same clock.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Owns the spawned fake. The destructor sends SIGTERM and reaps the child only when a spawn
// succeeded (pid > 0).
struct Fake {
  pid_t pid = -1;
  uint16_t port = 0;
  ~Fake() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Spawns the fake with its stdout on a pipe, and passes port 0 so the fake picks the port. Returns
// false if the pipe or the spawn fails, or if the first line is not "LISTENING <port>". In that
// last case the child still runs and Fake's destructor stops it.
bool start_fake(Fake& fake, const std::string& program, const std::string& scenario) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args = {program, "--port", "0", "--scenario", scenario};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&fake.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the write end, so fgets sees end of file if the child exits without
  // printing.
  close(fds[1]);
  if (rc != 0) {
    fake.pid = -1;
    close(fds[0]);
    return false;
  }
  FILE* out = fdopen(fds[0], "r");
  char line[64] = {0};
  bool ok = out && fgets(line, sizeof line, out) && std::sscanf(line, "LISTENING %hu", &fake.port) == 1;
  if (out) fclose(out);
  return ok;
}

// Upper median of a copy: {1,2,3,4} gives 3. An empty vector gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  // <build>/bench/<binary> maps to <build>/fakes/fake_gateway.
  const std::string fake_program = (self.parent_path().parent_path() / "fakes" / "fake_gateway").string();
  char pattern[] = "/tmp/marlune-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  // A throwaway HOME, so whatever the chat layer stores lands in dir, which is removed at the end.
  setenv("HOME", dir.c_str(), 1);
  mlog::init("error", "never", false);

  // Two runs of the same stream: as fast as the fake can send (throughput),
  // then paced at 10,000 pieces per second (latency without a backlog).
  struct Run {
    const char* name;
    int interval_us;
  };
  // An interval of 0 means the fake sends as fast as it can. 100 us paces it at 10,000 pieces per
  // second.
  const Run runs[] = {{"burst", 0}, {"paced", 100}};
  bool all_in_order = true;
  double floor_rate = 0;
  for (const Run& run : runs) {
    const std::string times_file = dir + "/sent.txt";
    const std::string scenario_file = dir + "/scenario.json";
    // Rewritten for each run. timesFile is where the fake records one send time per piece, read
    // back below.
    std::ofstream(scenario_file) << json{{"reply",
                                          {{"deltaCount", kDeltas},
                                           {"timesFile", times_file},
                                           {"deltaIntervalUs", run.interval_us}}}}
                                        .dump();
    Fake fake;
    if (!start_fake(fake, fake_program, scenario_file)) {
      std::fprintf(stderr, "chat_stream_bench: cannot start %s\n", fake_program.c_str());
      return 1;
    }
    gateway::set_gateway_port_for_tests(fake.port);
    const std::string url = "ws://127.0.0.1:" + std::to_string(fake.port);
    gateway::set_gateway_connection(url, "");

    // The floor is measured only in the burst run, on its own handshaken socket.
    if (run.interval_us == 0) {
      // Floor: the same stream read bare.
      auto socket = gateway::open_gateway_connection(url, "");
      if (!socket) return std::fprintf(stderr, "%s\n", socket.error().c_str()), 1;
      auto sent = gateway::send_gateway_request(*socket, "chat.send", json{{"sessionKey", "s"}, {"message", "m"}});
      if (!sent) return std::fprintf(stderr, "%s\n", sent.error().c_str()), 1;
      // Timed like the run below: from the first piece to the last one.
      std::chrono::steady_clock::time_point first{}, last{};
      int frames = 0;
      for (;;) {
        auto frame = gateway::read_gateway_frame(*socket);
        // Stops on a read error, on an empty frame, or on a payload whose state is final. The
        // final frame is not counted.
        if (!frame || !*frame) break;
        if ((**frame)["payload"].value("state", "") == "final") break;
        last = std::chrono::steady_clock::now();
        if (frames++ == 0) first = last;
      }
      // Rate over frames - 1 intervals: 10,000 frames spanning 0.5 s give 19,998/s.
      floor_rate = (frames - 1) / std::chrono::duration<double>(last - first).count();
    }

    std::vector<std::pair<std::string, int64_t>> received;
    received.reserve(kDeltas + 1);
    std::mutex mutex;
    // The stamp is taken before the name check so it sits as close to delivery as possible. The
    // mutex guards received against concurrent calls of the sink.
    events::set_sink([&](std::string_view name, std::string payload) {
      const int64_t t = now_us();
      if (name != "chat-event") return;
      std::lock_guard lock(mutex);
      received.emplace_back(std::move(payload), t);
    });
    // received is read without the lock right after this returns, so every event must already have
    // reached the sink.
    auto reply = chat::send_chat_message(command::Args("send_chat_message", json{{"sessionKey", "s"}, {"message", "m"}}));
    events::set_sink(nullptr);
    if (!reply) return std::fprintf(stderr, "send_chat_message: %s\n", reply.error().c_str()), 1;

    std::vector<int64_t> sent_us;
    std::ifstream in(times_file);
    for (int64_t t; in >> t;) sent_us.push_back(t);
    // Order is accepted only with exactly kDeltas + 1 events and kDeltas send times. Otherwise no
    // latencies are computed, and rate and median both print as 0.
    bool in_order = received.size() == size_t(kDeltas) + 1 && sent_us.size() == size_t(kDeltas);
    std::vector<double> latency_ms;
    for (int i = 0; in_order && i < kDeltas; ++i) {
      const json event = json::parse(received[size_t(i)].first);
      // Piece i must read "d<i> ": piece 3 is "d3 ".
      if (event["message"]["content"] != "d" + std::to_string(i) + " ") {
        in_order = false;
        break;
      }
      // Received minus sent, in ms: 1,000,450 us minus 1,000,000 us gives 0.45 ms.
      latency_ms.push_back(double(received[size_t(i)].second - sent_us[size_t(i)]) / 1000.0);
    }
    all_in_order = all_in_order && in_order;
    // The span runs from the first piece to piece kDeltas - 1, leaving out the extra last event.
    // Like the floor, the rate counts kDeltas - 1 intervals.
    const double span_s = in_order ? double(received[kDeltas - 1].second - received[0].second) / 1e6 : 0;
    const double rate = span_s > 0 ? (kDeltas - 1) / span_s : 0;
    std::printf("[%s] deltas: %d, in order: %s\n", run.name, kDeltas, in_order ? "yes" : "NO");
    std::printf("[%s] throughput to the page: %.0f deltas/s", run.name, rate);
    if (run.interval_us == 0)
      std::printf(" (floor, bare frames: %.0f/s, ratio %.2f)", floor_rate, floor_rate > 0 ? rate / floor_rate : 0.0);
    std::printf("\n[%s] latency from the fake's send to the page's listener: median %.3f ms\n", run.name,
                median(latency_ms));
    // A missed target only prints MISSED. The exit status depends on order alone.
    if (run.interval_us == 0) std::printf("target: >= 5000 deltas/s %s\n", rate >= 5000 ? "met" : "MISSED");
    else std::printf("target: median added latency < 2 ms %s\n", median(latency_ms) < 2.0 ? "met" : "MISSED");
  }
  std::filesystem::remove_all(dir);
  return all_in_order ? 0 : 1;
}
