/*
 * Tests the gateway service commands: env-file parsing, gateway port selection, PID listing, log
 * merging, start and stop against a scripted lsof, and a real detached Python gateway. The Sandbox
 * replaces lsof and the brimhold tool with fakes and records every call. It also records the
 * pauses the code asks for; these pauses pass for real only after use_short_real_pauses, so most
 * tests assert on pause counts and lengths. Start lists listeners once, launches, then lists again
 * after each pause until a PID appears. Stop signals, pauses and lists again. Real-process tests
 * read what the gateway saw from a JSON file its script writes.
 */
#include "commands/service/service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "commands/service/probes.hpp"
#include "core/fs.hpp"
#include "gateway/cli.hpp"
#include "gateway/env_file.hpp"
#include "support/service_sandbox.hpp"

namespace marlune::service {
namespace {

using gateway::load_gateway_env_file;
using gateway::parse_env_file;
using marlune::testing::read_all;
using marlune::testing::Sandbox;
using marlune::testing::write_all;
using nlohmann::json;
using std::chrono::milliseconds;
using gateway::apply_test_port_from_env;
using gateway::gateway_port;
using gateway::set_gateway_port_for_tests;

// PIDs above the kernel's highest possible pid_max: a scripted listing can
// name them without any risk of signalling a real process.
constexpr const char* kGhostPid = "4999999";
// A second such PID for listings that name two processes.
constexpr const char* kGhostPid2 = "4999998";

// Waits (bounded) for a detached child to leave a trace; never asserts on time.
bool eventually(const std::function<bool()>& cond) {
  // 200 tries of 25 ms bound the wait at about five seconds, and the condition is checked once
  // more after the last sleep.
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(25));
  }
  return cond();
}

// Splits each entry at its first '=', so a value may itself contain '='. For an entry with no '=',
// npos + 1 wraps to 0, so the whole text becomes both key and value.
std::map<std::string, std::string> env_map(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> m;
  for (const auto& e : entries) {
    auto eq = e.find('=');
    m[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return m;
}

// Leading export and surrounding blanks are dropped, and the first '=' splits name from value.
// Outer quotes are stripped, double quotes checked before single. Values are never shell-expanded.
// Lines without a name or without '=' are skipped, and a repeated name keeps its last value.
TEST(EnvFile, ParsesExportLinesLikeTheGateway) {
  struct Case {
    const char* name;
    const char* text;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"export line with quotes", "export OPENAI_API_KEY=\"sk-1\"\n", {{"OPENAI_API_KEY", "sk-1"}}},
      {"plain, single quotes, blanks around", "  A = 'x y' \r\nB=2\n", {{"A", "x y"}, {"B", "2"}}},
      {"comments and blanks", "# c\n\n   \n#export X=1\nY=1", {{"Y", "1"}}},
      {"export alone and no equals", "export\nexport FOO\nBAR\n", {}},
      {"empty value", "export EMPTY=\nQ=\"\"\n", {{"EMPTY", ""}, {"Q", ""}}},
      {"later line wins", "K=1\nexport K=\"2\"\n", {{"K", "2"}}},
      {"first equals splits", "URL=\"http://h/?a=b\"\n", {{"URL", "http://h/?a=b"}}},
      {"every outer quote goes, double before single", "A=\"'v'\"\nB='\"v\"'\n", {{"A", "v"}, {"B", "\"v\""}}},
      {"shell text stays literal", "X=\"$(touch /tmp/no) `id`\"\n", {{"X", "$(touch /tmp/no) `id`"}}},
      {"no name", "=v\nexport =w\n", {}},
  };
  // The result is a std::map, so comparison ignores the order of lines in the file.
  for (const auto& c : cases) EXPECT_EQ(parse_env_file(c.text), c.want) << c.name;
}

// One byte that is not UTF-8 discards every line of the file, not only the bad one; a missing file
// gives an empty map.
TEST(EnvFile, LoadsOnlyAReadableTextFile) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no env file
    std::map<std::string, std::string> want;
  } cases[] = {
      {"text file", "export A=\"1\"\nB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"no file", nullptr, {}},
      {"a byte that is not UTF-8", "export A=\"1\"\nB=\"\xff\"\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    // The env file lives directly under the sandbox's gateway home.
    if (c.content) write_all(box.gateway_home() + "/env", c.content);
    EXPECT_EQ(load_gateway_env_file(), c.want);
  }
}

// The file's PATH and token entries lose to the values passed in, while its other entries shadow
// the inherited environment. Variables the file does not name pass through from this process.
TEST(EnvFile, CannotOverridePathOrToken) {
  ::setenv("MARLUNE_TEST_INHERITED", "kept", 1);
  ::setenv("MARLUNE_TEST_SHADOWED", "inherited", 1);
  auto file = parse_env_file(
      "export PATH=\"/evil\"\nexport BRIMHOLD_GATEWAY_TOKEN=\"stolen\"\nexport MARLUNE_TEST_SHADOWED=\"from file\"\n");
  auto env = env_map(process::child_environment(gateway::gateway_env_overrides(file, "/ext:/bin", "the-token")));
  EXPECT_EQ(env["PATH"], "/ext:/bin");
  EXPECT_EQ(env["BRIMHOLD_GATEWAY_TOKEN"], "the-token");
  EXPECT_EQ(env["MARLUNE_TEST_SHADOWED"], "from file");
  EXPECT_EQ(env["MARLUNE_TEST_INHERITED"], "kept");
  ::unsetenv("MARLUNE_TEST_INHERITED");
  ::unsetenv("MARLUNE_TEST_SHADOWED");
}

// Only plain decimals from 1 to 65535 move the port. Unset, empty, 0, 65536, mixed text or a sign
// all return nullopt and leave the default 18789.
TEST(GatewayPort, TheProgramsPortUnlessAnAutomationRunMovesIt) {
  set_gateway_port_for_tests(std::nullopt);
  EXPECT_EQ(gateway_port(), 18789);
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<uint16_t> port;
  } cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},     {"0", std::nullopt},  {"65536", std::nullopt},
      {"12ab", std::nullopt},  {"-1", std::nullopt},   {"1", 1},             {"40123", 40123},
  };
  // Copied into a std::string because the pointer from getenv may not survive the setenv calls
  // below; the copy restores the variable afterwards.
  const char* saved = std::getenv("MARLUNE_GATEWAY_PORT");
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& c : cases) {
    // Clearing the override first keeps an accepted value from an earlier case from carrying over.
    set_gateway_port_for_tests(std::nullopt);
    if (c.value)
      ::setenv("MARLUNE_GATEWAY_PORT", c.value, 1);
    else
      ::unsetenv("MARLUNE_GATEWAY_PORT");
    EXPECT_EQ(apply_test_port_from_env(), c.port) << (c.value ? c.value : "unset");
    EXPECT_EQ(gateway_port(), c.port.value_or(18789)) << (c.value ? c.value : "unset");
  }
  if (keep)
    ::setenv("MARLUNE_GATEWAY_PORT", keep->c_str(), 1);
  else
    ::unsetenv("MARLUNE_GATEWAY_PORT");
  // Leaves the override cleared for later tests.
  set_gateway_port_for_tests(std::nullopt);
}

// Each line is trimmed of blanks and CR. A single leading + is accepted, but a minus, ++ or any
// inner non-digit is not. Values past 4294967295 are dropped, so the third case keeps 17, 6 and
// 4294967295 only.
TEST(PidList, ReadsOneDecimalPerLine) {
  struct Case {
    const char* out;
    std::vector<uint32_t> want;
  } cases[] = {
      {"", {}},
      {"4242\n4243\n", {4242, 4243}},
      {" 17 \r\nabc\n-5\n+6\n++7\n4294967295\n4294967296\n\n", {17, 6, 4294967295u}},
      {"p123\n12 34\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid_list(c.out), c.want) << c.out;
}

// Lines from all sources are trimmed, pooled, sorted by bytes, and deduplicated; then the last n
// are kept. For example, 1,2,3,4 with n = 2 gives 3 and 4, and n = 0 gives nothing.
TEST(LogMerge, SortsDeduplicatesAndKeepsTheLastLines) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    uint32_t n;
    std::vector<std::string> want;
  } cases[] = {
      {"merge in byte order", {"2025-01-02 b\n2025-01-01 a\n", "2025-01-03 c\n"}, 100,
       {"2025-01-01 a", "2025-01-02 b", "2025-01-03 c"}},
      {"same line in two files once", {"x\ny\n", "y\n"}, 100, {"x", "y"}},
      {"blank and white space lines dropped, others trimmed", {"  \n\t\n  a  \r\n", "\n"}, 100, {"a"}},
      {"last n are the greatest", {"1\n2\n3\n4\n"}, 2, {"3", "4"}},
      {"shorter prefix first", {"ab\na\n"}, 100, {"a", "ab"}},
      {"zero lines", {"a\n"}, 0, {}},
      {"no sources", {}, 5, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_log_lines(c.sources, c.n), c.want) << c.name;
}

// ---------------------------------------------------------------------------
// Start and stop against a scripted listing.

// A fake lsof whose n-th call prints the n-th entry of `answers` (PIDs split
// by blanks); calls beyond the list repeat its last entry.
void scripted_lsof(Sandbox& box, const std::vector<std::string>& answers) {
  // Each answer becomes one line of lsof.seq, so an empty answer is an empty line.
  std::string seq;
  for (const auto& a : answers) seq += a + "\n";
  write_all(box.dir + "/lsof.seq", seq);
  // The counter file lsof.n persists across separate runs of the fake. Each run bumps it, picks
  // line n-1 clamped to the last line, and prints the blank-separated PIDs one per line.
  box.fake("lsof",
           "n=$(cat '" + box.dir + "/lsof.n' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + box.dir +
               "/lsof.n'\n"
               "mapfile -t L < '" + box.dir + "/lsof.seq'\n"
               "i=$((n-1)); if [ $i -ge ${#L[@]} ]; then i=$((${#L[@]}-1)); fi\n"
               "for p in ${L[$i]}; do echo $p; done");
}

json cli_gateway_exits_at_once() { return json{{"responses", {{"gateway", {{"stdout", "fake start\n"}}}}}}; }

// The first listing is the already-running check. After launching, start pauses 1000 ms before
// each further listing, up to 15 times. In the third case, answer one is the check, answers two
// and three come after pauses one and two, and the PID appears after pause three. A refusal or a
// missing tool launches nothing and pauses none.
TEST(StartService, WaitsForTheListenerOrGivesUp) {
  struct Case {
    const char* name;
    bool with_cli;
    std::vector<std::string> listing;
    bool ok;
    std::string answer;
    size_t pauses;
    bool launched;
  } cases[] = {
      {"already running", true, {kGhostPid}, false, "服务已在运行中", 0, false},
      {"listening on the third poll", true, {"", "", "", kGhostPid}, true, std::string("服务已启动，PID: ") + kGhostPid,
       3, true},
      {"never listens", true, {""}, false, "服务启动超时（15秒），请检查 brimhold 日志", 15, true},
      {"tool missing", false, {""}, false, "找不到 brimhold 命令，请先通过 npm install -g brimhold 安装", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (c.with_cli) box.install_cli(cli_gateway_exits_at_once().dump());
    scripted_lsof(box, c.listing);
    auto r = start_gateway_service();
    ASSERT_EQ(r.ok(), c.ok);
    // Success and failure texts are compared through one field, picking the value or the error by
    // ok().
    EXPECT_EQ(r.ok() ? *r : r.error(), c.answer);
    auto pauses = box.recorded_pauses();
    EXPECT_EQ(pauses.size(), c.pauses);
    for (auto p : pauses) EXPECT_EQ(p, milliseconds(1000));
    if (c.launched) {
      // The launch is detached, so its record may land after start has returned; eventually waits
      // for it.
      ASSERT_TRUE(eventually([&] { return !box.cli_records().empty(); }));
      auto rec = json::parse(box.cli_records().front());
      EXPECT_EQ(rec["args"], json({"gateway", "--port", std::to_string(gateway_port())}));
      // The launched tool must see the same token that the gateway module exports.
      EXPECT_EQ(rec["token"], gateway::exported_gateway_token());
    } else {
      EXPECT_TRUE(box.cli_records().empty());
    }
  }
}

// Conditions are joined with -a: TCP listeners on the gateway port, owned by this effective uid.
// -t prints bare PIDs.
TEST(StartService, ListsOnlyThisUsersListenersOnTheGatewayPort) {
  Sandbox box;
  scripted_lsof(box, {kGhostPid});
  EXPECT_EQ(list_port_pids(), std::vector<uint32_t>{4999999});
  auto calls = box.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "lsof -t -a -iTCP:" + std::to_string(gateway_port()) + " -sTCP:LISTEN -u " +
                          std::to_string(::geteuid()));
}

// Stop first lists listeners. An empty listing answers not running with no pause. Otherwise it
// sends SIGTERM, pauses 2000 ms and lists again. Any survivors get SIGKILL, a 1000 ms pause and a
// final listing, and survivors after that are named in listing order. The ghost PIDs cannot exist,
// so the signals reach nothing.
TEST(StopService, TermThenKillThenGiveUp) {
  struct Case {
    const char* name;
    std::vector<std::string> listing;
    bool ok;
    const char* answer;
    std::vector<milliseconds> pauses;
  } cases[] = {
      {"not running", {""}, true, "服务未在运行", {}},
      {"gone after SIGTERM", {kGhostPid, ""}, true, "服务已停止", {milliseconds(2000)}},
      {"gone after SIGKILL", {std::string(kGhostPid) + " " + kGhostPid2, kGhostPid2, ""}, true, "服务已停止",
       {milliseconds(2000), milliseconds(1000)}},
      {"survivors", {std::string(kGhostPid) + " " + kGhostPid2}, false, "无法停止服务，仍有进程: [4999999, 4999998]",
       {milliseconds(2000), milliseconds(1000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    scripted_lsof(box, c.listing);
    auto r = stop_gateway_service();
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.answer);
    EXPECT_EQ(box.recorded_pauses(), c.pauses);
  }
}

// Without lsof every listing is empty. Status says not running, stop has nothing to stop, and
// start waits its full 15 pauses before timing out.
TEST(ServiceWithoutLsof, NothingCountsAsRunning) {
  Sandbox box;  // no lsof anywhere on the sandbox's PATH
  box.install_cli(cli_gateway_exits_at_once().dump());
  auto status = get_service_status(command::Args("get_service_status", json::object()));
  ASSERT_TRUE(status.ok());
  // ordered_json keeps key order, so this comparison also checks the order of the status fields.
  auto s = nlohmann::ordered_json::parse(*status);
  EXPECT_EQ(s.dump(), nlohmann::ordered_json::parse(R"({"running":false,"pid":null,"port":)" +
                                                    std::to_string(gateway_port()) +
                                                    R"(,"uptime_seconds":null,"memory_mb":null,"cpu_percent":null})")
                          .dump());
  auto stopped = stop_gateway_service();
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(*stopped, "服务未在运行");
  auto started = start_gateway_service();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "服务启动超时（15秒），请检查 brimhold 日志");
}

// The logs folder is made 0700 and both files 0600; the tool's standard output lands in
// gateway.log.
TEST(StartService, AppendsToPrivateLogFiles) {
  Sandbox box;
  box.install_cli(cli_gateway_exits_at_once().dump());
  scripted_lsof(box, {"", kGhostPid});
  const std::string logs = box.gateway_home() + "/logs";
  ASSERT_TRUE(start_gateway_service().ok());
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"/gateway.log", "/gateway.err.log"}) {
    ASSERT_EQ(::stat((logs + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  ASSERT_TRUE(eventually([&] { return read_all(logs + "/gateway.log") == "fake start\n"; }));

  // A second start appends; earlier lines stay.
  std::filesystem::remove(box.dir + "/lsof.n");
  ASSERT_TRUE(start_gateway_service().ok());
  EXPECT_TRUE(eventually([&] { return read_all(logs + "/gateway.log") == "fake start\nfake start\n"; }));
}

// A gateway tool that ends with an error before it listens: the start answers
// with what it printed (only this run's output, its end at most) as soon as
// it has ended, not after the whole wait. Pauses really pass here, so the
// tool has the time to end; the count of pauses shows the wait was cut short.
TEST(StartService, AnswersAToolThatEndsWithAnErrorWithItsOwnWords) {
  struct Case {
    const char* name;
    json response;
    std::string answer;          // exact, or
    // Exactly one of answer and answer_ends is filled in each case; an empty answer selects the
    // suffix check.
    std::string answer_ends;     // the end of a long one
  };
  // 100 repeats of a 1000-character line give about 100 KB of error output, of which the answer
  // may keep only the end.
  const std::string long_line(1000, 'x');
  const Case cases[] = {
      {"error output", {{"stderr", "Error: config invalid: gateway.mode\nRun: brimhold doctor\n"}, {"exit", 1}},
       "brimhold gateway 已退出 (退出码 1): Error: config invalid: gateway.mode\nRun: brimhold doctor", ""},
      {"only normal output", {{"stdout", "Error: port busy\n"}, {"exit", 2}}, "brimhold gateway 已退出 (退出码 2): Error: port busy", ""},
      {"silent", {{"exit", 3}}, "brimhold gateway 已退出 (退出码 3)", ""},
      {"killed", {{"signal", 9}}, "brimhold gateway 被信号 9 终止", ""},
      {"a flood of output keeps its end", {{"stderr", long_line + "\n"}, {"repeat", 100}, {"exit", 1}}, "",
       long_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.install_cli(json{{"responses", {{"gateway", c.response}}}}.dump());
    box.use_short_real_pauses();
    scripted_lsof(box, {""});
    // An earlier run's failure is no part of this one's answer.
    write_all(box.gateway_home() + "/logs/gateway.err.log", "Error: from an earlier run\n");
    // Old standard output is planted too, because the answer falls back to standard output when
    // there is no error output.
    write_all(box.gateway_home() + "/logs/gateway.log", "old output\n");
    auto r = start_gateway_service();
    ASSERT_FALSE(r.ok()) << *r;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.error(), c.answer);
    } else {
      // With the fixed prefix, an answer that kept the whole flood would be far past this bound.
      EXPECT_LE(r.error().size(), 2100u);
      ASSERT_GE(r.error().size(), c.answer_ends.size());
      EXPECT_EQ(r.error().substr(r.error().size() - c.answer_ends.size()), c.answer_ends);
    }
    EXPECT_EQ(r.error().find("earlier run"), std::string::npos);
    EXPECT_EQ(r.error().find("old output"), std::string::npos);
    // Fewer than the 15 pauses of a full timeout shows the start stopped waiting once the tool had
    // ended.
    EXPECT_LT(box.recorded_pauses().size(), 15u);
  }
}

// One that ends well may have handed the service on: the wait goes on.
TEST(StartService, AToolThatEndsWellIsWaitedFor) {
  // The PID appears only on the fifth answer, after four pauses, so start keeps polling past the
  // tool's clean end.
  Sandbox box;
  box.install_cli(cli_gateway_exits_at_once().dump());
  box.use_short_real_pauses();
  scripted_lsof(box, {"", "", "", "", kGhostPid});
  auto r = start_gateway_service();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, std::string("服务已启动，PID: ") + kGhostPid);
}

// ---------------------------------------------------------------------------
// A real detached gateway: real processes, signals and port probes.

const char* kRecordingGateway = R"PY(
import json, os, signal, socket, sys
port = int(sys.argv[sys.argv.index("--port") + 1])
info = {"pid": os.getpid(), "sid": os.getsid(0), "ppid": os.getppid(), "env": dict(os.environ), "fds": {}}
for fd in os.listdir("/proc/self/fd"):
    try:
        info["fds"][fd] = os.readlink("/proc/self/fd/" + fd)
    except OSError:
        pass
if os.environ.get("GW_IGNORE_TERM"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(4)
with open(os.environ["GW_INFO"] + ".tmp", "w") as f:
    json.dump(info, f)
os.rename(os.environ["GW_INFO"] + ".tmp", os.environ["GW_INFO"])
print("2026-01-01T00:00:00Z [gateway] listening on ws://127.0.0.1:%d" % port, flush=True)
print("2026-01-01T00:00:01Z [gateway] warming up", file=sys.stderr, flush=True)
while True:
    c, _ = srv.accept()
    c.close()
)PY";

// Sets up the Python script as the gateway command, with an env file that tries to override PATH
// and the token. It also holds an inheritable marker descriptor open for the detached launch to
// leak or not.
struct RealGateway {
  Sandbox box{true};
  std::string info_path;
  // Closed by the destructor.
  int marker_fd = -1;

  explicit RealGateway(bool ignore_term) {
    box.install_cli();
    box.use_short_real_pauses();
    write_all(box.dir + "/gw.py", kRecordingGateway);
    info_path = box.dir + "/gw-info.json";
    ::setenv("BRIMHOLD_FAKE_GATEWAY_CMD", ("/usr/bin/python3 " + box.dir + "/gw.py").c_str(), 1);
    ::setenv("GW_INFO", info_path.c_str(), 1);
    if (ignore_term) ::setenv("GW_IGNORE_TERM", "1", 1);
    write_all(box.gateway_home() + "/env",
              "export FROM_ENV_FILE=\"yes\"\nexport PATH=\"/evil\"\nexport BRIMHOLD_GATEWAY_TOKEN=\"stolen\"\n");
    // Opened without close-on-exec: the gateway must still not inherit it.
    write_all(box.dir + "/marker", "m");
    marker_fd = ::open((box.dir + "/marker").c_str(), O_RDONLY);
  }
  // Kills the gateway the script recorded if its /proc entry still exists, so a failed test leaves
  // no listener on the port.
  ~RealGateway() {
    if (auto info = read_info(); info.is_object()) {
      pid_t pid = info["pid"].get<pid_t>();
      struct stat st {};
      if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) ::kill(pid, SIGKILL);
    }
    ::close(marker_fd);
    ::unsetenv("GW_INFO");
    ::unsetenv("GW_IGNORE_TERM");
  }
  // The script writes to a temp file and renames it into place, so a non-empty read is a complete
  // JSON document; an empty read gives a null json.
  json read_info() const {
    std::string t = read_all(info_path);
    return t.empty() ? json() : json::parse(t);
  }
};

TEST(RealGatewayService, StartsDetachedWithTheGatewayEnvironmentAndStops) {
  RealGateway gw(false);
  auto started = start_gateway_service();
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(eventually([&] { return gw.read_info().is_object(); }));
  json info = gw.read_info();
  const int pid = info["pid"].get<int>();
  EXPECT_EQ(*started, "服务已启动，PID: " + std::to_string(pid));

  // Detached: a session of its own (whose leader has already gone, so it can
  // never pick up a terminal), not our child, nothing left for us to reap.
  EXPECT_NE(info["sid"].get<int>(), static_cast<int>(::getsid(0)));
  // The gateway is not the leader of its own session either.
  EXPECT_NE(info["sid"].get<int>(), pid);
  EXPECT_NE(info["ppid"].get<int>(), static_cast<int>(::getpid()));
  // Cleared so the ECHILD checked next can only come from this waitpid.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // Only the three standard streams came along.
  const std::string marker = gw.box.dir + "/marker";
  const std::string logs = gw.box.gateway_home() + "/logs";
  EXPECT_EQ(info["fds"]["0"], "/dev/null");
  EXPECT_EQ(info["fds"]["1"], logs + "/gateway.log");
  EXPECT_EQ(info["fds"]["2"], logs + "/gateway.err.log");
  // Descriptors above 2 may only point into /proc, because the script's own scan of /proc/self/fd
  // opens one.
  for (auto& [fd, target] : info["fds"].items()) {
    EXPECT_NE(target.get<std::string>(), marker) << "descriptor " << fd << " leaked";
    if (std::stoi(fd) > 2) {
      EXPECT_EQ(target.get<std::string>().rfind("/proc/", 0), 0u) << target;
    }
  }

  // Env file first, then the search path and the token on top.
  EXPECT_EQ(info["env"]["FROM_ENV_FILE"], "yes");
  // The search path is the extended one built by the process module, not the file's PATH.
  EXPECT_EQ(info["env"]["PATH"], process::build_extended_path());
  EXPECT_EQ(info["env"]["BRIMHOLD_GATEWAY_TOKEN"], gateway::exported_gateway_token());

  auto status = json::parse(*get_service_status(command::Args("get_service_status", json::object())));
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["pid"], pid);
  EXPECT_EQ(status["port"], gateway_port());

  // A second start while a listener exists is refused.
  auto again = start_gateway_service();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "服务已在运行中");

  // The script writes its stderr line after its stdout line; waiting for it ensures both are in
  // the logs.
  ASSERT_TRUE(eventually([&] { return read_all(logs + "/gateway.err.log").find("warming up") != std::string::npos; }));
  auto logs_reply = get_logs(command::Args("get_logs", json::object()));
  ASSERT_TRUE(logs_reply.ok());
  // Without lines, both log files are merged and sorted by text, so the timestamps put stdout's
  // line first.
  EXPECT_EQ(json::parse(*logs_reply),
            json({"2026-01-01T00:00:00Z [gateway] listening on ws://127.0.0.1:" + std::to_string(gateway_port()),
                  "2026-01-01T00:00:01Z [gateway] warming up"}));
  // lines = 1 keeps only the greatest line.
  auto one = get_logs(command::Args("get_logs", json{{"lines", 1}}));
  EXPECT_EQ(json::parse(*one), json({"2026-01-01T00:00:01Z [gateway] warming up"}));

  auto stopped = stop_gateway_service();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, "服务已停止");
  status = json::parse(*get_service_status(command::Args("get_service_status", json::object())));
  EXPECT_EQ(status["running"], false);
  EXPECT_TRUE(status["pid"].is_null());
}

// This gateway ignores SIGTERM, so stop needs both the 2000 ms and the 1000 ms pause. Counting
// from before isolates the pauses of stop.
TEST(RealGatewayService, KillsAGatewayThatIgnoresTerm) {
  RealGateway gw(true);
  ASSERT_TRUE(start_gateway_service().ok());
  size_t before = gw.box.recorded_pauses().size();
  auto stopped = stop_gateway_service();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, "服务已停止");
  auto pauses = gw.box.recorded_pauses();
  ASSERT_EQ(pauses.size(), before + 2);
  EXPECT_EQ(pauses[before], milliseconds(2000));
  EXPECT_EQ(pauses[before + 1], milliseconds(1000));
}

TEST(RealGatewayService, RestartWithTheStandInGatewayAndItsHealthCheck) {
  Sandbox box(true);
  box.install_cli();
  box.use_short_real_pauses();
  // Success replies are parsed as JSON and errors wrapped as JSON strings, so both compare as json
  // values.
  auto call = [](command::Reply (*fn)(const command::Args&), const char* name, json args = json::object()) {
    auto r = fn(command::Args(name, std::move(args)));
    return r.ok() ? json::parse(*r) : json(r.error());
  };
  // Reads the pid field, which is null when nothing is running.
  auto pid_of = [&] { return call(&get_service_status, "get_service_status")["pid"]; };

  auto first = call(&start_service, "start_service");
  ASSERT_EQ(first.get<std::string>().rfind("服务已启动，PID: ", 0), 0u) << first;
  const json pid1 = pid_of();
  ASSERT_TRUE(pid1.is_number());
  EXPECT_EQ(call(&service::check_port_in_use, "check_port_in_use", json{{"port", gateway_port()}}), true);

  auto restarted = call(&restart_service, "restart_service");
  ASSERT_EQ(restarted.get<std::string>().rfind("服务已启动，PID: ", 0), 0u) << restarted;
  const json pid2 = pid_of();
  ASSERT_TRUE(pid2.is_number());
  // Restart must bring up a new process, not report the old one.
  EXPECT_NE(pid1, pid2);
  EXPECT_EQ(restarted, "服务已启动，PID: " + std::to_string(pid2.get<int>()));

  const std::string listening =
      "[gateway] listening on ws://127.0.0.1:" + std::to_string(gateway_port());
  auto lines = call(&get_logs, "get_logs");
  // Both runs printed the same line without a timestamp; merging deduplicates, so it appears once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), json(listening)), 1) << lines;

  EXPECT_EQ(call(&stop_service, "stop_service"), "服务已停止");
  // A second stop finds no listener.
  EXPECT_EQ(call(&stop_service, "stop_service"), "服务未在运行");
  // After stop, even the gateway port's health check answers not in use.
  EXPECT_EQ(call(&service::check_port_in_use, "check_port_in_use", json{{"port", gateway_port()}}), false);
}

// The parent of a process, from /proc; -1 once it is gone.
pid_t parent_of(pid_t pid) {
  // The command name in parentheses may hold spaces or ')', so parsing starts after the last ')'.
  // A missing file reads empty and gives -1.
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  pid_t parent = -1;
  // After the name come the state letter and then the parent PID.
  fields >> state >> parent;
  return parent;
}

// What each open descriptor of a process refers to.
std::vector<std::string> open_descriptors(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  // Errors go to ec, so a process that has gone yields an empty list instead of throwing.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    // A link that cannot be read adds an empty path rather than failing.
    out.push_back(std::filesystem::read_symlink(e.path(), link_ec).string());
  }
  return out;
}

// Used to compare our end of the report pipe with what the launcher holds; both name the same
// pipe.
std::string descriptor_target(int fd) { return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)); }

// Whether `fd` becomes readable (data or end of file) within `limit`.
bool readable_within(int fd, milliseconds limit) {
  // Retries only on EINTR; true means poll reported the one descriptor ready, and a zero limit
  // just checks without waiting.
  pollfd pfd{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&pfd, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// The launcher that stays behind the gateway to report an early end holds
// nothing but its report pipe: a descriptor of ours held on would keep
// someone's pipe from ending. It reports the gateway's end, and stays no
// longer than its bound when the gateway runs on.
TEST(RealGatewayService, TheLauncherHoldsOnlyItsReportPipeForItsBound) {
  Sandbox box;
  box.install_cli();  // the stand-in's gateway runs until it is stopped
  // A pipe opened before the spawn. If the launcher kept a copy of its write end, closing ours
  // would never bring end of file.
  int ours[2];
  ASSERT_EQ(::pipe(ours), 0);

  // Watching for the full bound: what it holds, and the end it reports.
  {
    // Gives the gateway's pid and the read end of the launcher's report pipe, which the UniqueFd
    // below closes.
    auto launch = spawn_gateway_process();
    ASSERT_TRUE(launch.ok()) << launch.error();
    fs::UniqueFd watch(launch->watch_fd);
    // The gateway's parent is the launcher that stays behind it.
    const pid_t launcher = parent_of(launch->pid);
    ASSERT_GT(launcher, 1);
    const std::vector<std::string> only_the_report = {descriptor_target(watch.fd)};
    EXPECT_TRUE(eventually([&] { return open_descriptors(launcher) == only_the_report; }))
        << ::testing::PrintToString(open_descriptors(launcher));
    ::close(ours[1]);
    // End of file on our pipe shows no other process holds its write end.
    EXPECT_TRUE(eventually([&] { return readable_within(ours[0], milliseconds(0)); })) << "our pipe never ended";
    ::kill(launch->pid, SIGKILL);
    // Killing the gateway must make the launcher write its report within ten seconds.
    ASSERT_TRUE(readable_within(watch.fd, milliseconds(10'000)));
    char report[16];
    EXPECT_GT(::read(watch.fd, report, sizeof report), 0) << "the gateway's end was not reported";
  }
  ::close(ours[0]);

  // A gateway that runs on: the launcher leaves once its bound has passed.
  set_launch_watch_for_tests(std::chrono::seconds(1));
  auto launch = spawn_gateway_process();
  set_launch_watch_for_tests(std::nullopt);
  ASSERT_TRUE(launch.ok()) << launch.error();
  fs::UniqueFd watch(launch->watch_fd);
  // Never a real 20 seconds: the end of the report pipe, which only the
  // launcher's end closes, within a few shows the bound was kept.
  const bool left = readable_within(watch.fd, milliseconds(10'000));
  // Signal 0 only checks that the gateway still exists.
  EXPECT_EQ(::kill(launch->pid, 0), 0) << "the gateway did not run on";
  ::kill(launch->pid, SIGKILL);
  ASSERT_TRUE(left) << "the launcher outstayed its bound";
  char report[16];
  // read returning 0 is end of file with no report written.
  EXPECT_EQ(::read(watch.fd, report, sizeof report), 0) << "a report for a gateway that still ran";
}

TEST(OwnProcessesOnly, AnotherUsersListenerIsNeitherListedNorSignalled) {
  // Runs only as root, because the child needs to bind and then drop to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  Sandbox box(true);
  const uint16_t port = gateway_port();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child binds the gateway port on loopback, switches to uid and gid 65534, and only then
  // signals readiness over the pipe. Each failure exits with its own code.
  if (child == 0) {
    ::close(ready[0]);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) ::_exit(1);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    if (::write(ready[1], "r", 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child is listening under the other uid.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  // Visible to a listing that does not ask for the owner...
  auto all = process::run_captured("lsof", {"-t", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN"}, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(parse_pid_list(all->out), std::vector<uint32_t>{static_cast<uint32_t>(child)});
  // ...but not ours to list, stop or signal.
  EXPECT_TRUE(list_port_pids().empty());
  auto stopped = stop_gateway_service();
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(*stopped, "服务未在运行");
  signal_process(static_cast<uint32_t>(child), false);
  signal_process(static_cast<uint32_t>(child), true);
  // WNOHANG returning 0 means the child is still alive after both signal_process calls.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the other user's process was signalled";

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(GetLogs, MissingFolderGivesAnEmptyList) {
  Sandbox box;
  // A null lines value is accepted, and with no logs folder the reply is an empty JSON list.
  auto r = get_logs(command::Args("get_logs", json{{"lines", nullptr}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "[]");
}

}  // namespace
}  // namespace marlune::service
