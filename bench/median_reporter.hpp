#pragma once
// What the ratio benchmarks share. Their ratios compare benchmarks timed
// apart, so by default each one runs in several slices interleaved at random
// with the others' and stands for its median: a machine that slows down for
// a while then weighs on all of them alike. Flags given on the command line
// replace these.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace marlune::bench {

// Keeps each benchmark's time by "<function>/<args>": its median with
// --benchmark_repetitions, otherwise its one run; its counters beside it as
// "<function>/<args>.<counter>".
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : benchmark::ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = r.run_name.function_name + "/" + r.run_name.args;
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
  // The figure by name, or -1 when there is none.
  double time_of(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

// benchmark::Initialize with `repetitions` interleaved slices reported by
// their aggregates, unless the command line sets the repetitions itself.
inline void initialize(int argc, char** argv, int repetitions) {
  static std::string flags[] = {"--benchmark_repetitions=" + std::to_string(repetitions),
                                "--benchmark_enable_random_interleaving=true",
                                "--benchmark_report_aggregates_only=true"};
  static std::vector<char*> args;
  args.assign(argv, argv + argc);
  const bool chosen = std::any_of(args.begin() + 1, args.end(), [](const char* a) {
    return std::string_view(a).rfind("--benchmark_repetitions", 0) == 0;
  });
  if (!chosen) args.insert(args.begin() + 1, {flags[0].data(), flags[1].data(), flags[2].data()});
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
}

}  // namespace marlune::bench
