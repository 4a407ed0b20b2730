// loglib's further outputs against bare baselines:
//   signed DstFile pipeline vs the unsigned one and a bare HMAC-SHA-256 loop over the same bytes;
//   ov-logtool's verification over a 100 MB signed log vs the bare HMAC loop's bytes per second;
//   W3C rendering of an entry vs its JSON rendering;
//   syslog over loopback UDP vs a bare sendto loop of the same pre-formatted messages.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "loglib/chain.h"
#include "loglib/chain_verify.h"
#include "loglib/logger.h"
#include "loglib/syslog_writer.h"
#include "loglib/w3c.h"
#include "utilz/fd.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLines = 100000;

std::string tempDir() {
  std::string t = (fs::temp_directory_path() / "ov-outputs-bench-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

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

// DstFile with a queue of 5000, signed or not: lines per second through the whole pipeline.
void fileLines(benchmark::State& st, bool sign) {
  for (auto _ : st) {
    const std::string dir = tempDir();
    loglib::FileOptions fo;
    fo.LogDir = dir;
    std::vector<loglib::LoggerOption> opts = {loglib::OptDestination(loglib::DstFile), loglib::OptFileOptions(fo),
                                              loglib::OptBufferSize(5000)};
    if (sign) opts.push_back(loglib::OptChainSignature("bench-secret"));
    auto lg = loglib::New("bench", opts).value();
    for (int i = 0; i < kLines; ++i) typicalEntry(*lg, i);
    lg->Close();
    st.PauseTiming();
    fs::remove_all(dir);
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * kLines);
}
void BM_FileUnsigned(benchmark::State& st) { fileLines(st, false); }
void BM_FileSigned(benchmark::State& st) { fileLines(st, true); }

// The bare code: HMAC-SHA-256 of the line's content and a previous code, keyed state reused.
void BM_BareHmac(benchmark::State& st) {
  const std::string line = typicalLine();
  const std::string_view content(line.data(), line.size() - 2);
  loglib::Hmac h(loglib::chainKey("bench-secret"));
  unsigned char prev[loglib::kMacSize] = {};
  for (auto _ : st) {
    h.code(content, std::string_view(reinterpret_cast<const char*>(prev), sizeof prev), prev);
    benchmark::DoNotOptimize(prev);
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(content.size() + loglib::kMacSize));
}

// A 100 MB signed log, written once.
const std::string& bigLog() {
  static const std::string path = [] {
    const std::string p = tempDir() + "/big.jsonl";
    std::ofstream out(p, std::ios::binary);
    struct ToFile : loglib::LineWriter {
      std::ofstream* out;
      utilz::Error writeLine(loglib::Level, std::string_view l) override {
        out->write(l.data(), static_cast<std::streamsize>(l.size()));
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
    for (size_t written = 0; written < 100u * 1000 * 1000; written += line.size() + 76)
      std::ignore = w.writeLine(loglib::Level::Info, line);
    return p;
  }();
  return path;
}

void BM_Verify100MB(benchmark::State& st) {
  const std::string& path = bigLog();
  const auto size = static_cast<int64_t>(fs::file_size(path));
  const std::string key = loglib::chainKey("bench-secret");
  for (auto _ : st) {
    auto v = loglib::verifyChain({path}, key);
    if (!v || !v->verified) st.SkipWithError("not verified");
  }
  st.SetBytesProcessed(st.iterations() * size);
}

// The bare loop over the same bytes: one code per line of the big log.
void BM_BareHmac100MB(benchmark::State& st) {
  const std::string& path = bigLog();
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    lines.push_back(std::string_view(text).substr(at, nl - at - 74));  // without ,"mac":"..."}
    at = nl + 1;
  }
  loglib::Hmac h(loglib::chainKey("bench-secret"));
  unsigned char prev[loglib::kMacSize] = {};
  for (auto _ : st) {
    for (std::string_view l : lines) h.code(l, std::string_view(reinterpret_cast<const char*>(prev), sizeof prev), prev);
    benchmark::DoNotOptimize(prev);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(text.size()));
}

// JSON rendering of an entry: the entry built and completed by the logger into a sink that does
// nothing, queue of 5000.
struct NullBytes : loglib::ByteWriter {
  utilz::Error write(std::string_view) override { return {}; }
};
void BM_RenderJSON(benchmark::State& st) {
  auto lg = loglib::New("bench", {loglib::OptDestination(loglib::DstCustomRaw),
                                  loglib::OptRawWriter(std::make_shared<NullBytes>()), loglib::OptBufferSize(5000)})
                .value();
  int i = 0;
  for (auto _ : st) typicalEntry(*lg, i++);
  lg->Close();
  st.SetItemsProcessed(st.iterations());
}
// The W3C rendering of the same entry's line.
void BM_RenderW3C(benchmark::State& st) {
  const std::string line = typicalLine();
  std::string out;
  const auto now = std::chrono::system_clock::now();
  for (auto _ : st) {
    out.clear();
    loglib::w3cFormatter(out, line, now);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations());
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
    if (w.writeLine(loglib::Level::Info, line)) st.SkipWithError("send failed");
  }
  st.SetItemsProcessed(st.iterations());
}
void BM_BareSendto(benchmark::State& st) {
  UdpSink sink;
  utilz::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  loglib::syslogWriter w("udp", sink.address(), "bench", "", 16);
  const std::string msg = w.message(loglib::Level::Info, typicalLine(), std::time(nullptr));
  for (auto _ : st) {
    ::sendto(fd.get(), msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&sink.sa), sizeof sink.sa);
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_FileUnsigned)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileSigned)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareHmac);
BENCHMARK(BM_Verify100MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareHmac100MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderJSON);
BENCHMARK(BM_RenderW3C);
BENCHMARK(BM_SyslogUdp);
BENCHMARK(BM_BareSendto);

}  // namespace

BENCHMARK_MAIN();
