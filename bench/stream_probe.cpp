// Reads the updater's kind of output the way the setup does (ExecuteCommandStream with a handler
// that parses each protocol line) and with a plain getline loop over the same child's pipe, in
// alternating repetitions; and the peak memory while a child prints one 1 MiB line.
//   stream_probe throughput [lines] [reps]
//   stream_probe memory
// Used by bench/stream_bench.sh.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "installer/update/executor.h"
#include "utilz/exec.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> linesChild(long n) {
  return {"-c", "yes 'progress\tbackup\t10\tTaking a backup of the configuration database' | head -n " +
                    std::to_string(n)};
}

long vmHWM() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Lines per second through ExecuteCommandStream with a parsing handler.
double viaStream(long n, long& parsed) {
  parsed = 0;
  const auto t0 = Clock::now();
  auto res = utilz::ExecuteCommandStream(std::chrono::minutes(5), [&](std::string_view line) {
    if (installer::parseExecutorLine(line)) ++parsed;
  }, "/bin/sh", linesChild(n));
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (res.err) std::cerr << res.err.message() << "\n";
  return static_cast<double>(n) / s;
}

// The same child read with getline from its pipe; `parse` parses each line as the handler does.
double viaGetline(long n, bool parse, long& parsed) {
  parsed = 0;
  const auto t0 = Clock::now();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  auto args = linesChild(n);
  std::vector<char*> argv{const_cast<char*>("/bin/sh")};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ::posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  FILE* in = ::fdopen(fds[0], "r");
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  while ((len = ::getline(&line, &cap, in)) >= 0) {
    if (len > 0 && line[len - 1] == '\n') --len;
    if (!parse) {
      ++parsed;
    } else if (installer::parseExecutorLine(std::string_view(line, static_cast<size_t>(len)))) {
      ++parsed;
    }
  }
  std::free(line);
  std::fclose(in);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "throughput";
  if (mode == "memory") {
    // Idle: the process after a small run of the same kind.
    utilz::ExecuteCommandStream(std::chrono::minutes(1), [](std::string_view) {}, "/bin/sh", {"-c", "echo idle"});
    const long idle = vmHWM();
    size_t longest = 0;
    auto res = utilz::ExecuteCommandStream(std::chrono::minutes(1),
                                           [&](std::string_view l) { longest = std::max(longest, l.size()); },
                                           "/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' x; echo"});
    const long peak = vmHWM();
    std::printf("idle_kib %ld\npeak_kib %ld\nline_bytes %zu\nerror %s\n", idle, peak, longest,
                res.err ? res.err.message().c_str() : "none");
    return 0;
  }
  const long n = argc > 2 ? std::stol(argv[2]) : 1000000;
  const int reps = argc > 3 ? std::stoi(argv[3]) : 5;
  std::vector<double> stream, getlineParse, getlinePlain;
  long parsed = 0;
  for (int i = 0; i < reps; ++i) {
    stream.push_back(viaStream(n, parsed));
    if (parsed != n) std::cerr << "stream parsed " << parsed << " of " << n << "\n";
    getlineParse.push_back(viaGetline(n, true, parsed));
    getlinePlain.push_back(viaGetline(n, false, parsed));
  }
  std::printf("stream_lps %.0f\ngetline_parse_lps %.0f\ngetline_plain_lps %.0f\n", median(stream), median(getlineParse),
              median(getlinePlain));
  return 0;
}
