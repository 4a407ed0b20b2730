// loglib throughput against a plain and a spin-then-sleep rendezvous and against spdlog, printed
// as one table: ten runs of each case, interleaved in random order with the runs of every other
// case, median and spread, wall time and CPU time (all threads) per line.
//
//   loglib_bench [--benchmark_filter=Sparse]
//
// Every row logs the same typical step entry (service, subsystem, fn, tag, a comment with two
// arguments, one more string). File rows count a batch of lines from the first hand-over until
// the last line is in the file (the close that drains the queue is timed). Sparse rows log one
// entry per millisecond, as the setup does, and show the caller's time per entry, beside spdlog's
// synchronous file logger flushed after every line (what a user would pick for such a log) and
// the bare wake-up of a sleeping thread, the least that any hand-over to a writer task costs.

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "bench/bench_table.h"
#include "bench/temp_dir.h"
#include "bench/spin_sleep_rendezvous.h"
#include "loglib/console.h"
#include "loglib/file_writer.h"
#include "loglib/handoff_queue.h"
#include "loglib/line.h"
#include "loglib/logger.h"
#include "utilz/format.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kBatch = 100000;  // lines per timed iteration of the file rows
constexpr const char* kName = "ov-setup-gui-bench";

struct TempDir : benchutil::TempDir {
  TempDir() : benchutil::TempDir("loglib-bench") {}
};

void typicalEntry(loglib::Logger& lg) {
  lg.Inf()
      ->Svc("installer")
      .Fn("installFiles")
      .Tag("+entry")
      .Comment("Copying %s to %s", "ov-webrest", "/opt/Orvanta/Server/bin")
      .Str("file", "ov-webrest")
      .Write();
}

// The same bytes as typicalEntry renders, without a logger.
void renderTypicalLine(std::string& line) {
  line.clear();
  line += "{\"time\":\"";
  loglib::appendLineTime(line, std::chrono::system_clock::now(), false);
  line += "\",\"level\":\"info\",\"service\":";
  loglib::appendJSONString(line, kName);
  line += ",\"subsystem\":";
  loglib::appendJSONString(line, "installer");
  line += ",\"fn\":";
  loglib::appendJSONString(line, "installFiles");
  line += ",\"tag\":";
  loglib::appendJSONString(line, "+entry");
  thread_local std::string comment;
  comment.clear();
  utilz::appendFormat(comment, "Copying %s to %s", {"ov-webrest", "/opt/Orvanta/Server/bin"});
  line += ",\"comment\":";
  loglib::appendJSONString(line, comment);
  line += ",\"file\":";
  loglib::appendJSONString(line, "ov-webrest");
  line += "}\n";
}

std::shared_ptr<loglib::Logger> mustNew(std::vector<loglib::LoggerOption> opts) {
  auto r = loglib::New(kName, opts);
  if (!r) {
    std::fprintf(stderr, "loglib: %s\n", r.error().message().c_str());
    std::abort();
  }
  return r.value();
}

// (1) Rendering into DstDiscard: the console rendering on the writer task runs alongside.
void BM_LoglibDiscard(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    auto lg = mustNew({loglib::OptDestination(loglib::DstDiscard), loglib::OptBufferSize(5000)});
    st.ResumeTiming();
    for (int64_t i = 0; i < kBatch; ++i) typicalEntry(*lg);
    lg->Close();
  }
  st.counters["lines"] = kBatch;
}

class NullBytes : public loglib::ByteWriter {
 public:
  utilz::Error write(std::string_view) override { return {}; }
};

// Rendering and hand-over alone: raw lines into a writer that does nothing.
void BM_LoglibRawNull(benchmark::State& st) {
  auto sink = std::make_shared<NullBytes>();
  for (auto _ : st) {
    st.PauseTiming();
    auto lg = mustNew(
        {loglib::OptDestination(loglib::DstCustomRaw), loglib::OptRawWriter(sink), loglib::OptBufferSize(5000)});
    st.ResumeTiming();
    for (int64_t i = 0; i < kBatch; ++i) typicalEntry(*lg);
    lg->Close();
  }
  st.counters["lines"] = kBatch;
}

// The console rendering of one typical line, on one thread (the writer task's share of (1)).
void BM_ConsoleRender(benchmark::State& st) {
  std::string line, out;
  renderTypicalLine(line);
  for (auto _ : st) {
    out.clear();
    loglib::appendConsoleLine(out, line, false);
    benchmark::DoNotOptimize(out.data());
  }
  }

// The same line rendered without a logger: the formatting share of an entry.
void BM_RenderOnly(benchmark::State& st) {
  std::string line;
  for (auto _ : st) {
    renderTypicalLine(line);
    benchmark::DoNotOptimize(line.data());
  }
  }

// The logging thread's share without the hand-over: the typical entry built and then released
// unwritten.
void BM_LoglibBuildOnly(benchmark::State& st) {
  auto sink = std::make_shared<NullBytes>();
  auto lg = mustNew({loglib::OptDestination(loglib::DstCustomRaw), loglib::OptRawWriter(sink)});
  for (auto _ : st) {
    auto e = lg->Inf();
    std::ignore = e->Svc("installer")  // built, never written: only the building is measured
        .Fn("installFiles")
        .Tag("+entry")
        .Comment("Copying %s to %s", "ov-webrest", "/opt/Orvanta/Server/bin")
        .Str("file", "ov-webrest");
    benchmark::DoNotOptimize(e.get());
  }
  lg->Close();
  }

// An entry below the threshold: no formatting, no allocation.
void BM_LoglibDropped(benchmark::State& st) {
  auto lg = mustNew({loglib::OptDestination(loglib::DstDiscard), loglib::OptSeverity(loglib::SeverityWarn)});
  for (auto _ : st) typicalEntry(*lg);
  lg->Close();
  }

// (2), (3) DstFile with a queue of `range(0)` lines.
void BM_LoglibFile(benchmark::State& st) {
  std::unique_ptr<TempDir> tmp;
  for (auto _ : st) {
    st.PauseTiming();
    tmp.reset();
    tmp = std::make_unique<TempDir>();
    const TempDir& dir = *tmp;
    loglib::FileOptions fo;
    fo.LogDir = dir.path();
    auto lg = mustNew({loglib::OptDestination(loglib::DstFile), loglib::OptFileOptions(fo),
                       loglib::OptBufferSize(static_cast<int>(st.range(0)))});
    st.ResumeTiming();
    for (int64_t i = 0; i < kBatch; ++i) typicalEntry(*lg);
    lg->Close();
  }
  st.counters["lines"] = kBatch;
}

// (3) reference: the same lines handed one at a time through a mutex and a condition variable
// to one writer thread that writes them with the same file writer.
void BM_PlainRendezvous(benchmark::State& st) {
  std::unique_ptr<TempDir> tmp;
  for (auto _ : st) {
    st.PauseTiming();
    tmp.reset();
    tmp = std::make_unique<TempDir>();
    const TempDir& dir = *tmp;
    loglib::FileWriterConfig cfg;
    cfg.linkPath = dir.path() + "/" + kName + ".jsonl";
    auto fw = std::make_shared<loglib::FileWriter>(cfg);
    std::mutex mu;
    std::condition_variable cv;
    std::string slot;
    bool full = false, done = false;
    std::thread writer([&] {
      std::string line;
      for (;;) {
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return full || done; });
          if (!full) return;
          line.swap(slot);
          full = false;
        }
        cv.notify_all();
        std::ignore = fw->writeLine(loglib::SeverityInfo, line);
      }
    });
    std::string line;
    st.ResumeTiming();
    for (int64_t i = 0; i < kBatch; ++i) {
      renderTypicalLine(line);
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !full; });
      slot.swap(line);
      full = true;
      cv.notify_all();
      // A rendezvous: the hand-over ends when the writer has taken the line.
      cv.wait(lk, [&] { return !full; });
    }
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
    writer.join();
    std::ignore = fw->close();
  }
  st.counters["lines"] = kBatch;
}

// The destination alone: the same lines written straight into the file writer on one thread,
// line by line or inside one batch as the writer task runs it (lines written in blocks).
void fileWriterAlone(benchmark::State& st, bool batched) {
  std::unique_ptr<TempDir> tmp;
  std::string line;
  renderTypicalLine(line);
  for (auto _ : st) {
    st.PauseTiming();
    tmp.reset();
    tmp = std::make_unique<TempDir>();
    loglib::FileWriterConfig cfg;
    cfg.linkPath = tmp->path() + "/" + kName + ".jsonl";
    loglib::FileWriter fw(cfg);
    st.ResumeTiming();
    if (batched) fw.beginBatch();
    for (int64_t i = 0; i < kBatch; ++i) std::ignore = fw.writeLine(loglib::SeverityInfo, line);
    if (batched) std::ignore = fw.endBatch();
    std::ignore = fw.close();
  }
  st.counters["lines"] = kBatch;
}
void BM_FileWriterAlone(benchmark::State& st) { fileWriterAlone(st, false); }
void BM_FileWriterBatched(benchmark::State& st) { fileWriterAlone(st, true); }

// (3) reference: the same lines through the spin-then-sleep rendezvous to the same file writer.
void BM_SpinSleepRendezvous(benchmark::State& st) {
  std::unique_ptr<TempDir> tmp;
  for (auto _ : st) {
    st.PauseTiming();
    tmp.reset();
    tmp = std::make_unique<TempDir>();
    loglib::FileWriterConfig cfg;
    cfg.linkPath = tmp->path() + "/" + kName + ".jsonl";
    loglib::FileWriter fw(cfg);
    std::string line;
    {
      benchref::SpinSleepRendezvous r(fw);
      st.ResumeTiming();
      for (int64_t i = 0; i < kBatch; ++i) {
        renderTypicalLine(line);
        r.write(line);
      }
    }
    std::ignore = fw.close();
  }
  st.counters["lines"] = kBatch;
}

void spdlogEntry(spdlog::logger& lg) {
  lg.info(R"("subsystem":"{}","fn":"{}","tag":"{}","comment":"Copying {} to {}","file":"{}")", "installer",
          "installFiles", "+entry", "ov-webrest", "/opt/Orvanta/Server/bin", "ov-webrest");
}

constexpr const char* kSpdPattern = R"({"time":"%Y-%m-%d %H:%M:%S.%e","level":"%l","service":"%n",%v})";

// (4) spdlog, basic file sink, synchronous.
void BM_SpdlogSync(benchmark::State& st) {
  std::unique_ptr<TempDir> tmp;
  for (auto _ : st) {
    st.PauseTiming();
    tmp.reset();
    tmp = std::make_unique<TempDir>();
    const TempDir& dir = *tmp;
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(dir.path() + "/spd.jsonl", true);
    auto lg = std::make_shared<spdlog::logger>(kName, sink);
    lg->set_pattern(kSpdPattern, spdlog::pattern_time_type::utc);
    st.ResumeTiming();
    for (int64_t i = 0; i < kBatch; ++i) spdlogEntry(*lg);
    lg->flush();
    lg.reset();
    sink.reset();
  }
  st.counters["lines"] = kBatch;
}

// (4) spdlog, async logger with a queue of 5000 and one worker, blocking when full.
void BM_SpdlogAsync(benchmark::State& st) {
  std::unique_ptr<TempDir> tmp;
  for (auto _ : st) {
    st.PauseTiming();
    tmp.reset();
    tmp = std::make_unique<TempDir>();
    const TempDir& dir = *tmp;
    auto pool = std::make_shared<spdlog::details::thread_pool>(5000, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(dir.path() + "/spd.jsonl", true);
    auto lg = std::make_shared<spdlog::async_logger>(kName, sink, pool, spdlog::async_overflow_policy::block);
    lg->set_pattern(kSpdPattern, spdlog::pattern_time_type::utc);
    st.ResumeTiming();
    for (int64_t i = 0; i < kBatch; ++i) spdlogEntry(*lg);
    // The pool's destructor drains the queue and joins the worker; then the sink closes.
    pool.reset();
    lg.reset();
    sink.reset();
  }
  st.counters["lines"] = kBatch;
}

constexpr int kSparseLines = 500;  // half a second per run

// One typical entry per millisecond into DstFile with a queue of `range(0)` lines.
void BM_Sparse_LoglibFile(benchmark::State& st) {
  TempDir dir;
  loglib::FileOptions fo;
  fo.LogDir = dir.path();
  auto lg = mustNew({loglib::OptDestination(loglib::DstFile), loglib::OptFileOptions(fo),
                     loglib::OptBufferSize(static_cast<int>(st.range(0)))});
  benchtable::SparseMeter meter;
  for (auto _ : st) meter.run(kSparseLines, [&] { typicalEntry(*lg); }, [] {});
  lg->Close();
  meter.report(st);
}

// The same into spdlog's synchronous basic file sink, flushed after every line (so that each line
// reaches the file at once, as it does through loglib's idle writer task).
void BM_Sparse_SpdlogSyncFlushEach(benchmark::State& st) {
  TempDir dir;
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(dir.path() + "/spd.jsonl", true);
  auto lg = std::make_shared<spdlog::logger>(kName, sink);
  lg->set_pattern(kSpdPattern, spdlog::pattern_time_type::utc);
  lg->flush_on(spdlog::level::info);
  benchtable::SparseMeter meter;
  for (auto _ : st) meter.run(kSparseLines, [&] { spdlogEntry(*lg); }, [] {});
  meter.report(st);
}

// The least that handing a line to a sleeping writer task can cost: the caller wakes a thread
// asleep on a futex, which goes back to sleep at once (no line, no write).
void BM_Sparse_BareWake(benchmark::State& st) {
  loglib::Bell bell;
  std::atomic<bool> stop{false};
  std::thread sleeper([&] {
    while (!stop.load()) bell.sleep(bell.value());
  });
  const auto wake = [&] {
    bell.ring();
    bell.wakeOne();
  };
  benchtable::SparseMeter meter;
  for (auto _ : st) meter.run(kSparseLines, wake, [] {});
  stop.store(true);
  wake();
  sleeper.join();
  meter.report(st);
}

// The meter's own cost per line.
void BM_Sparse_Nothing(benchmark::State& st) {
  benchtable::SparseMeter meter;
  for (auto _ : st) meter.run(kSparseLines, [] {}, [] {});
  meter.report(st);
}

void repeated(benchmark::internal::Benchmark* b) {
  b->MeasureProcessCPUTime()->Repetitions(benchtable::kRepetitions);
}
void fileRow(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3)->Apply(repeated);
}
void sparse(benchmark::internal::Benchmark* b) { b->Iterations(1)->UseRealTime()->Apply(repeated); }

BENCHMARK(BM_LoglibDiscard)->Apply(fileRow);
BENCHMARK(BM_LoglibDropped)->Apply(repeated);
BENCHMARK(BM_LoglibBuildOnly)->Apply(repeated);
BENCHMARK(BM_ConsoleRender)->Apply(repeated);
BENCHMARK(BM_RenderOnly)->Apply(repeated);
BENCHMARK(BM_LoglibRawNull)->Apply(fileRow);
BENCHMARK(BM_LoglibFile)->Arg(5000)->Arg(0)->Apply(fileRow);
BENCHMARK(BM_FileWriterAlone)->Apply(fileRow);
BENCHMARK(BM_FileWriterBatched)->Apply(fileRow);
BENCHMARK(BM_PlainRendezvous)->Apply(fileRow);
BENCHMARK(BM_SpinSleepRendezvous)->Apply(fileRow);
BENCHMARK(BM_SpdlogSync)->Apply(fileRow);
BENCHMARK(BM_SpdlogAsync)->Apply(fileRow);
BENCHMARK(BM_Sparse_LoglibFile)->Arg(0)->Arg(5000)->Apply(sparse);
BENCHMARK(BM_Sparse_SpdlogSyncFlushEach)->Apply(sparse);
BENCHMARK(BM_Sparse_BareWake)->Apply(sparse);
BENCHMARK(BM_Sparse_Nothing)->Apply(sparse);

void printTargets(const benchtable::Collector& c) {
  using benchtable::printTarget;
  const auto wallRatio = [&](const char* a, const char* b) {
    return c.wall(a).median > 0 ? c.wall(b).median / c.wall(a).median : 0;
  };
  const auto cpuRatio = [&](const char* a, const char* b) {
    return c.cpu(a).median > 0 ? c.cpu(b).median / c.cpu(a).median : 0;
  };
  std::printf("\n");
  if (c.has("BM_LoglibFile/5000") && c.has("BM_SpdlogAsync") && c.has("BM_SpdlogSync")) {
    printTarget("DstFile queue 5000 vs spdlog async, wall time", wallRatio("BM_LoglibFile/5000", "BM_SpdlogAsync"),
                "x", false, 2.0);
    printTarget("DstFile queue 5000 vs spdlog sync, per CPU-second",
                cpuRatio("BM_LoglibFile/5000", "BM_SpdlogSync"), "x", false, 1.0);
    std::printf("%-66s %9.2fx\n", "DstFile queue 5000 vs spdlog sync, wall time",
                wallRatio("BM_LoglibFile/5000", "BM_SpdlogSync"));
  }
  if (c.has("BM_LoglibFile/0") && c.has("BM_SpinSleepRendezvous") && c.has("BM_PlainRendezvous")) {
    printTarget("DstFile rendezvous vs spin-then-sleep rendezvous, wall time",
                wallRatio("BM_LoglibFile/0", "BM_SpinSleepRendezvous"), "x", false, 1.0);
    std::printf("%-66s %9.2fx\n", "DstFile rendezvous vs spin-then-sleep rendezvous, per CPU-second",
                cpuRatio("BM_LoglibFile/0", "BM_SpinSleepRendezvous"));
    std::printf("%-66s %9.2fx\n", "DstFile rendezvous vs plain mutex/cv rendezvous, wall time",
                wallRatio("BM_LoglibFile/0", "BM_PlainRendezvous"));
  }
  if (c.has("BM_Sparse_LoglibFile/0")) {
    printTarget("sparse DstFile rendezvous, caller time per line", c.caller("BM_Sparse_LoglibFile/0").median / 1000,
                "us", true, 5.0);
    printTarget("sparse DstFile rendezvous, CPU per line", c.cpu("BM_Sparse_LoglibFile/0").median / 1000, "us",
                true, 8.0);
  }
  if (c.has("BM_Sparse_LoglibFile/0") && c.has("BM_Sparse_SpdlogSyncFlushEach")) {
    const std::string spd = "BM_Sparse_SpdlogSyncFlushEach";
    std::printf("%-66s %9.2fx\n", "sparse DstFile rendezvous / spdlog sync flushed per line, caller time",
                c.caller("BM_Sparse_LoglibFile/0").median / c.caller(spd).median);
    std::printf("%-66s %9.2fx\n", "sparse DstFile rendezvous / spdlog sync flushed per line, CPU",
                c.cpu("BM_Sparse_LoglibFile/0").median / c.cpu(spd).median);
  }
  if (c.has("BM_Sparse_BareWake")) {
    std::printf("%-66s %8.2fus\n", "sparse, the bare wake-up of a sleeping thread, caller time",
                c.caller("BM_Sparse_BareWake").median / 1000);
    std::printf("%-66s %8.2fus\n", "sparse, the bare wake-up of a sleeping thread, CPU",
                c.cpu("BM_Sparse_BareWake").median / 1000);
  }
  benchtable::printSpreadTargets(c);
}

}  // namespace

int main(int argc, char** argv) { return benchtable::runTable(argc, argv, printTargets); }
