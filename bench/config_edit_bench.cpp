// Editing a 1 MB brimhold.json (read, change one key, pretty-print, atomic
// write under the file lock) against plainly reading and writing the same
// bytes. Two kinds of edit: edits in a row, where each finds on disk the text
// the one before wrote and starts from the document kept in memory, and edits
// of a file another program changed, which parse the whole text again.
// Prints at the end the ratios, the ratio against reading plus the same
// atomic (fsync'ed) write, so that the JSON work shows apart from the cost of
// durability, and the share of each step in the edit of a changed file.
// Times are wall-clock medians; the fsync makes them depend on the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/paths.hpp"
#include "gateway/store.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"

namespace {

namespace stdfs = std::filesystem;
using marlune::json::Value;

std::string g_home;

// A document shaped like a large real one: many providers with models, agents
// with bindings, and texts of mixed scripts.
Value make_document(size_t target_bytes) {
  Value doc = Value::object();
  doc["gateway"] = {{"port", 18789}, {"mode", "local"}, {"bind", "loopback"}, {"auth", {{"mode", "token"}, {"token", std::string(48, 'a')}}}};
  Value& providers = doc["models"]["providers"];
  for (int i = 0;; ++i) {
    Value models = Value::array();
    for (int m = 0; m < 4; ++m) {
      models.push_back({{"id", "model-" + std::to_string(m)},
                        {"name", "模型 " + std::to_string(m) + " / Model"},
                        {"contextWindow", 128000 + m},
                        {"maxTokens", 8192},
                        {"cost", {{"input", 0.5 * m}, {"output", 1.5}}},
                        {"reasoning", m % 2 == 0}});
    }
    providers["provider-" + std::to_string(i)] = {{"baseUrl", "https://api.example.com/v" + std::to_string(i)},
                                                  {"apiKey", "sk-" + std::string(40, 'k')},
                                                  {"api", "openai-completions"},
                                                  {"models", models}};
    if (i % 64 == 0 && marlune::json::pretty(doc).size() >= target_bytes) break;
  }
  return doc;
}

void set_up() {
  char tmpl[] = "/tmp/marlune-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  g_home = tmpl;
  ::setenv("HOME", g_home.c_str(), 1);
  const Value doc = make_document(1 << 20);
  if (!marlune::gateway::write_gateway_config(doc).ok()) std::abort();
  // The plain copy holds the very same bytes.
  auto bytes = marlune::fs::read_file(marlune::gateway::join_config_file_path());
  if (!bytes.ok()) std::abort();
  if (!marlune::fs::write_file_creating_dirs(g_home + "/plain.json", *bytes).ok()) std::abort();
}

void BM_PlainReadWrite(benchmark::State& state) {
  const std::string path = g_home + "/plain.json";
  for (auto _ : state) {
    auto bytes = marlune::fs::read_file(path);
    if (!bytes.ok()) state.SkipWithError("read failed");
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || ::write(fd, bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size())) {
      state.SkipWithError("write failed");
    }
    ::close(fd);
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(bytes->size()));
  }
}
BENCHMARK(BM_PlainReadWrite)->Unit(benchmark::kMillisecond);

// The same bytes through the atomic replace (temporary file, fsync, rename):
// what the edit pays for the write alone.
void BM_ReadAtomicWrite(benchmark::State& state) {
  const std::string path = g_home + "/plain.json";
  for (auto _ : state) {
    auto bytes = marlune::fs::read_file(path);
    if (!bytes.ok() || !marlune::fs::write_file_creating_dirs(path, *bytes).ok()) state.SkipWithError("io failed");
  }
}
BENCHMARK(BM_ReadAtomicWrite)->Unit(benchmark::kMillisecond);

// Edits in a row: each finds on disk the text the one before wrote.
void BM_EditConfig(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    auto s = marlune::gateway::edit_gateway_config([&](Value& doc) {
      return marlune::gateway::set_at_pointer(doc, "/meta/lastTouchedAt", ++n);
    });
    if (!s.ok()) state.SkipWithError(s.error().c_str());
  }
}
BENCHMARK(BM_EditConfig)->Unit(benchmark::kMillisecond);

// Edits of a file another program changed since the last edit, so the whole
// text has to be parsed again. The other program's write is not timed.
void BM_EditConfigChangedOnDisk(benchmark::State& state) {
  const std::string path = marlune::gateway::join_config_file_path();
  auto bytes = marlune::fs::read_file(path);
  if (!bytes.ok()) {
    state.SkipWithError("read failed");
    return;
  }
  // Two texts of the same document that differ in one number, written in
  // turn behind Marlune's back.
  const size_t port = bytes->find("\"port\": ");
  if (port == std::string::npos) {
    state.SkipWithError("no port in the document");
    return;
  }
  std::string texts[2] = {*bytes, *bytes};
  texts[0][port + 8] = '1';
  texts[1][port + 8] = '2';
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool written = marlune::fs::write_file_creating_dirs(path, texts[n % 2]).ok();
    state.ResumeTiming();
    if (!written) state.SkipWithError("write failed");
    auto s = marlune::gateway::edit_gateway_config([&](Value& doc) {
      return marlune::gateway::set_at_pointer(doc, "/meta/lastTouchedAt", ++n);
    });
    if (!s.ok()) state.SkipWithError(s.error().c_str());
  }
}
BENCHMARK(BM_EditConfigChangedOnDisk)->Unit(benchmark::kMillisecond);

// The steps of the edit of a changed file, without the write: read, parse, change, write
// the text, free the document, in the same cycle as the edit so that the
// allocator is in the same state (a step that asks for a large block pays for
// the small ones freed before it). Each step is timed on its own and reported
// as a counter: mean milliseconds per edit.
void json_work(benchmark::State& state, bool dispose) {
  using clock = std::chrono::steady_clock;
  const auto ms = [](clock::time_point a, clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const std::string path = marlune::gateway::join_config_file_path();
  double read_ms = 0, parse_ms = 0, pretty_ms = 0, free_ms = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto r0 = clock::now();
    auto bytes = marlune::fs::read_file(path);
    if (!bytes) {
      state.SkipWithError("read failed");
      break;
    }
    const auto t0 = clock::now();
    auto doc = std::make_unique<marlune::Result<Value>>(marlune::json::parse(*bytes));
    // The edit lets go of the text once it is parsed.
    const size_t size = bytes->size();
    *bytes = std::string();
    const auto t1 = clock::now();
    if (!*doc || !marlune::gateway::set_at_pointer(**doc, "/meta/lastTouchedAt", ++n).ok()) {
      state.SkipWithError("parse failed");
      break;
    }
    const auto t2 = clock::now();
    bool reads_back = false;
    benchmark::DoNotOptimize(marlune::json::pretty_settling(**doc, size, reads_back));
    const auto t3 = clock::now();
    if (dispose) marlune::json::dispose(**doc);
    doc.reset();
    const auto t4 = clock::now();
    read_ms += ms(r0, t0);
    parse_ms += ms(t0, t1);
    pretty_ms += ms(t2, t3);
    free_ms += ms(t3, t4);
  }
  const auto per_edit = benchmark::Counter::kAvgIterations;
  state.counters["read_ms"] = benchmark::Counter(read_ms, per_edit);
  state.counters["parse_ms"] = benchmark::Counter(parse_ms, per_edit);
  state.counters["pretty_ms"] = benchmark::Counter(pretty_ms, per_edit);
  state.counters["free_ms"] = benchmark::Counter(free_ms, per_edit);
}

void BM_JsonWork(benchmark::State& state) { json_work(state, true); }
BENCHMARK(BM_JsonWork)->Unit(benchmark::kMillisecond);

// The same, freeing through the library's own destructor, for comparison.
void BM_JsonWorkFreeByDestructor(benchmark::State& state) { json_work(state, false); }
BENCHMARK(BM_JsonWorkFreeByDestructor)->Unit(benchmark::kMillisecond);

// Writing the text without a size to expect, as other callers do.
void BM_PrettyGrowing(benchmark::State& state) {
  auto doc = marlune::gateway::read_gateway_config();
  for (auto _ : state) benchmark::DoNotOptimize(marlune::json::pretty(*doc));
}
BENCHMARK(BM_PrettyGrowing)->Unit(benchmark::kMillisecond);

// Keeps the mean time per iteration of each benchmark for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : benchmark::ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median stands for the benchmark;
    // otherwise its one run does.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      const std::string& name = r.run_name.function_name;
      if (!median && medians_.count(name)) continue;
      if (median) medians_.insert(name);
      times_[name] = r.GetAdjustedRealTime();
      for (const auto& [counter, value] : r.counters) {
        // Averaged counters come already divided by the iterations.
        times_[name + "." + counter] = value.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // The ratios compare benchmarks timed apart, so by default each one runs
  // in several slices interleaved at random with the others' and stands for
  // its median: a machine that slows down for a while then weighs on all of
  // them alike. Flags given on the command line replace these.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=15";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  const bool chosen = std::any_of(args.begin() + 1, args.end(), [](const char* a) {
    return std::string_view(a).rfind("--benchmark_repetitions", 0) == 0;
  });
  if (!chosen) {
    args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), aggregates.data()});
  }
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  set_up();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times_;
  const auto time_of = [&](const char* name) -> double {
    const auto it = t.find(name);
    return it == t.end() ? -1 : it->second;
  };
  const auto ratio = [&](const char* num, const char* den, const char* label) {
    const double a = time_of(num);
    const double b = time_of(den);
    if (a >= 0 && b > 0) std::cout << label << a / b << "\n";
  };
  std::cout << "\n";
  ratio("BM_EditConfig", "BM_PlainReadWrite", "ratio edit / plain read+write (target 3 or less): ");
  ratio("BM_EditConfig", "BM_ReadAtomicWrite", "ratio edit / read+atomic write (same fsync'ed write): ");
  ratio("BM_EditConfigChangedOnDisk", "BM_PlainReadWrite",
        "ratio edit of a file changed by another program / plain read+write: ");
  const double edit = time_of("BM_EditConfig");
  const double cold = time_of("BM_EditConfigChangedOnDisk");
  const double io = time_of("BM_ReadAtomicWrite");
  if (edit >= 0 && io >= 0) {
    std::cout << "JSON work in an edit in a row (edit - read+atomic write): " << edit - io << " ms\n";
  }
  if (cold >= 0 && io >= 0) {
    std::cout << "JSON work in the edit of a changed file: " << cold - io << " ms\n";
  }
  for (const char* part : {"read_ms", "parse_ms", "pretty_ms", "free_ms"}) {
    const double v = time_of((std::string("BM_JsonWork.") + part).c_str());
    if (v >= 0 && cold > 0) {
      std::cout << "share of the edit of a changed file spent in " << part << ": " << v / cold << " (" << v << " ms)\n";
    }
  }
  ratio("BM_ReadAtomicWrite", "BM_EditConfig", "share of an edit in a row spent reading and writing the file: ");
  std::error_code ec;
  stdfs::remove_all(g_home, ec);
  benchmark::Shutdown();
  return 0;
}
