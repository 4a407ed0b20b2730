// Driver for bench/tighten_bench.sh.
//   tighten_probe gen DIR    lays out 1,000 folders of 100 files each with mixed modes
//   tighten_probe run DIR    TightenTree(DIR, 0750, 0640); prints seconds, entries, and the heap
//                            growth per entry while the entry list is held

#include <malloc.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "utilz/perm.h"

namespace {

// Modes without set-id bits: chmod's symbolic form keeps those, the narrowing clears them.
constexpr mode_t kDirModes[] = {0777, 0755, 0750, 0700, 0775};
constexpr mode_t kFileModes[] = {0644, 0600, 0755, 0666, 0640, 0700, 0664, 0444, 0777, 0620};

int gen(const std::string& root) {
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return std::perror("mkdir"), 1;
  ::chmod(root.c_str(), 0775);
  for (int d = 0; d < 1000; ++d) {
    char dir[64];
    std::snprintf(dir, sizeof dir, "/d%04d", d);
    const std::string dp = root + dir;
    if (::mkdir(dp.c_str(), 0700) != 0) return std::perror("mkdir"), 1;
    for (int f = 0; f < 100; ++f) {
      char name[64];
      std::snprintf(name, sizeof name, "/file-%03d.dat", f);
      const std::string fp = dp + name;
      const int fd = ::open(fp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return std::perror("open"), 1;
      ::close(fd);
      ::chmod(fp.c_str(), kFileModes[(d * 7 + f) % 10]);
    }
    ::chmod(dp.c_str(), kDirModes[d % 5]);
  }
  return 0;
}

int run(const std::string& root) {
  const size_t before = mallinfo2().uordblks;
  const auto t0 = std::chrono::steady_clock::now();
  const auto entries = utilz::TightenTree(root, 0750, 0640);
  const auto t1 = std::chrono::steady_clock::now();
  const size_t after = mallinfo2().uordblks;
  size_t failed = 0;
  for (const auto& e : entries) failed += e.Outcome == utilz::TightenFailed;
  std::printf("%.6f %zu %zu %.1f\n", std::chrono::duration<double>(t1 - t0).count(), entries.size(), failed,
              entries.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(entries.size()));
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return std::fprintf(stderr, "usage: tighten_probe gen|run DIR\n"), 2;
  if (std::strcmp(argv[1], "gen") == 0) return gen(argv[2]);
  if (std::strcmp(argv[1], "run") == 0) return run(argv[2]);
  return 2;
}
