// Editing a 1 MB brimhold.json (read, parse, change one key, pretty-print,
// atomic write under the file lock) against plainly reading and writing the
// same bytes. Prints the ratio of the two at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/config.hpp"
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
  if (!marlune::config::write_gateway_config(doc).ok()) std::abort();
  // The plain copy holds the very same bytes.
  auto bytes = marlune::fs::read_file(marlune::config::join_config_file_path());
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

void BM_EditConfig(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    auto s = marlune::config::edit_gateway_config([&](Value& doc) {
      return marlune::config::set_at_pointer(doc, "/meta/lastTouchedAt", ++n);
    });
    if (!s.ok()) state.SkipWithError(s.error().c_str());
  }
}
BENCHMARK(BM_EditConfig)->Unit(benchmark::kMillisecond);

// The two halves of the edit's own work, to show where its time goes.
void BM_ParseOnly(benchmark::State& state) {
  auto bytes = marlune::fs::read_file(marlune::config::join_config_file_path());
  for (auto _ : state) benchmark::DoNotOptimize(marlune::json::parse(*bytes));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_PrettyOnly(benchmark::State& state) {
  auto doc = marlune::config::read_gateway_config();
  for (auto _ : state) benchmark::DoNotOptimize(marlune::json::pretty(*doc));
}
BENCHMARK(BM_PrettyOnly)->Unit(benchmark::kMillisecond);

// Keeps the mean time per iteration of each benchmark for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : benchmark::ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  set_up();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times_;
  const auto ratio = [&](const char* num, const char* den, const char* label) {
    const auto a = t.find(num);
    const auto b = t.find(den);
    if (a != t.end() && b != t.end() && b->second > 0) std::cout << label << a->second / b->second << "\n";
  };
  ratio("BM_EditConfig", "BM_PlainReadWrite", "ratio edit / plain read+write: ");
  ratio("BM_EditConfig", "BM_ReadAtomicWrite", "ratio edit / read+atomic write: ");
  ratio("BM_ParseOnly", "BM_EditConfig", "share of the edit spent parsing: ");
  ratio("BM_PrettyOnly", "BM_EditConfig", "share of the edit spent writing JSON text: ");
  std::error_code ec;
  stdfs::remove_all(g_home, ec);
  benchmark::Shutdown();
  return 0;
}
