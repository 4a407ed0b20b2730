#pragma once
// Shared by the loglib benchmarks: per-line figures from repeated runs, their median and spread,
// the sparse-logging meter, and the closing table.
//
// Every benchmark sets the counter "lines" (lines per iteration) and measures process CPU time, so
// each run yields wall time and CPU time (all threads, the writer task included) per line. Sparse
// benchmarks set "caller_ns" and "cpu_ns" per line themselves.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace benchtable {

constexpr int kRepetitions = 10;

inline int64_t cpuNs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// One entry per millisecond, as the setup logs: the caller's time inside each hand-over, and the
// CPU time per line of the whole process outside the caller's own sleeping (the writer task's
// wake-ups and spinning included, the pacing loop excluded). The caller's CPU time is read around
// each call; the cost of reading it (a system call on each side) is measured first and taken off.
class SparseMeter {
 public:
  static constexpr auto kGap = std::chrono::milliseconds(1);

  template <class Write, class Drain>
  void run(int lines, const Write& write, const Drain& drain) {
    const double readCost = calibrate();
    const int64_t proc0 = cpuNs(CLOCK_PROCESS_CPUTIME_ID), thread0 = cpuNs(CLOCK_THREAD_CPUTIME_ID);
    int64_t inCalls = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) {
      next += kGap;
      std::this_thread::sleep_until(next);
      const int64_t c0 = cpuNs(CLOCK_THREAD_CPUTIME_ID);
      const auto t0 = std::chrono::steady_clock::now();
      write();
      const auto t1 = std::chrono::steady_clock::now();
      inCalls += cpuNs(CLOCK_THREAD_CPUTIME_ID) - c0;
      callerNs_ += std::chrono::duration<double, std::nano>(t1 - t0).count();
    }
    drain();
    const int64_t proc = cpuNs(CLOCK_PROCESS_CPUTIME_ID) - proc0;
    const int64_t own = cpuNs(CLOCK_THREAD_CPUTIME_ID) - thread0;
    cpuNs_ += static_cast<double>(proc - own + inCalls) - readCost * lines;
    lines_ += lines;
  }

  // The CPU time that one bracket of the meter counts around an empty call.
  static double calibrate() {
    constexpr int kRounds = 2000;
    int64_t total = 0;
    for (int i = 0; i < kRounds; ++i) {
      const int64_t c0 = cpuNs(CLOCK_THREAD_CPUTIME_ID);
      benchmark::DoNotOptimize(std::chrono::steady_clock::now());
      benchmark::DoNotOptimize(std::chrono::steady_clock::now());
      total += cpuNs(CLOCK_THREAD_CPUTIME_ID) - c0;
    }
    return static_cast<double>(total) / kRounds;
  }

  void report(benchmark::State& st) const {
    st.counters["caller_ns"] = callerNs_ / static_cast<double>(lines_);
    st.counters["cpu_ns"] = cpuNs_ / static_cast<double>(lines_);
  }

 private:
  double callerNs_ = 0, cpuNs_ = 0;
  int64_t lines_ = 0;
};

// Per-line figures of one repetition.
struct Sample {
  double wallNs = 0, cpuNs = 0, callerNs = -1;  // callerNs only for sparse runs
};

struct Summary {
  double median = 0, min = 0, max = 0;
  double worstOverMedian() const { return median > 0 ? max / median : 0; }
};

inline Summary summarize(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

// Collects the single repetitions of every benchmark (aggregates are recomputed here).
class Collector : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type == Run::RT_Aggregate || r.iterations == 0) continue;
      Sample s;
      auto lines = r.counters.find("lines");
      const double perIter = lines == r.counters.end() ? 1 : lines->second.value;
      const double n = static_cast<double>(r.iterations) * perIter;
      s.wallNs = r.real_accumulated_time * 1e9 / n;
      s.cpuNs = r.cpu_accumulated_time * 1e9 / n;
      if (auto c = r.counters.find("caller_ns"); c != r.counters.end()) s.callerNs = c->second.value;
      if (auto c = r.counters.find("cpu_ns"); c != r.counters.end()) s.cpuNs = c->second.value;
      const std::string name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      if (!samples_.count(name)) order_.push_back(name);
      samples_[name].push_back(s);
    }
  }

  bool has(const std::string& name) const { return samples_.count(name) > 0; }
  Summary wall(const std::string& name) const { return pick(name, &Sample::wallNs); }
  Summary cpu(const std::string& name) const { return pick(name, &Sample::cpuNs); }
  Summary caller(const std::string& name) const { return pick(name, &Sample::callerNs); }
  const std::vector<std::string>& names() const { return order_; }

  // Median per line and the spread of the repetitions: "median (min-max, worst/median)".
  void printAll() const {
    std::printf("\nper line, median of the runs (fastest-slowest run, slowest/median)\n");
    std::printf("%-44s %30s %30s\n", "case", "wall ns or caller ns", "CPU ns (all threads)");
    std::printf("%s\n", std::string(106, '-').c_str());
    for (const std::string& name : order_) {
      const bool sparse = samples_.at(name).front().callerNs >= 0;
      std::printf("%-44s %30s %30s%s\n", name.c_str(), cell(sparse ? caller(name) : wall(name)).c_str(),
                  cell(cpu(name)).c_str(), sparse ? "  (sparse: caller time)" : "");
    }
  }

 private:
  static std::string cell(const Summary& s) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%8.0f (%.0f-%.0f, %.2fx)", s.median, s.min, s.max, s.worstOverMedian());
    return buf;
  }
  Summary pick(const std::string& name, double Sample::*field) const {
    std::vector<double> v;
    if (auto it = samples_.find(name); it != samples_.end())
      for (const Sample& s : it->second) v.push_back(s.*field);
    return summarize(std::move(v));
  }

  std::map<std::string, std::vector<Sample>> samples_;
  std::vector<std::string> order_;
};

// One checked target: "<what> <value> (target <op> <limit>) met/NO".
inline void printTarget(const char* what, double value, const char* unit, bool atMost, double limit) {
  const bool met = atMost ? value <= limit : value >= limit;
  std::printf("%-66s %9.2f%-3s target %s %6.2f%-3s %s\n", what, value, unit, atMost ? "<=" : ">=", limit, unit,
              met ? "met" : "NO");
}

// Every case: the slowest of its runs at most twice its median (wall time, or caller time).
inline void printSpreadTargets(const Collector& c) {
  for (const std::string& name : c.names()) {
    const bool sparse = c.caller(name).median > 0;
    const std::string what = "slowest run / median: " + name;
    printTarget(what.c_str(), (sparse ? c.caller(name) : c.wall(name)).worstOverMedian(), "x", true, 2.0);
  }
}

// A benchmark program's main: runs the cases chosen on the command line, prints their table and
// then what `printTargets` makes of it. Returns the exit code.
//
// The runs of all cases are interleaved in random order, so that a busy spell of a shared machine
// falls on every case alike and the ratios between them hold; a flag given on the command line
// wins.
inline int runTable(int argc, char** argv, const std::function<void(const Collector&)>& printTargets) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  collector.printAll();
  printTargets(collector);
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchtable
