// Reads the updater's kind of output the way the setup does (ExecuteCommandStream with a handler
// that parses each protocol line) and with a plain getline loop over the same child's pipe, in
// repetitions that rotate the order of the sides; and the peak memory while a child prints one
// 1 MiB line.
//   stream_probe throughput [lines] [reps]     one line per side: its name, lines/s of each rep
//   stream_probe memory
// Used by bench/stream_bench.sh.
//
// The child is `cat` of a file prepared beforehand (in the page cache), so the producer writes
// hundreds of MB/s and the readers, not the producer, set the pace; the side "pipe_alone" (the
// same child read in 64 KiB blocks, nothing else) shows how far above them the producer stays.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The prepared output: `n` protocol lines in a temporary file, removed with the object.
class LinesFile {
 public:
  explicit LinesFile(long n) {
    char tmpl[] = "/tmp/ov-stream-bench.XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) std::abort();
    path_ = tmpl;
    const std::string line = "progress\tbackup\t10\tTaking a backup of the configuration database\n";
    std::string block;
    for (int i = 0; i < 1000; ++i) block += line;
    for (long done = 0; done < n;) {
      const long now = std::min<long>(1000, n - done);
      const size_t len = line.size() * static_cast<size_t>(now);
      if (::write(fd, block.data(), len) != static_cast<ssize_t>(len)) std::abort();
      done += now;
    }
    ::close(fd);
  }
  ~LinesFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const char* const kCat = "/bin/cat";

long vmHWM() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Lines per second through ExecuteCommandStream with a parsing handler.
double viaStream(const LinesFile& f, long n, long& parsed) {
  parsed = 0;
  const auto t0 = Clock::now();
  auto res = utilz::ExecuteCommandStream(std::chrono::minutes(5), [&](std::string_view line) {
    if (installer::parseExecutorLine(line)) ++parsed;
  }, kCat, {f.path()});
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (res.err) std::cerr << res.err.message() << "\n";
  return static_cast<double>(n) / s;
}

// The same child started the same way, its pipe handed to `read`; lines per second of `n`.
template <class Read>
double viaPipe(const LinesFile& f, long n, const Read& read) {
  const auto t0 = Clock::now();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> argv{const_cast<char*>(kCat), const_cast<char*>(f.path().c_str()), nullptr};
  pid_t pid = -1;
  ::posix_spawn(&pid, kCat, &fa, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  read(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// getline over the pipe; `parse` parses each line as the handler does.
double viaGetline(const LinesFile& f, long n, bool parse, long& parsed) {
  parsed = 0;
  return viaPipe(f, n, [&](int fd) {
    FILE* in = ::fdopen(fd, "r");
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
  });
}

// The pipe drained in 64 KiB blocks: what the producer and the pipe allow, lines not looked at.
double viaPipeAlone(const LinesFile& f, long n) {
  return viaPipe(f, n, [](int fd) {
    std::vector<char> buf(64 * 1024);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  });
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
  const LinesFile file(n);
  const char* const names[] = {"stream_lps", "getline_parse_lps", "getline_plain_lps", "pipe_alone_lps"};
  std::vector<double> lps[4];
  long parsed = 0;
  viaPipeAlone(file, n);  // the file into the page cache and the child's program too
  for (int i = 0; i < reps; ++i) {
    for (int k = 0; k < 4; ++k) {
      const int side = (i + k) % 4;
      switch (side) {
        case 0:
          lps[side].push_back(viaStream(file, n, parsed));
          if (parsed != n) std::cerr << "stream parsed " << parsed << " of " << n << "\n";
          break;
        case 1: lps[side].push_back(viaGetline(file, n, true, parsed)); break;
        case 2: lps[side].push_back(viaGetline(file, n, false, parsed)); break;
        default: lps[side].push_back(viaPipeAlone(file, n)); break;
      }
    }
  }
  for (int side = 0; side < 4; ++side) {
    std::printf("%s", names[side]);
    for (double v : lps[side]) std::printf(" %.0f", v);
    std::printf("\n");
  }
  return 0;
}
