// Scheduled jobs: the next-run search and the run-log reader.
//   - "0 0 0 31 2 *", which never falls due, must answer in well under 1 ms;
//   - the median next run over 1,000 varied expressions must stay under 20 us;
//   - get_cron_run_logs with limit 50 on a 100 MB run log must stay within
//     1.5x of a plain sequential read of the same file, measured in the same
//     run, warm (each side once untimed first), interleaved, medians;
//   - import_cron_jobs of 16,000 jobs into an empty store must stay within 2x
//     of get_cron_jobs listing the same 16,000 jobs, measured the same way.
// Prints the figures and "PASS"/"FAIL" for each target; exits non-zero on a
// failed target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "median_reporter.hpp"
#include "command/command.hpp"
#include "commands/cron/cron.hpp"
#include "commands/cron/cron_expr.hpp"
#include "commands/cron/next_run.hpp"
#include "commands/cron/zones.hpp"
#include "median_reporter.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace marlune;

// The empty asm takes the value's address and clobbers memory, so the compiler cannot drop the
// computation whose result is kept.
template <class T>
void keep(const T& v) {
  asm volatile("" : : "r"(&v) : "memory");
}

// Sorts a copy and takes the upper median: {1,2,3,4} gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Wall time of one call of f in microseconds, on the steady clock.
template <class F>
double time_us(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Seeded with 42, so every run times the same 1,000 expressions. Each has six fields, and about
// one in four gets a seventh, year field. Expressions that parse_cron_expr rejects are dropped and
// redrawn until 1,000 parse. Duplicates are kept.
std::vector<std::string> corpus() {
  std::mt19937 rng(42);
  auto pick = [&](std::initializer_list<const char*> xs) {
    // A uniform index over the inclusive range 0 to size - 1.
    return std::string(*(xs.begin() + std::uniform_int_distribution<size_t>(0, xs.size() - 1)(rng)));
  };
  std::vector<std::string> out;
  while (out.size() < 1000) {
    std::string e = pick({"0", "*/15", "30", "0,30", "5-10", "*"}) + " " + pick({"0", "*/5", "15", "0-30/10", "*"}) +
                    " " + pick({"9", "*/2", "0-23/3", "*", "8-18", "23"}) + " " +
                    pick({"*", "?", "1", "15", "29", "31", "1-7", "L"}) + " " +
                    pick({"*", "2", "jan-jun", "*/3", "12", "feb"}) + " " +
                    pick({"*", "?", "MON-FRI", "1", "2,4,6", "sat", "7"});
    if (rng() % 4 == 0) e += " " + pick({"2030", "2025-2040", "2090-2100/5"});
    if (!cron::parse_cron_expr(e)) continue;
    out.push_back(e);
  }
  return out;
}

// Returns false when either median misses its target.
bool bench_next_runs() {
  bool ok = true;
  // A fixed start, in ms since the epoch, so every search begins at the same instant.
  const uint64_t now = 1'780'000'000'000;
  {
    cron::CronSchedule never;
    never.kind = cron::CronSchedule::Kind::Cron;
    never.expr = "0 0 0 31 2 *";
    std::vector<double> t;
    // 50 timed searches; the median is judged and the maximum is only printed.
    for (int i = 0; i < 50; ++i) t.push_back(time_us([&] { keep(cron::compute_next_run_ms(never, now)); }));
    const double m = median(t);
    std::printf("cron next run, never due (\"0 0 0 31 2 *\"): median %.1f us, max %.1f us  [target < 1000 us] %s\n", m,
                *std::max_element(t.begin(), t.end()), m < 1000 ? "PASS" : "FAIL");
    ok &= m < 1000;
  }
  {
    const auto exprs = corpus();
    const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Shanghai"};
    std::vector<cron::CronSchedule> schedules;
    for (size_t i = 0; i < exprs.size(); ++i) {
      cron::CronSchedule s;
      s.kind = cron::CronSchedule::Kind::Cron;
      s.expr = exprs[i];
      // Zones are assigned in turn: expression i gets zones[i % 5].
      s.tz = zones[i % 5];
      schedules.push_back(s);
    }
    // The untimed pass keeps the first load of each zone out of the timings.
    for (const auto& s : schedules) keep(cron::compute_next_run_ms(s, now));  // zones loaded once
    std::vector<double> t;
    for (int round = 0; round < 5; ++round)
      for (const auto& s : schedules) t.push_back(time_us([&] { keep(cron::compute_next_run_ms(s, now)); }));
    const double m = median(t);
    std::sort(t.begin(), t.end());
    // With 5,000 sorted timings the p99 is index 4,950.
    std::printf("cron next run, 1,000 varied expressions in 5 zones: median %.2f us, p99 %.1f us  [target < 20 us] %s\n",
                m, t[t.size() * 99 / 100], m < 20 ? "PASS" : "FAIL");
    ok &= m < 20;
  }
  return ok;
}

std::string write_log(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937 rng(7);
  size_t written = 0;
  uint64_t ts = 1'700'000'000'000;
  const std::string summary(180, 'x');
  for (int i = 0; written < bytes; ++i) {
    ts += rng() % 60000;
    nlohmann::json e = {{"ts", ts}, {"jobId", "cron-1a2b3c4d"}, {"action", i % 2 ? "finished" : "start"},
                        {"status", i % 7 ? "ok" : "error"}, {"summary", summary + std::to_string(i)},
                        {"runAtMs", ts}, {"durationMs", rng() % 100000}, {"nextRunAtMs", ts + 3600000},
                        {"sessionId", "5b0c7a3e-1111-2222-3333-444455556666"}, {"model", "openai/gpt-4"}};
    std::string line = e.dump();
    // Out of order now and then, as clocks and retries make it.
    if (i % 997 == 0) line = nlohmann::json{{"ts", ts - 5'000'000}, {"jobId", "cron-1a2b3c4d"}, {"action", "skip"}}.dump();
    if (i % 1999 == 0) line = "{\"ts\":" + std::to_string(ts) + ",\"broken";
    out << line << '\n';
    // Counts the newline too. The file overshoots `bytes` by at most one line.
    written += line.size() + 1;
  }
  return path;
}

// The baseline reads the whole file into a buffer of its size and returns the bytes read. It stops
// early on end of file or error.
size_t plain_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string buf;
  struct stat st {};
  ::fstat(fd, &st);
  buf.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got;
}

bool bench_run_logs() {
  char dir_template[] = "/tmp/marlune-cron-bench-XXXXXX";
  const std::string home = ::mkdtemp(dir_template);
  ::setenv("HOME", home.c_str(), 1);
  std::filesystem::create_directories(home + "/.brimhold/cron/runs");
  // The file is named after the job id given in args, under a fresh HOME.
  const std::string path = write_log(home + "/.brimhold/cron/runs/cron-1a2b3c4d.jsonl", 100u << 20);
  const command::Args args("get_cron_run_logs", nlohmann::json{{"jobId", "cron-1a2b3c4d"}, {"limit", 50}});
  size_t answer = 0;
  // Nine interleaved runs. medians[0] is the plain read and medians[1] is the command, in the
  // order the callables are listed.
  const std::vector<double> medians = bench::interleaved_medians(
      9, {[&] { keep(plain_read(path)); },
          [&] {
            auto r = cron::get_cron_run_logs(args);
            // The size of the last answer is printed to show the command returned something.
            answer = r ? r->size() : 0;
          }});
  std::filesystem::remove_all(home);
  std::printf("get_cron_run_logs answer: %zu bytes\n", answer);
  return bench::check_ratio("get_cron_run_logs limit 50 on 100 MB / plain sequential read", medians[1],
                            "plain read", medians[0], 1.5);
}

// Import and listing of a large store. Each has its own home: the import
// starts every time from an empty store, the listing reads a store holding
// the very jobs the import brings.
constexpr int kImportedJobs = 16'000;
// Globals, because the registered benchmark functions receive only their State.
std::string g_import_home, g_list_home;
std::string g_jobs_json;

// Unique ids cron-0 to cron-15999. Odd jobs use "every" schedules, even ones a cron expression in
// one of three zones in turn.
std::string many_jobs_json() {
  nlohmann::json jobs = nlohmann::json::array();
  const char* zones[] = {"UTC", "Europe/Berlin", "Asia/Shanghai"};
  for (int i = 0; i < kImportedJobs; ++i) {
    nlohmann::json schedule = i % 2 ? nlohmann::json{{"kind", "every"}, {"everyMs", 60'000 + i}}
                                    : nlohmann::json{{"kind", "cron"}, {"expr", "0 */5 * * * *"}, {"tz", zones[i % 3]}};
    jobs.push_back({{"id", "cron-" + std::to_string(i)},
                    {"name", "job " + std::to_string(i)},
                    {"schedule", schedule},
                    {"payload", {{"kind", "agentTurn"}, {"message", "summarise the news " + std::to_string(i)}}},
                    {"delivery", {{"mode", "announce"}, {"channel", "telegram"}}},
                    {"state", {{"lastRunAtMs", 1'700'000'000'000 + i}, {"lastRunStatus", "ok"}}},
                    {"createdAtMs", 1'700'000'000'000},
                    {"updatedAtMs", 1'700'000'000'000}});
  }
  return jobs.dump();
}

// Both homes sit under one temporary root. The list home is filled by importing the same JSON, so
// the listing reads exactly the jobs that the import brings. The import home starts empty.
bool set_up_stores() {
  char dir_template[] = "/tmp/marlune-cron-import-XXXXXX";
  if (!::mkdtemp(dir_template)) return false;
  g_import_home = std::string(dir_template) + "/import";
  g_list_home = std::string(dir_template) + "/list";
  std::filesystem::create_directories(g_import_home);
  std::filesystem::create_directories(g_list_home);
  g_jobs_json = many_jobs_json();
  ::setenv("HOME", g_list_home.c_str(), 1);
  return cron::import_cron_jobs(command::Args("import_cron_jobs", nlohmann::json{{"jobsJson", g_jobs_json}})).ok();
}

void BM_ImportIntoEmptyStore(benchmark::State& state) {
  ::setenv("HOME", g_import_home.c_str(), 1);
  const command::Args args("import_cron_jobs", nlohmann::json{{"jobsJson", g_jobs_json}});
  const std::string store = g_import_home + "/.brimhold/cron/jobs.json";
  // The first callable deletes jobs.json, so each import begins from an empty store.
  bench::run_warm(
      state, [&] { std::filesystem::remove(store); },
      [&] {
        auto r = cron::import_cron_jobs(args);
        if (!r) state.SkipWithError(r.error().c_str());
        keep(r);
      });
}
BENCHMARK(BM_ImportIntoEmptyStore)->Unit(benchmark::kMillisecond);

void BM_ListJobs(benchmark::State& state) {
  ::setenv("HOME", g_list_home.c_str(), 1);
  const command::Args args("get_cron_jobs", nlohmann::json::object());
  bench::run_warm(state, [&] {
    auto r = cron::get_cron_jobs(args);
    if (!r) state.SkipWithError(r.error().c_str());
    keep(r);
  });
}
BENCHMARK(BM_ListJobs)->Unit(benchmark::kMillisecond);

// Runs the two registered benchmarks, removes the shared temporary root, then checks that the
// import median is within 2x of the listing median.
bool bench_import(int argc, char** argv) {
  if (!set_up_stores()) {
    std::printf("import_cron_jobs of %d jobs: could not set up the stores  FAIL\n", kImportedJobs);
    return false;
  }
  marlune::bench::initialize(argc, argv, 7);
  marlune::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(g_import_home).parent_path(), ec);
  return bench::check_ratio("import_cron_jobs of 16,000 jobs into an empty store / get_cron_jobs of them",
                            reporter.time_of("BM_ImportIntoEmptyStore/"), "listing",
                            reporter.time_of("BM_ListJobs/"), 2);
}

}  // namespace

// &= does not short-circuit, so all three benches run even after a failure. The import runs last,
// since it hands argc and argv to the benchmark library.
int main(int argc, char** argv) {
  bool ok = bench_next_runs();
  ok &= bench_run_logs();
  ok &= bench_import(argc, argv);
  return ok ? 0 : 1;
}
