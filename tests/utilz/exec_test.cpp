#include "utilz/exec.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

TEST(ExecuteCommandEx, FloodedPipesDoNotBlock) {
  // 8 MB on stderr and 5 MB on stdout: far beyond a pipe's buffer.
  ExecResult r = ExecuteCommandEx(
      120s, "/bin/sh", {"-c", "head -c 8000000 /dev/zero >&2; head -c 5000000 /dev/zero | tr '\\0' a; echo"});
  ASSERT_THAT(r.err, ovtest::IsOk());
  ASSERT_EQ(r.output.size(), 5000001u);
  EXPECT_EQ(r.output.find_first_not_of('a'), 5000000u);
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

}  // namespace
}  // namespace utilz
