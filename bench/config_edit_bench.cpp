// Editing brimhold.json (lock, read, parse, change one key, pretty-print,
// atomic write) against reading the same bytes plus the same atomic, fsync'ed
// write. Target: the edit of a 10 KB file within 1.5 times the read and
// write. The 1 MB figure is reported, not targeted: real files are a few KB.
// Each benchmark runs once untimed first, then in slices interleaved at
// random with the others', and stands for its median, so a machine that slows
// down for a while weighs on both sides alike. The fsync makes the times
// depend on the disk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "median_reporter.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "gateway/paths.hpp"
#include "gateway/store.hpp"

namespace {

namespace stdfs = std::filesystem;
using marlune::json::Value;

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
    // Large documents are measured less often: printing them is the slow part.
    const bool look = target_bytes < (64u << 10) || i % 64 == 0;
    if (look && marlune::json::pretty(doc).size() >= target_bytes) break;
  }
  return doc;
}

// One gateway folder per document size, each under its own HOME.
std::map<int64_t, std::string> g_homes;
std::string g_root;

void use_home(int64_t kb) { ::setenv("HOME", g_homes.at(kb).c_str(), 1); }

void set_up() {
  char tmpl[] = "/tmp/marlune-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  g_root = tmpl;
  for (int64_t kb : {10, 1024}) {
    g_homes[kb] = g_root + "/home-" + std::to_string(kb);
    use_home(kb);
    if (!marlune::gateway::write_gateway_config(make_document(static_cast<size_t>(kb) << 10)).ok()) std::abort();
    // The copy for the read and write holds the very same bytes, in the same folder.
    auto bytes = marlune::fs::read_file(marlune::gateway::join_config_file_path());
    if (!bytes.ok()) std::abort();
    if (!marlune::fs::write_secret_file(g_homes[kb] + "/.brimhold/plain.json", *bytes).ok()) std::abort();
  }
}

// The floor: read the file and write the same bytes back through the atomic
// replace (temporary file, fsync, rename) that the edit uses.
void BM_ReadAtomicWrite(benchmark::State& state) {
  use_home(state.range(0));
  const std::string path = g_homes.at(state.range(0)) + "/.brimhold/plain.json";
  marlune::bench::run_warm(state, [&] {
    auto bytes = marlune::fs::read_file(path);
    if (!bytes.ok() || !marlune::fs::write_secret_file(path, *bytes).ok()) state.SkipWithError("io failed");
  });
}
BENCHMARK(BM_ReadAtomicWrite)->Arg(10)->Arg(1024)->Unit(benchmark::kMillisecond);

// One edit as every editing command makes it.
void BM_EditConfig(benchmark::State& state) {
  use_home(state.range(0));
  int64_t n = 0;
  marlune::bench::run_warm(state, [&] {
    auto s = marlune::gateway::edit_gateway_config([&](Value& doc) {
      return marlune::gateway::set_at_pointer(doc, "/meta/lastTouchedAt", ++n);
    });
    if (!s.ok()) state.SkipWithError(s.error().c_str());
  });
}
BENCHMARK(BM_EditConfig)->Arg(10)->Arg(1024)->Unit(benchmark::kMillisecond);

// The JSON work alone (parse, change, pretty-print), for the share of the
// edit it takes.
void BM_JsonWork(benchmark::State& state) {
  use_home(state.range(0));
  auto bytes = marlune::fs::read_file(marlune::gateway::join_config_file_path());
  if (!bytes.ok()) {
    state.SkipWithError("read failed");
    return;
  }
  int64_t n = 0;
  marlune::bench::run_warm(state, [&] {
    auto doc = marlune::json::parse(*bytes);
    if (!doc || !marlune::gateway::set_at_pointer(*doc, "/meta/lastTouchedAt", ++n).ok()) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(marlune::json::pretty(*doc));
  });
}
BENCHMARK(BM_JsonWork)->Arg(10)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  marlune::bench::initialize(argc, argv, 15);
  set_up();
  marlune::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The 1 MB figure is reported, not targeted: real files are a few KB.
  const int status = marlune::bench::report_ratios(
      reporter, {{"10 KB, edit / read+atomic write", "BM_EditConfig/10", "BM_ReadAtomicWrite/10", 1.5},
                 {"1 MB, edit / read+atomic write", "BM_EditConfig/1024", "BM_ReadAtomicWrite/1024", 0}});
  for (const char* kb : {"10", "1024"}) {
    const double work = reporter.time_of(std::string("BM_JsonWork/") + kb);
    if (work >= 0) std::cout << kb << " KB: JSON work alone " << work << " ms\n";
  }
  std::error_code ec;
  stdfs::remove_all(g_root, ec);
  benchmark::Shutdown();
  return status;
}
