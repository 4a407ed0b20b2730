// The AsyncWriter's hand-off alone (a destination that only looks at the line), against a plain
// mutex/condition-variable rendezvous and a spin-then-sleep one: back-to-back lines from one and
// four producers, and sparse lines (one per millisecond) with the caller's time and the CPU time
// per line. Ten runs of each; the table shows the median and the spread.
//
//   async_writer_bench [--benchmark_filter=Sparse]

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_table.h"
#include "bench/spin_sleep_rendezvous.h"
#include "loglib/async_writer.h"

namespace {

constexpr int kLinesPerIteration = 20000;

const std::string& sampleLine() {
  static const std::string line =
      R"({"time":"2026-12-15 02:16:56.123","level":"info","service":"ov-setup-gui",)"
      R"("subsystem":"installer","fn":"installFiles","tag":"+entry","comment":"Copying velmod"})"
      "\n";
  return line;
}

// A destination that only looks at the line, so the benchmark measures the hand-off.
class Sink : public loglib::LineWriter {
 public:
  utilz::Error writeLine(loglib::Severity, std::string_view line) override {
    bytes_ += line.size();
    benchmark::DoNotOptimize(bytes_);
    return {};
  }

 private:
  uint64_t bytes_ = 0;
};

// The reference: one slot, a producer waits for the slot to be free and then for its line to be
// taken, the consumer takes one line at a time and always notifies.
class PlainRendezvous {
 public:
  explicit PlainRendezvous(loglib::LineWriter& sink) : sink_(sink), consumer_([this] { run(); }) {}
  ~PlainRendezvous() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    consumer_.join();
  }

  void write(loglib::Severity level, std::string_view line) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !full_; });
    slot_.assign(line);
    level_ = level;
    full_ = true;
    const uint64_t seq = ++put_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return taken_ >= seq; });
  }

 private:
  void run() {
    std::string line;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return full_ || stop_; });
      if (!full_) return;
      line.swap(slot_);
      const loglib::Severity level = level_;
      full_ = false;
      taken_ = put_;
      cv_.notify_all();
      lk.unlock();
      std::ignore = sink_.writeLine(level, line);
      lk.lock();
    }
  }

  loglib::LineWriter& sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string slot_;
  loglib::Severity level_ = loglib::SeverityInfo;
  bool full_ = false;
  bool stop_ = false;
  uint64_t put_ = 0, taken_ = 0;
  std::thread consumer_;
};

// Runs `producers` threads that together hand over kLinesPerIteration lines.
template <class Write>
void produce(int producers, const Write& write) {
  const int each = kLinesPerIteration / producers;
  auto body = [&] {
    for (int i = 0; i < each; ++i) write(sampleLine());
  };
  if (producers == 1) {
    body();
    return;
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; ++t) threads.emplace_back(body);
  for (auto& t : threads) t.join();
}

void BM_Rendezvous_AsyncWriter(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  loglib::AsyncWriter w(std::make_shared<Sink>(), loglib::HandOff::Rendezvous);
  for (auto _ : state) {
    produce(producers, [&](std::string_view line) { w.WriteEntry(loglib::SeverityInfo, line); });
  }
  std::ignore = w.Close();
  state.counters["lines"] = kLinesPerIteration;
}

void BM_Rendezvous_SpinThenSleep(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  Sink sink;
  benchref::SpinSleepRendezvous r(sink);
  for (auto _ : state) {
    produce(producers, [&](std::string_view line) { r.write(line); });
  }
  state.counters["lines"] = kLinesPerIteration;
}

void BM_Rendezvous_PlainMutexCondvar(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  Sink sink;
  PlainRendezvous r(sink);
  for (auto _ : state) {
    produce(producers, [&](std::string_view line) { r.write(loglib::SeverityInfo, line); });
  }
  state.counters["lines"] = kLinesPerIteration;
}

void BM_Capacity5000_AsyncWriter(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  loglib::AsyncWriter w(std::make_shared<Sink>(), loglib::HandOff::Block, 5000);
  for (auto _ : state) {
    produce(producers, [&](std::string_view line) { w.WriteEntry(loglib::SeverityInfo, line); });
    w.Flush();  // count only lines that reached the destination
  }
  std::ignore = w.Close();
  state.counters["lines"] = kLinesPerIteration;
}

constexpr int kSparseLines = 500;  // half a second per run

// One line per millisecond through an AsyncWriter of `range(0)` places (0: the rendezvous).
void BM_Sparse_AsyncWriter(benchmark::State& state) {
  const unsigned capacity = static_cast<unsigned>(state.range(0));
  loglib::AsyncWriter w(std::make_shared<Sink>(), capacity == 0 ? loglib::HandOff::Rendezvous : loglib::HandOff::Block,
                        capacity);
  benchtable::SparseMeter meter;
  for (auto _ : state) {
    meter.run(
        kSparseLines, [&] { w.WriteEntry(loglib::SeverityInfo, sampleLine()); }, [&] { w.Flush(); });
  }
  std::ignore = w.Close();
  meter.report(state);
}

void BM_Sparse_SpinThenSleep(benchmark::State& state) {
  Sink sink;
  benchref::SpinSleepRendezvous r(sink);
  benchtable::SparseMeter meter;
  for (auto _ : state) meter.run(kSparseLines, [&] { r.write(sampleLine()); }, [] {});
  meter.report(state);
}

// The meter's own cost: one clock pair and one CPU-clock pair per line.
void BM_Sparse_Nothing(benchmark::State& state) {
  benchtable::SparseMeter meter;
  for (auto _ : state) meter.run(kSparseLines, [] {}, [] {});
  meter.report(state);
}

void throughput(benchmark::internal::Benchmark* b) {
  b->ArgName("producers")->Arg(1)->Arg(4)->MinTime(0.2)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(
      benchtable::kRepetitions);
}
void sparse(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(benchtable::kRepetitions);
}

BENCHMARK(BM_Rendezvous_AsyncWriter)->Apply(throughput);
BENCHMARK(BM_Rendezvous_SpinThenSleep)->Apply(throughput);
BENCHMARK(BM_Rendezvous_PlainMutexCondvar)->Apply(throughput);
BENCHMARK(BM_Capacity5000_AsyncWriter)->Apply(throughput);
BENCHMARK(BM_Sparse_AsyncWriter)->ArgName("capacity")->Arg(0)->Arg(5000)->Apply(sparse);
BENCHMARK(BM_Sparse_SpinThenSleep)->Apply(sparse);
BENCHMARK(BM_Sparse_Nothing)->Apply(sparse);

void printTargets(const benchtable::Collector& c) {
  std::printf("\n");
  const auto ratio = [&](const std::string& a, const std::string& b) {
    return c.wall(a).median > 0 ? c.wall(b).median / c.wall(a).median : 0;
  };
  for (const char* p : {"1", "4"}) {
    const std::string n = std::string("producers:") + p;
    if (c.has("BM_Rendezvous_AsyncWriter/" + n) && c.has("BM_Rendezvous_SpinThenSleep/" + n))
      std::printf("rendezvous, %s producer(s): %.2fx the spin-then-sleep reference, %.2fx the plain one\n", p,
                  ratio("BM_Rendezvous_AsyncWriter/" + n, "BM_Rendezvous_SpinThenSleep/" + n),
                  ratio("BM_Rendezvous_AsyncWriter/" + n, "BM_Rendezvous_PlainMutexCondvar/" + n));
  }
  benchtable::printSpreadTargets(c);
}

}  // namespace

int main(int argc, char** argv) { return benchtable::runTable(argc, argv, printTargets); }
