// Hashing speed of the integrity self-check.
//
//   selfcheck_bench --hash FILE   prints the SHA-256 of FILE as the self-check computes it (used
//                                 by selfcheck_bench.sh to time it against `openssl dgst`)
//   selfcheck_bench [benchmark flags]   Google Benchmark runs on a temporary file

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installer/selfcheck.h"

namespace {

std::string makeFile(size_t bytes) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ov-selfcheck-bench-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return {};
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
  for (size_t done = 0; done < bytes; done += block.size())
    if (::write(fd, block.data(), std::min(block.size(), bytes - done)) < 0) break;
  ::close(fd);
  return tmpl;
}

void BM_Sha256File(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const std::string path = makeFile(bytes);
  for (auto _ : state) {
    auto digest = installer::sha256File(path);
    if (!digest) state.SkipWithError(digest.error().message().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  std::filesystem::remove(path);
}
BENCHMARK(BM_Sha256File)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

int hashOne(const char* path) {
  auto digest = installer::sha256File(path);
  if (!digest) {
    std::fprintf(stderr, "%s\n", digest.error().message().c_str());
    return 1;
  }
  for (uint8_t b : *digest) std::printf("%02x", b);
  std::printf(" *%s\n", path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--hash") == 0) return hashOne(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
