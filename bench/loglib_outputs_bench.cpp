// loglib's further outputs against bare baselines, printed as one table (ten runs of each case,
// median and spread, per line) followed by the targets:
//
//   signed DstFile pipeline (queue 5000) vs the unsigned one with the same entries: the extra
//     cost per line at most 1.3 x a bare HMAC-SHA-256 loop over the same line bytes (and the
//     signer alone, which is that extra work measured by itself);
//   the verification of a 100 MB signed log (what ov-logtool verify runs) at least 0.8 x the
//     bare HMAC loop's bytes per second over the same lines;
//   W3C rendering of an entry's line (the W3C writer's work per entry) at most 1.5 x the JSON
//     rendering of the same entry by the logger (without the hand-over to the queue);
//   syslog over loopback UDP at least 0.7 x a bare sendto loop of the same messages.
//
//   loglib_outputs_bench [--benchmark_filter=Verify]
//
// The ten runs of every case are interleaved in random order (benchtable::runTable).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "bench/bench_table.h"
#include "bench/temp_dir.h"
#include "loglib/chain.h"
#include "loglib/chain_verify.h"
#include "loglib/logger.h"
#include "loglib/syslog_writer.h"
#include "loglib/w3c.h"
#include "utilz/fd.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLines = 100000;  // lines per timed iteration of the file rows
constexpr size_t kBigLogBytes = 100u * 1000 * 1000;

struct TempDir : benchutil::TempDir {
  TempDir() : benchutil::TempDir("ov-outputs-bench") {}
};

void typicalEntry(loglib::Logger& lg, int i) {
  lg.Inf()
      ->Svc("installer")
      .Fn("installFiles")
      .Tag("+entry")
      .Comment("Copying %s to %s", "ov-webrest", "/opt/Orvanta/Server/bin")
      .Num("i", i)
      .Write();
}

// A typical line as the renderer makes it, for the loops that take finished lines.
std::string typicalLine() {
  return "{\"time\":\"2025-03-04 10:11:12.345\",\"level\":\"info\",\"service\":\"ov-setup-gui-20250304-101110\","
         "\"subsystem\":\"installer\",\"fn\":\"installFiles\",\"tag\":\"+entry\",\"comment\":\"Copying ov-webrest to "
         "/opt/Orvanta/Server/bin\",\"i\":12345}\n";
}

// The bare OpenSSL HMAC-SHA-256: keyed once, each code started again from the keyed state.
class BareHmac {
 public:
  explicit BareHmac(const std::string& key) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = EVP_MAC_CTX_new(mac_);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) std::abort();
  }
  ~BareHmac() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  void code(std::string_view content, unsigned char prev[loglib::kMacSize]) {
    size_t n = 0;
    EVP_MAC_init(ctx_, nullptr, 0, nullptr);
    EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    EVP_MAC_update(ctx_, prev, loglib::kMacSize);
    EVP_MAC_final(ctx_, prev, &n, loglib::kMacSize);
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
};

// DstFile with a queue of 5000, signed or not: 100000 lines from the first entry until the
// close that drains the queue.
void fileLines(benchmark::State& st, bool sign) {
  for (auto _ : st) {
    st.PauseTiming();
    auto dir = std::make_unique<TempDir>();
    loglib::FileOptions fo;
    fo.LogDir = dir->path();
    std::vector<loglib::LoggerOption> opts = {loglib::OptDestination(loglib::DstFile), loglib::OptFileOptions(fo),
                                              loglib::OptBufferSize(5000)};
    if (sign) opts.push_back(loglib::OptChainSignature("bench-secret"));
    auto lg = loglib::New("bench", opts).value();
    st.ResumeTiming();
    for (int i = 0; i < kLines; ++i) typicalEntry(*lg, i);
    lg->Close();
    st.PauseTiming();
    dir.reset();
    st.ResumeTiming();
  }
  st.counters["lines"] = kLines;
}
void BM_FileUnsigned(benchmark::State& st) { fileLines(st, false); }
void BM_FileSigned(benchmark::State& st) { fileLines(st, true); }

// The bare code of one typical line: its content and the previous code.
void BM_BareHmac(benchmark::State& st) {
  const std::string line = typicalLine();
  const std::string_view content(line.data(), line.size() - 2);
  BareHmac h(loglib::chainKey("bench-secret"));
  unsigned char prev[loglib::kMacSize] = {};
  for (auto _ : st) {
    h.code(content, prev);
    benchmark::DoNotOptimize(prev);
  }
}

// The signer alone over a destination that takes every line and does nothing: the work that
// signing adds to the writer task per line (its code, the line copied with "mac" added).
void BM_SignerAlone(benchmark::State& st) {
  struct Null : loglib::LineWriter {
    utilz::Error writeLine(loglib::Severity, std::string_view) override { return {}; }
  };
  loglib::SignerSettings ss;
  ss.secret = loglib::chainKey("bench-secret");
  ss.serviceName = "bench";
  loglib::signingWriter w(std::make_shared<Null>(), loglib::InnerOwnership::Borrowed, ss);
  std::ignore = w.writeSOAToInner();
  const std::string line = typicalLine();
  for (auto _ : st) std::ignore = w.writeLine(loglib::SeverityInfo, line);
}

// A signed log of at least 100 MB, written once, removed at exit.
const std::string& bigLog() {
  static const TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.path() + "/big.jsonl";
    std::ofstream out(p, std::ios::binary);
    struct ToFile : loglib::LineWriter {
      std::ofstream* out = nullptr;
      size_t bytes = 0;
      utilz::Error writeLine(loglib::Severity, std::string_view l) override {
        out->write(l.data(), static_cast<std::streamsize>(l.size()));
        bytes += l.size();
        return {};
      }
    };
    auto sink = std::make_shared<ToFile>();
    sink->out = &out;
    loglib::SignerSettings ss;
    ss.secret = loglib::chainKey("bench-secret");
    ss.serviceName = "bench";
    loglib::signingWriter w(sink, loglib::InnerOwnership::Borrowed, ss);
    std::ignore = w.writeSOAToInner();
    const std::string line = typicalLine();
    while (sink->bytes < kBigLogBytes) std::ignore = w.writeLine(loglib::SeverityInfo, line);
    return p;
  }();
  return path;
}

// The big log's lines without their codes (the bytes each code covers), and its size.
struct BigLines {
  std::string text;
  std::vector<std::string_view> contents;
};
const BigLines& bigLines() {
  static const BigLines b = [] {
    BigLines r;
    std::ifstream in(bigLog(), std::ios::binary);
    r.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    constexpr size_t kCode = 74;  // ,"mac":"<64 hex>"}
    for (size_t at = 0; at < r.text.size();) {
      const size_t nl = r.text.find('\n', at);
      r.contents.push_back(std::string_view(r.text).substr(at, nl - at - kCode));
      at = nl + 1;
    }
    return r;
  }();
  return b;
}

void BM_Verify100MB(benchmark::State& st) {
  const std::string& path = bigLog();
  const std::string key = loglib::chainKey("bench-secret");
  for (auto _ : st) {
    auto v = loglib::verifyChain({path}, key);
    if (!v || !v->verified) st.SkipWithError("not verified");
  }
  st.counters["lines"] = static_cast<double>(bigLines().contents.size());
}

// The bare loop over the same lines: one code per line, chained as the log is.
void BM_BareHmac100MB(benchmark::State& st) {
  const BigLines& b = bigLines();
  BareHmac h(loglib::chainKey("bench-secret"));
  unsigned char prev[loglib::kMacSize] = {};
  for (auto _ : st) {
    for (std::string_view l : b.contents) h.code(l, prev);
    benchmark::DoNotOptimize(prev);
  }
  st.counters["lines"] = static_cast<double>(b.contents.size());
}

struct NullBytes : loglib::ByteWriter {
  utilz::Error write(std::string_view) override { return {}; }
};

// JSON rendering of an entry: built by the logger with the fields of typicalEntry and released
// unwritten, so that the hand-over to the queue is not counted (the line lacks only its "}\n").
void BM_RenderJSON(benchmark::State& st) {
  auto lg = loglib::New("bench", {loglib::OptDestination(loglib::DstCustomRaw),
                                  loglib::OptRawWriter(std::make_shared<NullBytes>())})
                .value();
  int i = 0;
  for (auto _ : st) {
    auto e = lg->Inf();
    std::ignore = e->Svc("installer")  // built, never written: only the building is measured
        .Fn("installFiles")
        .Tag("+entry")
        .Comment("Copying %s to %s", "ov-webrest", "/opt/Orvanta/Server/bin")
        .Num("i", i++);
    benchmark::DoNotOptimize(e.get());
  }
  lg->Close();
}

// The W3C rendering of the same entry's line, on one thread.
void BM_RenderW3C(benchmark::State& st) {
  const std::string line = typicalLine();
  std::string out;
  const auto now = std::chrono::system_clock::now();
  for (auto _ : st) {
    out.clear();
    loglib::w3cFormatter(out, line, now);
    benchmark::DoNotOptimize(out.data());
  }
}

// A loopback UDP receiver that never reads: what does not fit is dropped by the kernel.
struct UdpSink {
  utilz::Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_in sa{};
  UdpSink() {
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)); }
};

void BM_SyslogUdp(benchmark::State& st) {
  UdpSink sink;
  loglib::syslogWriter w("udp", sink.address(), "bench", "", 16);
  const std::string line = typicalLine();
  for (auto _ : st) {
    if (w.writeLine(loglib::SeverityInfo, line)) st.SkipWithError("send failed");
  }
}
void BM_BareSendto(benchmark::State& st) {
  UdpSink sink;
  utilz::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  loglib::syslogWriter w("udp", sink.address(), "bench", "", 16);
  const std::string line = typicalLine();
  std::ignore = w.writeLine(loglib::SeverityInfo, line);  // connects: the message names the host
  const std::string msg = w.message(loglib::SeverityInfo, line, std::time(nullptr));
  for (auto _ : st) {
    ::sendto(fd.get(), msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&sink.sa), sizeof sink.sa);
  }
}

void repeated(benchmark::internal::Benchmark* b) { b->Repetitions(benchtable::kRepetitions); }
// Rows with a writer task or a file: wall time, and the CPU time of all threads.
void pipelineRow(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Apply(repeated);
}

BENCHMARK(BM_FileUnsigned)->Apply(pipelineRow)->MinTime(0.3);
BENCHMARK(BM_FileSigned)->Apply(pipelineRow)->MinTime(0.3);
BENCHMARK(BM_BareHmac)->Apply(repeated);
BENCHMARK(BM_SignerAlone)->Apply(repeated);
BENCHMARK(BM_Verify100MB)->Apply(pipelineRow);
BENCHMARK(BM_BareHmac100MB)->Apply(pipelineRow);
BENCHMARK(BM_RenderJSON)->Apply(repeated);
BENCHMARK(BM_RenderW3C)->Apply(repeated);
BENCHMARK(BM_SyslogUdp)->Apply(repeated);
BENCHMARK(BM_BareSendto)->Apply(repeated);

void printTargets(const benchtable::Collector& c) {
  using benchtable::printTarget;
  std::printf("\n");
  if (c.has("BM_FileSigned") && c.has("BM_FileUnsigned") && c.has("BM_BareHmac")) {
    const double hmac = c.cpu("BM_BareHmac").median;
    printTarget("signing, extra wall time per line / bare HMAC",
                (c.wall("BM_FileSigned").median - c.wall("BM_FileUnsigned").median) / hmac, "x", true, 1.3);
    printTarget("signing, extra CPU time per line (all threads) / bare HMAC",
                (c.cpu("BM_FileSigned").median - c.cpu("BM_FileUnsigned").median) / hmac, "x", true, 1.3);
  }
  // The pipeline difference is two noisy figures apart; the signer alone is one steady figure.
  if (c.has("BM_SignerAlone") && c.has("BM_BareHmac"))
    printTarget("signing, the signer alone per line / bare HMAC", c.cpu("BM_SignerAlone").median /
                c.cpu("BM_BareHmac").median, "x", true, 1.3);
  if (c.has("BM_Verify100MB") && c.has("BM_BareHmac100MB")) {
    printTarget("verify 100 MB, bytes per second / bare HMAC loop (wall time)",
                c.wall("BM_BareHmac100MB").median / c.wall("BM_Verify100MB").median, "x", false, 0.8);
    std::printf("%-66s %9.2fx\n", "verify 100 MB, bytes per CPU-second / bare HMAC loop",
                c.cpu("BM_BareHmac100MB").median / c.cpu("BM_Verify100MB").median);
  }
  if (c.has("BM_RenderW3C") && c.has("BM_RenderJSON"))
    printTarget("W3C rendering / JSON rendering of the same entry (CPU time)",
                c.cpu("BM_RenderW3C").median / c.cpu("BM_RenderJSON").median, "x", true, 1.5);
  if (c.has("BM_SyslogUdp") && c.has("BM_BareSendto"))
    printTarget("syslog over loopback UDP, lines per second / bare sendto",
                c.wall("BM_BareSendto").median / c.wall("BM_SyslogUdp").median, "x", false, 0.7);
  benchtable::printSpreadTargets(c);
}

}  // namespace

int main(int argc, char** argv) { return benchtable::runTable(argc, argv, printTargets); }
