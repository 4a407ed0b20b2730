// loglib throughput against a plain rendezvous and against spdlog, printed as one table.
//
//   loglib_bench [--benchmark_min_time=2]
//
// Every row logs the same typical step entry (service, subsystem, fn, tag, a comment with two
// arguments, one more string). File rows count a batch of lines from the first hand-over until
// the last line is in the file (the close that drains the queue is timed), in wall time.

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "loglib/console.h"
#include "loglib/file_writer.h"
#include "loglib/line.h"
#include "loglib/logger.h"
#include "utilz/format.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kBatch = 100000;  // lines per timed iteration of the file rows
constexpr const char* kName = "ov-setup-gui-bench";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "loglib-bench-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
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
  st.SetItemsProcessed(st.iterations() * kBatch);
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
  st.SetItemsProcessed(st.iterations() * kBatch);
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
  st.SetItemsProcessed(st.iterations());
}

// The same line rendered without a logger: the formatting share of an entry.
void BM_RenderOnly(benchmark::State& st) {
  std::string line;
  for (auto _ : st) {
    renderTypicalLine(line);
    benchmark::DoNotOptimize(line.data());
  }
  st.SetItemsProcessed(st.iterations());
}

// The logging thread's share without the hand-over: the typical entry built and then released
// unwritten.
void BM_LoglibBuildOnly(benchmark::State& st) {
  auto sink = std::make_shared<NullBytes>();
  auto lg = mustNew({loglib::OptDestination(loglib::DstCustomRaw), loglib::OptRawWriter(sink)});
  for (auto _ : st) {
    auto e = lg->Inf();
    e->Svc("installer")
        .Fn("installFiles")
        .Tag("+entry")
        .Comment("Copying %s to %s", "ov-webrest", "/opt/Orvanta/Server/bin")
        .Str("file", "ov-webrest");
    benchmark::DoNotOptimize(e.get());
  }
  lg->Close();
  st.SetItemsProcessed(st.iterations());
}

// An entry below the threshold: no formatting, no allocation.
void BM_LoglibDropped(benchmark::State& st) {
  auto lg = mustNew({loglib::OptDestination(loglib::DstDiscard), loglib::OptSeverity(loglib::SeverityWarn)});
  for (auto _ : st) typicalEntry(*lg);
  lg->Close();
  st.SetItemsProcessed(st.iterations());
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
  st.SetItemsProcessed(st.iterations() * kBatch);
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
        std::ignore = fw->writeLine(loglib::Level::Info, line);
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
  st.SetItemsProcessed(st.iterations() * kBatch);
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
    for (int64_t i = 0; i < kBatch; ++i) std::ignore = fw.writeLine(loglib::Level::Info, line);
    if (batched) std::ignore = fw.endBatch();
    std::ignore = fw.close();
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
}
void BM_FileWriterAlone(benchmark::State& st) { fileWriterAlone(st, false); }
void BM_FileWriterBatched(benchmark::State& st) { fileWriterAlone(st, true); }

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
  st.SetItemsProcessed(st.iterations() * kBatch);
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
  st.SetItemsProcessed(st.iterations() * kBatch);
}

BENCHMARK(BM_LoglibDiscard)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoglibDropped);
BENCHMARK(BM_LoglibBuildOnly);
BENCHMARK(BM_ConsoleRender);
BENCHMARK(BM_RenderOnly);
BENCHMARK(BM_LoglibRawNull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoglibFile)->Arg(5000)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileWriterAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileWriterBatched)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRendezvous)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpdlogSync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpdlogAsync)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's lines per second (the median when repeated) for the table.
class Collector : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool aggregate = r.run_type == Run::RT_Aggregate;
      if (aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      if (aggregate || !seenAggregate_.count(name)) rate_[name] = it->second.value;
      if (aggregate) seenAggregate_[name] = true;
    }
  }
  double rate(const std::string& name) const {
    auto it = rate_.find(name);
    return it == rate_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> rate_;
  std::map<std::string, bool> seenAggregate_;
};

void printTable(const Collector& c) {
  struct Row {
    const char* label;
    std::string bench;
    const char* versus;  // the label of the row it is compared with, or null
    std::string versusBench;
    double target;
  };
  const Row rows[] = {
      {"(1) loglib typical entry -> DstDiscard (queue 5000)", "BM_LoglibDiscard", nullptr, "", 0},
      {"    JSON line rendering alone, no logger", "BM_RenderOnly", nullptr, "", 0},
      {"    console rendering of one line, one thread", "BM_ConsoleRender", nullptr, "", 0},
      {"    loglib entry below the threshold", "BM_LoglibDropped", nullptr, "", 0},
      {"    loglib entry built, not written", "BM_LoglibBuildOnly", nullptr, "", 0},
      {"    loglib entry -> raw no-op writer (queue 5000)", "BM_LoglibRawNull", nullptr, "", 0},
      {"(2) loglib DstFile, queue 5000", "BM_LoglibFile/5000", "spdlog async", "BM_SpdlogAsync", 1.5},
      {"(2) loglib DstFile, queue 5000", "BM_LoglibFile/5000", "spdlog sync", "BM_SpdlogSync", 1.2},
      {"(3) loglib DstFile, queue 0 (rendezvous)", "BM_LoglibFile/0", "plain rendezvous", "BM_PlainRendezvous", 0.9},
      {"(3) plain mutex/cv rendezvous -> FileWriter", "BM_PlainRendezvous", nullptr, "", 0},
      {"    FileWriter::writeLine alone, one thread", "BM_FileWriterAlone", nullptr, "", 0},
      {"    FileWriter::writeLine in one batch", "BM_FileWriterBatched", nullptr, "", 0},
      {"(4) spdlog basic file sink, synchronous", "BM_SpdlogSync", nullptr, "", 0},
      {"(4) spdlog async logger, queue 5000", "BM_SpdlogAsync", nullptr, "", 0},
  };
  std::printf("\n%-48s %10s %13s  %-17s %7s %7s  %s\n", "case", "ns/line", "lines/s", "compared with", "ratio",
              "target", "met");
  std::printf("%s\n", std::string(118, '-').c_str());
  for (const Row& r : rows) {
    const double rate = c.rate(r.bench);
    const double ns = rate > 0 ? 1e9 / rate : 0;
    std::printf("%-48s %10.1f %13.0f", r.label, ns, rate);
    if (r.versus) {
      const double ref = c.rate(r.versusBench);
      const double ratio = ref > 0 ? rate / ref : 0;
      std::printf("  %-17s %6.2fx %6.2fx  %s", r.versus, ratio, r.target, ratio >= r.target ? "yes" : "NO");
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  printTable(collector);
  benchmark::Shutdown();
  return 0;
}
