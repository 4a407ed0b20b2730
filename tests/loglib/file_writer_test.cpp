#include "loglib/file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/error_matchers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/throwaway_user.h"
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "loglib/async_writer.h"
#include "utilz/error.h"
#include "utilz/fd.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace loglib {
namespace {

using ovtest::listDir;
using ovtest::TempDir;
using ovtest::readFile;
using ovtest::writeFile;
using utilz::Fd;

mode_t processUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

std::string readLink(const std::string& path) {
  std::error_code ec;
  auto target = fs::read_symlink(path, ec);
  return ec ? std::string("<no link>") : target.string();
}

TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s);
}

// A clock that starts at `start` and moves one minute on from each reading.
std::function<TimePoint()> steppingClock(TimePoint start) {
  auto next = std::make_shared<TimePoint>(start);
  return [next] {
    TimePoint t = *next;
    *next += 1min;
    return t;
  };
}

TEST(FileNameTime, UtcLayout) {
  EXPECT_EQ(fileNameTime(utc(2025, 3, 4, 10, 11, 10) + 999ms, Clock::Utc), "2025-03-04T10-11-10");
  EXPECT_EQ(fileNameTime(utc(1999, 12, 31, 23, 59, 59), Clock::Utc), "1999-12-31T23-59-59");
}

TEST(DailyRotateKey, DateOnTheClock) {
  EXPECT_EQ(dailyRotateKey(Clock::Utc, utc(2025, 3, 4, 23, 59, 59)), 20250304);
  EXPECT_EQ(dailyRotateKey(Clock::Utc, utc(2025, 3, 5, 0, 0, 0)), 20250305);
  EXPECT_EQ(dailyRotateKey(Clock::Utc, utc(2024, 12, 31, 12, 0, 0)), 20241231);
}

TEST(FileWriter, FirstLineCreatesFoldersFileAndRelativeLink) {
  TempDir tmp;
  const std::string link = tmp / "a/b/app.jsonl";
  FileWriter w({.linkPath = link, .fileMode = 0640, .now = [] { return utc(2025, 3, 4, 10, 11, 10); }});
  ASSERT_FALSE(w.writeLine(SeverityInfo, "{\"a\":1}\n"));
  w.waitBackground();

  const std::string file = tmp / "a/b/app.2025-03-04T10-11-10.jsonl";
  EXPECT_EQ(readFile(file), "{\"a\":1}\n");
  EXPECT_EQ(readLink(link), "app.2025-03-04T10-11-10.jsonl");  // base name only
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~processUmask());
  // Only the log's files and its link: the link is never left under a temporary name.
  EXPECT_EQ(listDir(tmp / "a/b"), (std::vector<std::string>{"app.2025-03-04T10-11-10.jsonl", "app.jsonl"}));
}

TEST(FileWriter, SizeRotationKeepsCrossingLineAndWritesHeader) {
  TempDir tmp;
  const std::string link = tmp / "app.jsonl";
  std::vector<NewFileInfo> seen;
  const std::string line(60, 'x');
  FileWriter w({.linkPath = link,
                .maxSize = 100,
                .backups = 10,
                .hooks = {.header =
                              [&](const NewFileInfo& i) {
                                seen.push_back(i);
                                return std::string("#h\n");
                              }},
                .now = steppingClock(utc(2025, 3, 4, 10, 0, 0))});
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(w.writeLine(SeverityInfo, line + "\n"));
  w.waitBackground();

  const std::string f1 = tmp / "app.2025-03-04T10-00-00.jsonl";
  const std::string f2 = tmp / "app.2025-03-04T10-01-00.jsonl";
  // 3 + 61 bytes stay below the limit; the second line crosses it and stays in the first file.
  EXPECT_EQ(readFile(f1), "#h\n" + line + "\n" + line + "\n");
  EXPECT_EQ(readFile(f2), "#h\n" + line + "\n");
  EXPECT_EQ(readLink(link), "app.2025-03-04T10-01-00.jsonl");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, f2);
  EXPECT_EQ(seen[1].linkPath, link);
}

TEST(FileWriter, RotateOnDemandAndFailedOpenKeepsPreviousFile) {
  TempDir tmp;
  const std::string link = tmp / "app.jsonl";
  FileWriter w({.linkPath = link, .now = steppingClock(utc(2025, 3, 4, 10, 0, 0))});
  ASSERT_FALSE(w.writeLine(SeverityInfo, "one\n"));
  ASSERT_FALSE(w.rotate());
  ASSERT_FALSE(w.writeLine(SeverityInfo, "two\n"));
  EXPECT_EQ(readFile(tmp / "app.2025-03-04T10-01-00.jsonl"), "two\n");

  // No descriptor left for the next file: the open fails and the lines go on into the old file.
  w.waitBackground();
  // The undefined-behaviour sanitizer checks an object's type the first time it meets it through a
  // pipe, which needs descriptors: let it meet an error before none are left.
  std::ignore = utilz::sysError("open", link, EMFILE);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  struct rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto err = w.rotate();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_THAT(err, ovtest::HasMessage("open " + (tmp / "app.2025-03-04T10-02-00.jsonl") + ": too many open files"));
  ASSERT_FALSE(w.writeLine(SeverityInfo, "three\n"));
  w.waitBackground();
  EXPECT_EQ(readFile(tmp / "app.2025-03-04T10-01-00.jsonl"), "two\nthree\n");
  EXPECT_EQ(readLink(link), "app.2025-03-04T10-01-00.jsonl");
}

// The file names are predictable and the folder may be writable by others: whatever another
// user put at the name is left alone and the file takes another name of the same second, at once,
// with the line that opened it. An existing file of ours (a run started in the same second) is
// appended to. A link that cannot be made leaves readers the file itself.
TEST(FileWriter, WhatOthersPutAtTheNameGivesTheFileAnotherName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  ovtest::ThrowawayUser other;
  struct Case {
    const char* what;
    std::function<int(const std::string& path, const std::string& victim)> plant;  // as the other user
    bool ours = false;  // planted by root: our own file, appended to
  };
  const Case cases[] = {
      {"empty file", [](const std::string& p, const std::string&) {
         return Fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)) ? 0 : 1;
       }},
      {"file open to all", [](const std::string& p, const std::string&) {
         return Fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666)) && ::chmod(p.c_str(), 0666) == 0 ? 0 : 1;
       }},
      {"link to a file of root", [](const std::string& p, const std::string& victim) {
         return ::symlink(victim.c_str(), p.c_str());
       }},
      {"named pipe", [](const std::string& p, const std::string&) { return ::mkfifo(p.c_str(), 0666); }},
      {"folder", [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0755); }},
      {"our own file", [](const std::string& p, const std::string&) {
         writeFile(p, "earlier run\n");
         return 0;
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
    const std::string first = tmp / "app.2025-03-04T10-00-00.jsonl";
    const std::string victim = tmp / "victim";
    writeFile(victim, "secret\n");
    ASSERT_EQ(c.ours ? c.plant(first, victim) : other.run([&] { return c.plant(first, victim); }), 0);
    const auto before = fs::symlink_status(first);
    // No retention: what stays at the planted name is seen as it is.
    FileWriter w({.linkPath = tmp / "app.jsonl",
                  .hooks = {.retention = [](const std::string&, int, const std::vector<std::string>&) {}},
                  .now = [] { return utc(2025, 3, 4, 10, 0, 0); }});
    ASSERT_FALSE(w.open());
    ASSERT_FALSE(w.writeLine(SeverityInfo, "one\n"));
    ASSERT_FALSE(w.close());
    w.waitBackground();
    EXPECT_EQ(readFile(victim), "secret\n");
    EXPECT_EQ(w.readPath(), tmp / "app.jsonl");
    if (c.ours) {
      EXPECT_EQ(readFile(first), "earlier run\none\n");
      EXPECT_EQ(readLink(tmp / "app.jsonl"), "app.2025-03-04T10-00-00.jsonl");
      continue;
    }
    const std::string name = readLink(tmp / "app.jsonl");
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(app\.2025-03-04T10-00-00-[0-9a-f]{8}\.jsonl)"))) << name;
    EXPECT_EQ(readFile(tmp / name), "one\n");
    EXPECT_EQ(fs::symlink_status(first).type(), before.type()) << "what was planted stays as it was";
    if (fs::is_regular_file(fs::symlink_status(first))) {
      EXPECT_EQ(readFile(first), "");
    }
  }

  // A folder at the link's name: no link can be made, and readers are given the file itself.
  TempDir tmp;
  fs::create_directory(tmp / "app.jsonl");
  FileWriter w({.linkPath = tmp / "app.jsonl", .now = [] { return utc(2025, 3, 4, 10, 0, 0); }});
  EXPECT_EQ(w.readPath(), "") << "no file yet";
  ASSERT_FALSE(w.open());
  EXPECT_EQ(w.readPath(), tmp / "app.2025-03-04T10-00-00.jsonl");
  ASSERT_FALSE(w.close());
  w.waitBackground();
}

TEST(FileWriter, FailedFirstOpenIsReportedAndRetriedByTheNextLine) {
  TempDir tmp;
  writeFile(tmp / "logs", "not a folder");
  FileWriter w({.linkPath = tmp / "logs/app.jsonl", .now = [] { return utc(2025, 3, 4, 10, 0, 0); }});
  auto err = w.writeLine(SeverityInfo, "lost\n");
  EXPECT_THAT(err, ovtest::HasMessage("mkdir " + (tmp / "logs") + ": not a directory"));

  fs::remove(tmp / "logs");
  ASSERT_FALSE(w.writeLine(SeverityInfo, "kept\n"));
  ASSERT_FALSE(w.close());
  w.waitBackground();
  EXPECT_EQ(readFile(tmp / "logs/app.2025-03-04T10-00-00.jsonl"), "kept\n");
}

TEST(FileWriter, RetentionHookGetsTheLogsFilesOldestFirst) {
  TempDir tmp;
  // Other logs, the error file, non-regular entries and the link never reach the hook.
  struct Planted {
    std::string name;
    int ageSeconds;  // how long ago it was modified
  };
  const std::vector<Planted> planted = {
      {"app.2020-01-01T00-00-00.jsonl.gz", 300},
      {"app.zzz.jsonl", 400},
      {"app.2019-01-01T00-00-00.jsonl", 200},
      {"app.error.jsonl", 500},
      {"other.2020-01-01T00-00-00.jsonl", 600},
      {"app.2020-01-01T00-00-00.txt", 700},
      {"app.jsonl.bak", 700},
  };
  for (const auto& p : planted) {
    writeFile(tmp / p.name, "x\n");
    struct timespec ts[2];
    ::clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec -= p.ageSeconds;
    ts[1] = ts[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / p.name).c_str(), ts, 0), 0);
  }
  fs::create_directory(tmp / "app.dir.jsonl");
  fs::create_symlink("app.zzz.jsonl", tmp / "app.sym.jsonl");

  std::promise<std::vector<std::string>> got;
  FileWriter w({.linkPath = tmp / "app.jsonl",
                .backups = 7,
                .hooks = {.retention =
                              [&](const std::string& linkPath, int backups, const std::vector<std::string>& files) {
                                EXPECT_EQ(linkPath, tmp / "app.jsonl");
                                EXPECT_EQ(backups, 7);
                                got.set_value(files);
                              }},
                .now = [] { return utc(2025, 3, 4, 10, 0, 0); }});
  ASSERT_FALSE(w.writeLine(SeverityInfo, "x\n"));
  w.waitBackground();
  EXPECT_EQ(got.get_future().get(),
            (std::vector<std::string>{"app.zzz.jsonl", "app.2020-01-01T00-00-00.jsonl.gz",
                                      "app.2019-01-01T00-00-00.jsonl", "app.2025-03-04T10-00-00.jsonl"}));
}

TEST(FileWriter, WithoutRetentionHookKeepsBackupsPlusOne) {
  TempDir tmp;
  FileWriter w({.linkPath = tmp / "app.jsonl", .backups = 2, .now = steppingClock(utc(2025, 3, 4, 10, 0, 0))});
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(i == 0 ? w.writeLine(SeverityInfo, "x\n") : w.rotate());
    w.waitBackground();  // keeps the modification times in order
  }
  EXPECT_EQ(listDir(tmp.path()),
            (std::vector<std::string>{"app.2025-03-04T10-02-00.jsonl", "app.2025-03-04T10-03-00.jsonl",
                                      "app.2025-03-04T10-04-00.jsonl", "app.jsonl"}));
}

TEST(FileWriter, WriterDestroyedWhileItsRetentionRuns) {
  TempDir tmp;
  std::promise<void> release;
  // Shared with the task, which may still hold it after the test has its result.
  auto done = std::make_shared<std::promise<std::vector<std::string>>>();
  auto released = release.get_future().share();
  {
    FileWriter w({.linkPath = tmp / "app.jsonl",
                  .hooks = {.retention =
                                [released, done](const std::string& linkPath, int,
                                                 const std::vector<std::string>& files) {
                                  released.wait();
                                  auto copy = files;
                                  copy.push_back(linkPath);
                                  done->set_value(copy);
                                }},
                  .now = [] { return utc(2025, 3, 4, 10, 0, 0); }});
    ASSERT_FALSE(w.writeLine(SeverityInfo, "x\n"));
  }
  release.set_value();
  auto fut = done->get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(fut.get(), (std::vector<std::string>{"app.2025-03-04T10-00-00.jsonl", tmp / "app.jsonl"}));
}

TEST(FileWriter, BatchedLinesLandInOrderWhenTheBatchEndsOrTheFileCloses) {
  // Small lines that overflow the in-memory buffer, and a line larger than the buffer between.
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) lines.push_back("line " + std::to_string(i) + " " + std::string(100, 'x') + "\n");
  lines.insert(lines.begin() + 500, std::string(kFileWriteBuffer + 10, 'H') + "\n");
  std::string all;
  for (const auto& l : lines) all += l;

  for (bool endWithClose : {false, true}) {
    SCOPED_TRACE(endWithClose ? "close" : "endBatch");
    TempDir tmp;
    FileWriter w({.linkPath = tmp / "app.jsonl", .now = [] { return utc(2025, 3, 4, 10, 0, 0); }});
    w.beginBatch();
    for (const auto& l : lines) ASSERT_FALSE(w.writeLine(SeverityInfo, l));
    ASSERT_FALSE(endWithClose ? w.close() : w.endBatch());
    EXPECT_TRUE(readFile(tmp / "app.jsonl") == all) << "lines missing or out of order";
    // After the batch every line goes straight to the file again.
    if (!endWithClose) {
      ASSERT_FALSE(w.writeLine(SeverityInfo, "after\n"));
      EXPECT_EQ(readFile(tmp / "app.jsonl").size(), all.size() + 6);
    }
    w.waitBackground();
  }
}

TEST(FileWriter, BatchingKeepsTheFileBoundaries) {
  // Size rotation cuts after the same lines, and a rotation from another thread in the middle of
  // a batch writes the lines collected so far into the old file first.
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "line by line");
    TempDir tmp;
    const std::string line(60, 'x');
    FileWriter w({.linkPath = tmp / "app.jsonl",
                  .maxSize = 100,
                  .backups = 10,
                  .hooks = {.header = [](const NewFileInfo&) { return std::string("#h\n"); }},
                  .now = steppingClock(utc(2025, 3, 4, 10, 0, 0))});
    if (batched) w.beginBatch();
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(w.writeLine(SeverityInfo, line + "\n"));
    ASSERT_FALSE(w.writeLine(SeverityInfo, "before\n"));
    std::thread([&] { ASSERT_FALSE(w.rotate()); }).join();
    ASSERT_FALSE(w.writeLine(SeverityInfo, "after\n"));
    ASSERT_FALSE(w.endBatch());
    w.waitBackground();

    EXPECT_EQ(readFile(tmp / "app.2025-03-04T10-00-00.jsonl"), "#h\n" + line + "\n" + line + "\n");
    EXPECT_EQ(readFile(tmp / "app.2025-03-04T10-01-00.jsonl"), "#h\n" + line + "\nbefore\n");
    EXPECT_EQ(readFile(tmp / "app.2025-03-04T10-02-00.jsonl"), "#h\nafter\n");
    EXPECT_EQ(readLink(tmp / "app.jsonl"), "app.2025-03-04T10-02-00.jsonl");
  }
}

// Runs `body` in a child process (for process-wide limits) and returns what it reports; an
// empty report means success.
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    const std::string report = body();
    std::ignore = ::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (child did not exit cleanly)";
  return report;
}

TEST(FileWriter, FailedWriteOutOfABatchIsReportedAtItsEndAndByThePipelineClose) {
  // Files may not grow beyond 1000 bytes: the batch's write-out fails with EFBIG.
  TempDir tmp;
  const std::string line = std::string(99, 'x') + "\n";
  const std::string report = inChild([&]() -> std::string {
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit lim = {1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return "setrlimit failed";
    std::string out;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) out += what + "; ";
    };

    // The file writer alone: the lines are accepted, the end of the batch reports the loss.
    const std::string direct = tmp / "direct.2025-03-04T10-00-00.jsonl";
    FileWriter w({.linkPath = tmp / "direct.jsonl", .now = [] { return utc(2025, 3, 4, 10, 0, 0); }});
    w.beginBatch();
    for (int i = 0; i < 15; ++i) check(!w.writeLine(SeverityInfo, line), "line refused inside the batch");
    const utilz::Error err = w.endBatch();
    check(err.message() == "write " + direct + ": file too large", "endBatch gave: " + err.message());
    check(readFile(direct) == [&] {
      std::string ten;
      for (int i = 0; i < 10; ++i) ten += line;
      return ten;
    }(), "the file should hold what fitted");
    check(!w.close(), "the lost lines are reported once");

    // Through a pipeline: the writer task keeps the error as its last one and Close reports it.
    const std::string piped = tmp / "piped.2025-03-04T10-00-00.jsonl";
    AsyncWriter aw(std::make_shared<FileWriter>(FileWriterConfig{
                       .linkPath = tmp / "piped.jsonl", .now = [] { return utc(2025, 3, 4, 10, 0, 0); }}),
                   HandOff::Block, 5000);
    for (int i = 0; i < 15; ++i) aw.Write(line);
    const utilz::Error closeErr = aw.Close();
    check(closeErr.message() == "write " + piped + ": file too large", "Close gave: " + closeErr.message());
    return out;
  });
  EXPECT_EQ(report, "");
}

TEST(FileWriter, LinkPathIsReplacedNotFollowed) {
  // A planted link and a regular file at the link path: both give way to our link, untouched.
  for (bool plantLink : {true, false}) {
    TempDir tmp;
    writeFile(tmp / "victim", "secret\n");
    if (plantLink) {
      fs::create_symlink(tmp / "victim", tmp / "app.jsonl");
    } else {
      writeFile(tmp / "app.jsonl", "old single file\n");
    }
    FileWriter w({.linkPath = tmp / "app.jsonl", .now = [] { return utc(2025, 3, 4, 10, 0, 0); }});
    ASSERT_FALSE(w.writeLine(SeverityInfo, "line\n"));
    w.waitBackground();
    EXPECT_EQ(readFile(tmp / "victim"), "secret\n");
    EXPECT_EQ(readLink(tmp / "app.jsonl"), "app.2025-03-04T10-00-00.jsonl");
    EXPECT_EQ(readFile(tmp / "app.jsonl"), "line\n");
  }
}

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FileWriter, SudoHandOverThroughDescriptorAndLinkItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* uid;
    const char* gid;
    uid_t wantUid;
    gid_t wantGid;
  };
  const Case cases[] = {
      {"1000", "1000", 1000, 1000},
      {"1000", nullptr, 0, 0},  // both are needed
      {"0", "1000", 0, 0},      // a zero is no hand-over
      {"abc", "1000", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uid) + ":" + (c.gid ? c.gid : "unset"));
    TempDir tmp;
    // The old link points at a root file: the hand-over must change the new link, not it.
    writeFile(tmp / "victim", "x");
    fs::create_symlink(tmp / "victim", tmp / "app.jsonl");
    EnvVar u("SUDO_UID", c.uid);
    EnvVar g("SUDO_GID", c.gid);
    FileWriter w({.linkPath = tmp / "app.jsonl", .now = [] { return utc(2025, 3, 4, 10, 0, 0); }});
    ASSERT_FALSE(w.writeLine(SeverityInfo, "x\n"));
    w.waitBackground();

    struct stat file {
    }, link{}, victim{};
    ASSERT_EQ(::stat((tmp / "app.2025-03-04T10-00-00.jsonl").c_str(), &file), 0);
    ASSERT_EQ(::lstat((tmp / "app.jsonl").c_str(), &link), 0);
    ASSERT_EQ(::stat((tmp / "victim").c_str(), &victim), 0);
    EXPECT_EQ(file.st_uid, c.wantUid);
    EXPECT_EQ(file.st_gid, c.wantGid);
    EXPECT_EQ(link.st_uid, c.wantUid);
    EXPECT_EQ(link.st_gid, c.wantGid);
    EXPECT_EQ(victim.st_uid, 0u);
    EXPECT_EQ(victim.st_gid, 0u);
  }
}

}  // namespace
}  // namespace loglib
