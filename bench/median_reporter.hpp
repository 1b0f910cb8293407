#pragma once
// What the ratio benchmarks share, so that every ratio is measured the same
// way:
//   - each side runs once untimed before it is timed, so that both read
//     from the page cache, as they do on a user's machine, and neither pays
//     for a first touch the other does not;
//   - the sides run interleaved and each stands for its median: a machine
//     that slows down for a while then weighs on all of them alike;
//   - the ratio is printed with its target, and a program whose ratio is
//     above its target exits non-zero.
// Google Benchmark programs use MedianReporter, initialize, run_warm and
// report_ratios; programs that time by hand use interleaved_medians and
// check_ratio. Flags given on the command line replace the default slices.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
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

// The timed loop of a Google Benchmark function, after one untimed run of
// the same work. `prepare`, when given, runs untimed before every run (the
// untimed one too), for state the work must find anew each time.
template <class F>
void run_warm(benchmark::State& state, F&& work) {
  work();
  for (auto _ : state) work();
}
template <class P, class F>
void run_warm(benchmark::State& state, P&& prepare, F&& work) {
  prepare();
  work();
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    state.ResumeTiming();
    work();
  }
}

// Prints one ratio, "<what>: ours <a> <unit>, <floor name> <b> <unit>, ratio
// <r> (target <t> or less: met|NOT met)"; answers whether it is met. A
// target of 0 or less only reports the ratio.
inline bool check_ratio(const std::string& what, double ours, const std::string& floor_name, double floor,
                        double target, const char* unit = "ms") {
  if (ours < 0 || floor <= 0) {
    std::printf("%s: no figures (NOT met)\n", what.c_str());
    return false;
  }
  const double ratio = ours / floor;
  std::printf("%s: ours %.3f %s, %s %.3f %s, ratio %.2f", what.c_str(), ours, unit, floor_name.c_str(), floor, unit,
              ratio);
  bool met = true;
  if (target > 0) {
    met = ratio <= target;
    std::printf(" (target %.2f or less: %s)", target, met ? "met" : "NOT met");
  } else {
    std::printf(" (reported, not targeted)");
  }
  std::printf("\n");
  std::fflush(stdout);
  return met;
}

// One ratio of a Google Benchmark program: the medians of two benchmarks by
// "<function>/<args>".
struct Ratio {
  std::string what;
  std::string ours;
  std::string floor;
  double target;  // 0 or less: reported, not targeted
};

// Prints every ratio; answers the exit status: 1 when one is above its
// target or lacks its figures, else 0.
inline int report_ratios(const MedianReporter& reporter, const std::vector<Ratio>& ratios) {
  int status = 0;
  std::printf("\n");
  for (const Ratio& r : ratios) {
    if (!check_ratio(r.what, reporter.time_of(r.ours), r.floor, reporter.time_of(r.floor), r.target)) status = 1;
  }
  return status;
}

// For programs that time by hand: runs every side once untimed, then
// `rounds` rounds in which each side runs once, in an order shuffled anew
// each round; answers each side's median time in milliseconds.
inline std::vector<double> interleaved_medians(int rounds, const std::vector<std::function<void()>>& sides) {
  using Clock = std::chrono::steady_clock;
  for (const auto& side : sides) side();
  std::vector<std::vector<double>> times(sides.size());
  std::vector<std::size_t> order(sides.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 rng(12345);
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i : order) {
      const auto t0 = Clock::now();
      sides[i]();
      times[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  std::vector<double> medians;
  for (auto& t : times) {
    std::sort(t.begin(), t.end());
    medians.push_back(t.empty() ? -1 : t[t.size() / 2]);
  }
  return medians;
}

}  // namespace marlune::bench
