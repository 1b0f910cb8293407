// Listing skills (every SKILL.md read, its front matter parsed, eligibility
// and tags worked out, one entry per id, sorted by name) against plainly
// reading the same SKILL.md files, for 1,000 and 10,000 skills, both warm
// (each side runs once untimed first). The skills need no programs, so no
// `which` is started: what is timed is the listing's own work. Targets:
// repeated listings within 3 times the plain reads; the first listing (or one
// after every file changed), where every front matter is parsed, within 6
// times. Parsed front matter is remembered by its text, so a listing of
// unchanged files parses nothing. Exits non-zero when a target is missed.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "median_reporter.hpp"
#include "commands/skills/front_matter.hpp"
#include "commands/skills/skill_files.hpp"
#include "commands/skills/skill_list.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace {

namespace stdfs = std::filesystem;

std::string g_base;

std::string managed_dir(int n) { return g_base + "/home-" + std::to_string(n) + "/.brimhold/skills"; }

void make_skills(int n) {
  const std::string dir = managed_dir(n);
  for (int i = 0; i < n; ++i) {
    const std::string id = "skill-" + std::to_string(i);
    std::string md = "---\nname: Skill " + std::to_string(n - i) + "\ndescription: Fetches the weather forecast for a city and "
                     "reports it as a short message\nhomepage: https://example.com/skills/" + id +
                     "\nmetadata:\n  brimhold:\n    emoji: \"🌤\"\n    primaryEnv: WEATHER_KEY\n"
                     "    requires: {\"env\":[\"WEATHER_KEY\"]}\n    install:\n"
                     "      - {id: tool, kind: node, label: weather-tool (npm), bins: [weather]}\n---\n\n# Weather\n\n" +
                     std::string(1500, 'x') + "\n";
    (void)marlune::fs::write_file_creating_dirs(dir + "/" + id + "/SKILL.md", md);
  }
  nlohmann::json doc = {{"skills", {{"entries", {{"skill-1", {{"enabled", false}}}, {"skill-2", {{"api_key", "k"}}}}}}}};
  (void)marlune::fs::write_file_creating_dirs(g_base + "/home-" + std::to_string(n) + "/.brimhold/brimhold.json",
                                              doc.dump(2));
}

void set_up() {
  char tmpl[] = "/tmp/marlune-skills-bench-XXXXXX";
  g_base = ::mkdtemp(tmpl);
  make_skills(1000);
  make_skills(10000);
  marlune::skills::set_bundled_skills_dir_override(g_base + "/no-bundled-skills");
  marlune::log::init("error", "never", false);
}

void BM_ListSkills(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ::setenv("HOME", (g_base + "/home-" + std::to_string(n)).c_str(), 1);
  marlune::bench::run_warm(state, [&] {
    auto list = marlune::skills::list_all_skills();
    if (list.skills.size() != static_cast<size_t>(n)) state.SkipWithError("wrong number of skills");
    benchmark::DoNotOptimize(list);
  });
}
BENCHMARK(BM_ListSkills)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A first listing, or one after every file changed: each front matter is
// parsed again.
void BM_ListSkillsFirstTime(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ::setenv("HOME", (g_base + "/home-" + std::to_string(n)).c_str(), 1);
  marlune::bench::run_warm(
      state, [] { marlune::skills::forget_parsed_front_matter(); },
      [&] {
        auto list = marlune::skills::list_all_skills();
        if (list.skills.size() != static_cast<size_t>(n)) state.SkipWithError("wrong number of skills");
        benchmark::DoNotOptimize(list);
      });
}
BENCHMARK(BM_ListSkillsFirstTime)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ReadSkillFiles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string dir = managed_dir(n);
  marlune::bench::run_warm(state, [&] {
    size_t bytes = 0;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      auto text = marlune::fs::read_file(dir + "/" + e->d_name + "/SKILL.md");
      if (text) bytes += text->size();
    }
    ::closedir(d);
    benchmark::DoNotOptimize(bytes);
  });
}
BENCHMARK(BM_ReadSkillFiles)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  marlune::bench::initialize(argc, argv, 7);
  set_up();
  marlune::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<marlune::bench::Ratio> ratios;
  for (const char* n : {"1000", "10000"}) {
    const std::string plain = std::string("BM_ReadSkillFiles/") + n;
    ratios.push_back({std::string("skills ") + n + ", repeated listing / plain reading", std::string("BM_ListSkills/") + n,
                      plain, 3.0});
    ratios.push_back({std::string("skills ") + n + ", first listing (every front matter parsed) / plain reading",
                      std::string("BM_ListSkillsFirstTime/") + n, plain, 6.0});
  }
  const int status = marlune::bench::report_ratios(reporter, ratios);
  std::error_code ec;
  stdfs::remove_all(g_base, ec);
  benchmark::Shutdown();
  return status;
}
