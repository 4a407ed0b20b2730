#include "utilz/exec.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/error_matchers.h"

namespace utilz {
namespace {

using ovtest::TempDir;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

TEST(ExecuteCommandEx, Outcomes) {
  TempDir dir;
  const std::string plain = dir.path() + "/plain";
  writeFile(plain, "not a program\n", 0644);
  struct Case {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
    std::chrono::milliseconds timeout;
    std::string wantOut;
    int wantCode;
    std::string wantErr;
  } cases[] = {
      {"status 2 keeps output", "/bin/sh", {"-c", "printf 'half a line'; exit 2"}, 30s, "half a line", 2,
       "exit status 2"},
      {"success", "/bin/sh", {"-c", "echo ok"}, 30s, "ok\n", 0, ""},
      {"stderr only is dropped", "/bin/sh", {"-c", "echo oops >&2"}, 30s, "", 0, ""},
      {"killed at the deadline keeps earlier output", "/bin/sh", {"-c", "echo started; exec sleep 60"}, 300ms,
       "started\n", -1, "signal: killed"},
      {"other signal by its name", "/bin/sh", {"-c", "kill -TERM $$"}, 30s, "", -1, "signal: terminated"},
      {"missing program", "/no/such", {}, 30s, "", -1, "fork/exec /no/such: no such file or directory"},
      {"missing bare name", "ov-no-such-program", {}, 30s, "", -1,
       "exec: \"ov-no-such-program\": executable file not found in $PATH"},
      {"not executable", plain, {}, 30s, "", -1, "fork/exec " + plain + ": permission denied"},
      {"arguments without a shell", "/usr/bin/printf", {"%s|", "a b", "$HOME", "*", ";x"}, 30s, "a b|$HOME|*|;x|", 0,
       ""},
      {"stdin is the null device", "/bin/sh", {"-c", "cat; echo end"}, 30s, "end\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecResult r = ExecuteCommandEx(c.timeout, c.exe, c.args);
    EXPECT_EQ(r.output, c.wantOut);
    EXPECT_EQ(r.exitCode, c.wantCode);
    EXPECT_EQ(r.err.message(), c.wantErr);
    EXPECT_EQ(static_cast<bool>(r.err), !c.wantErr.empty());
  }
}

// A process that is gone or a zombie waiting for its new parent.
bool gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t rp = stat.rfind(')');
  return rp == std::string::npos || stat.at(rp + 2) == 'Z';
}

TEST(ExecuteCommandEx, DeadlineKillsTheWholeGroup) {
  ExecResult r = ExecuteCommandEx(500ms, "/bin/sh", {"-c", "sleep 60 & echo $!; wait"});
  EXPECT_EQ(r.err.message(), "signal: killed");
  const pid_t grandchild = std::atoi(r.output.c_str());
  ASSERT_GT(grandchild, 0) << r.output;
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {  // the kill is immediate; allow a loaded machine
    ended = gone(grandchild);
    if (!ended) ::usleep(10000);
  }
  EXPECT_TRUE(ended) << "grandchild " << grandchild << " survived the deadline";
}

// 8 MB on stderr and 5 MB on stdout: far beyond a pipe's buffer, and stdout beyond what a run
// keeps. The program is read to its end; only the first kMaxCollectedOutput bytes are kept.
TEST(ExecuteCommandEx, FloodedPipesDoNotBlockAndOutputIsKeptUpToTheBound) {
  ExecResult r = ExecuteCommandEx(
      120s, "/bin/sh", {"-c", "head -c 8000000 /dev/zero >&2; head -c 5000000 /dev/zero | tr '\\0' a; echo end"});
  ASSERT_THAT(r.err, ovtest::IsOk());
  ASSERT_EQ(r.output.size(), kMaxCollectedOutput);
  EXPECT_EQ(r.output.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(r.outputDropped, 5000004u - kMaxCollectedOutput);

  // Output without end: the deadline ends the program, the memory stays at the bound.
  r = ExecuteCommandEx(1s, "/bin/sh", {"-c", "exec cat /dev/zero"});
  EXPECT_EQ(r.err.message(), "signal: killed");
  EXPECT_EQ(r.output.size(), kMaxCollectedOutput);
  EXPECT_GT(r.outputDropped, 0u);

  // A stream's stderr is bounded the same way.
  r = ExecuteCommandStream(120s, {}, "/bin/sh", {"-c", "head -c 3000000 /dev/zero >&2"});
  ASSERT_THAT(r.err, ovtest::IsOk());
  EXPECT_EQ(r.errors.size(), kMaxCollectedOutput);
  EXPECT_EQ(r.outputDropped, 3000000u - kMaxCollectedOutput);
}

TEST(ExecuteCommandEx, WorkingDirectory) {
  TempDir dir;
  std::string bin = dir.path() + "/bin";
  fs::create_directory(bin);
  writeFile(bin + "/where", "#!/bin/sh\npwd\necho \"$OV_EXEC_PROBE\"\n", 0755);
  ::setenv("OV_EXEC_PROBE", "inherited", 1);

  // A path runs in its own folder, with our environment.
  ExecResult r = ExecuteCommandEx(30s, bin + "/where", {});
  EXPECT_EQ(r.output, fs::canonical(bin).string() + "\ninherited\n");

  // A relative path is still found although the child changes folder first.
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  r = ExecuteCommandEx(30s, "bin/where", {});
  fs::current_path(cwd);
  EXPECT_THAT(r.err, ovtest::IsOk());
  EXPECT_EQ(r.output, fs::canonical(bin).string() + "\ninherited\n");

  // A bare name runs in our current folder.
  r = ExecuteCommandEx(30s, "sh", {"-c", "pwd"});
  EXPECT_EQ(r.output, fs::current_path().string() + "\n");
  ::unsetenv("OV_EXEC_PROBE");
}

TEST(FileTests, Kinds) {
  TempDir dir;
  const std::string d = dir.path();
  writeFile(d + "/file", "x");
  fs::create_directory(d + "/dir");
  fs::create_symlink(d + "/file", d + "/link-file");
  fs::create_symlink(d + "/dir", d + "/link-dir");
  fs::create_symlink(d + "/gone", d + "/link-broken");
  ::mkfifo((d + "/fifo").c_str(), 0600);

  struct Case {
    std::string path;
    bool file, dir;
  } cases[] = {
      {d + "/file", true, false},         {d + "/dir", false, true},
      {d + "/link-file", true, false},    {d + "/link-dir", false, true},
      {d + "/link-broken", false, false}, {d + "/missing", false, false},
      {d + "/file/below", false, false},  {d + "/fifo", true, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileExists(c.path), c.file) << c.path;
    EXPECT_EQ(DirExists(c.path), c.dir) << c.path;
  }
}

TEST(FileTests, UnreadableParentCountsAsAbsent) {
  TempDir dir;
  const std::string locked = dir.path() + "/locked";
  fs::create_directory(locked);
  fs::create_directory(locked + "/sub");
  writeFile(locked + "/file", "x");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(locked.c_str(), 0700);
  // Root sees both, so the check below is not vacuous.
  ASSERT_TRUE(FileExists(locked + "/file"));
  ASSERT_TRUE(DirExists(locked + "/sub"));

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const uid_t nobody = 65534;
    if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) ::_exit(10);
    int bad = 0;
    if (FileExists(locked + "/file")) bad |= 1;
    if (DirExists(locked + "/sub")) bad |= 2;
    if (!DirExists(locked)) bad |= 4;
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1: file seen, 2: dir seen, 4: parent missing, 10: setresuid";
}


// What a stream run delivered: the lines in order, and the result.
struct Streamed {
  std::vector<std::string> lines;
  ExecResult res;
};

Streamed stream(const std::string& script, std::chrono::milliseconds timeout = 30s) {
  Streamed s;
  s.res = ExecuteCommandStream(timeout, [&](std::string_view line) { s.lines.emplace_back(line); }, "/bin/sh",
                               {"-c", script});
  return s;
}

TEST(ExecuteCommandStream, LinesStatusAndStderr) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> lines;
    int code;
    std::string err, errors;
  } cases[] = {
      {"three lines, status 4", "printf 'a\\nb\\nc\\n'; echo warn >&2; exit 4", {"a", "b", "c"}, 4, "exit status 4",
       "warn\n"},
      {"line ends", "printf 'crlf\\r\\n\\nlast'", {"crlf", "", "last"}, 0, "", ""},
      {"only one carriage return removed", "printf 'x\\r\\r\\n'", {"x\r"}, 0, "", ""},
      {"tabs kept", "printf 'progress\\tb\\t10\\tt\\n'", {"progress\tb\t10\tt"}, 0, "", ""},
      {"no output", "exit 0", {}, 0, "", ""},
      {"killed by a signal", "echo before; kill -KILL $$", {"before"}, -1, "signal: killed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streamed s = stream(c.script);
    EXPECT_EQ(s.lines, c.lines);
    EXPECT_EQ(s.res.exitCode, c.code);
    EXPECT_EQ(s.res.err.message(), c.err);
    EXPECT_EQ(s.res.errors, c.errors);
  }
}

TEST(ExecuteCommandStream, HandlerSeesLinesWhileTheProgramRuns) {
  TempDir dir;
  const std::string gate = dir.file("gate");
  // The program waits for a file that only the handler of its first line creates.
  bool seenBeforeEnd = false;
  auto res = ExecuteCommandStream(
      10s,
      [&](std::string_view line) {
        if (line == "first") {
          writeFile(gate, "");
          seenBeforeEnd = true;
        }
      },
      "/bin/sh", {"-c", "echo first; while [ ! -e " + gate + " ]; do sleep 0.01; done; echo second"});
  EXPECT_TRUE(seenBeforeEnd);
  EXPECT_FALSE(res.err) << res.err.message();
}

TEST(ExecuteCommandStream, StartFailureAndDeadline) {
  int calls = 0;
  auto res = ExecuteCommandStream(30s, [&](std::string_view) { ++calls; }, "/no/such/program", {});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(res.exitCode, -1);
  EXPECT_EQ(res.err.message(), "fork/exec /no/such/program: no such file or directory");

  // A grandchild that holds the pipes open does not keep the run alive after the kill.
  const auto start = std::chrono::steady_clock::now();
  Streamed s = stream("echo started; sleep 60 & sleep 60", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(s.lines, std::vector<std::string>{"started"});
  EXPECT_EQ(s.res.exitCode, -1);
  EXPECT_EQ(s.res.err.message(), "signal: killed");

  // Without a deadline the program simply runs to its end.
  s = stream("sleep 0.2; echo done", 0ms);
  EXPECT_EQ(s.lines, std::vector<std::string>{"done"});
  EXPECT_FALSE(s.res.err);
}

// Session and process group of the program (fields 5 and 6 of its /proc stat line), as it reads them.
constexpr const char* kSessionScript = "read pid comm state ppid pgrp sid rest < /proc/self/stat; echo $pgrp $sid";

TEST(ExecuteCommandStream, OwnSessionOrOwnGroup) {
  for (ChildSession session : {ChildSession::Shared, ChildSession::Own}) {
    std::vector<std::string> lines;
    auto res = ExecuteCommandStream(
        10s, [&](std::string_view l) { lines.emplace_back(l); }, "/bin/sh", {"-c", kSessionScript}, {.session = session});
    ASSERT_FALSE(res.err) << res.err.message();
    ASSERT_EQ(lines.size(), 1u);
    const std::string group = std::to_string(res.pid);
    const std::string sid = session == ChildSession::Own ? group : std::to_string(::getsid(0));
    EXPECT_EQ(lines[0], group + " " + sid);
  }
}

// In a forked child, so that the signals meet only the run under test.
int inChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) std::_Exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(ExecuteCommandStream, StopSignalLeavesTheProgramRunning) {
  TempDir dir;
  const std::string done = dir.file("done");
  const std::string script = "echo started; sleep 1; echo > " + done;
  // The signal arrives while the program runs: the run ends at once, the program runs to its end.
  // Another thread (as the logger's) may be the one the signal reaches.
  EXPECT_EQ(inChild([&] {
              std::thread([] { ::sleep(5); }).detach();
              auto res = ExecuteCommandStream(
                  10s, [](std::string_view l) { if (l == "started") ::kill(::getpid(), SIGTERM); }, "/bin/sh",
                  {"-c", script}, {.session = ChildSession::Own, .stopSignals = {SIGINT, SIGTERM}});
              if (res.stoppedBy != SIGTERM || res.exitCode != -1) return 1;
              if (res.err.message() != "stopped following /bin/sh: SIGTERM") return 2;
              if (fs::exists(done)) return 3;
              while (!fs::exists(done)) ::usleep(10000);  // the program ends by itself
              return 0;
            }),
            0);
  fs::remove(done);
  // An ignored signal is not watched: the run follows the program to its end.
  EXPECT_EQ(inChild([&] {
              ::signal(SIGTERM, SIG_IGN);
              auto res = ExecuteCommandStream(
                  10s, [](std::string_view l) { if (l == "started") ::kill(::getpid(), SIGTERM); }, "/bin/sh",
                  {"-c", script}, {.stopSignals = {SIGTERM}});
              return res.stoppedBy == 0 && !res.err && fs::exists(done) ? 0 : 1;
            }),
            0);
}

TEST(ExecuteCommandStream, LineLimit) {
  // Exactly 1 MiB is a line; one byte more ends the delivery, and the program, which goes on
  // writing much more than a pipe holds, is not left blocked.
  Streamed ok = stream("head -c 1048576 /dev/zero | tr '\\0' x; printf '\\r\\n'; echo after");
  ASSERT_EQ(ok.lines.size(), 2u);
  EXPECT_EQ(ok.lines[0].size(), 1048576u);
  EXPECT_EQ(ok.lines[1], "after");
  EXPECT_FALSE(ok.res.err);

  Streamed big = stream("echo before; head -c 1048577 /dev/zero | tr '\\0' x; echo; head -c 8000000 /dev/zero; echo after",
                        60s);
  ASSERT_EQ(big.lines.size(), 1u);  // sizes only: a failure must not print a megabyte
  EXPECT_EQ(big.lines[0], "before");
  EXPECT_EQ(big.res.exitCode, 0);
  EXPECT_EQ(big.res.err.message(), "read output of /bin/sh: a line is longer than 1048576 bytes");
}

}  // namespace
}  // namespace utilz
