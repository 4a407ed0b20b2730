/*
 * Covers the choice of a writable folder for logs and temporary files, and the log file that is
 * then created there. The folder tests pass candidate lists directly and check both the choice and
 * what the probe leaves on disk. Tests that depend on TMPDIR or start the logger run in a forked
 * child through inChild, which hands the result back as text. The harder cases plant folders,
 * links and files of another user, and need root to do so.
 */
#include "installer/setuplog.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/throwaway_user.h"
#include "utilz/fd.h"
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace installer {
namespace {

using ovtest::readFile;
using ovtest::TempDir;

namespace fs = std::filesystem;

// Counts direct entries, hidden ones included; a link counts as one entry and is not followed.
size_t entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Runs `fn` in a forked child with the environment changed there only, and returns what the
// child wrote to the pipe. The environment is process-wide; other threads of this process
// must not see it change.
template <class F>
std::string inChild(const std::vector<std::pair<const char*, const char*>>& env, F fn) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // A null value removes the variable, while an empty string sets it to empty.
    for (auto [k, v] : env) {
      if (v)
        ::setenv(k, v, 1);
      else
        ::unsetenv(k);
    }
    // `fn` works on the child's copy of memory, so the string it returns is the one thing that
    // reaches the test. Assertions failing inside it would go unnoticed by the parent.
    const std::string out = fn();
    const ssize_t n = ::write(p[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  // Reads until end of file, which comes only once each write end is closed, the parent's own
  // included. Draining before waitpid matters: a child with more output than the pipe holds would
  // otherwise block and never exit.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

TEST(SetupLog, CandidateLists) {
  struct Case {
    // Null stands for an unset variable, and must give the same list as an empty one.
    const char *tmpdir, *home;
    bool withHome;
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, nullptr, true, {"/tmp", "/tmp", "/var/tmp"}},
      {"", "", true, {"/tmp", "/tmp", "/var/tmp"}},
      {"/t", "/root", true, {"/t", "/tmp", "/var/tmp", "/root/.local/share/orvanta"}},
      {"/t", "/root", false, {"/t", "/tmp", "/var/tmp"}},
  };
  // /tmp is listed twice when TMPDIR gives nothing, since duplicates are kept. The folder under
  // HOME comes last, and only if it is asked for and HOME is not empty.
  for (const auto& c : cases) EXPECT_EQ(tempDirCandidates(c.tmpdir, c.home, c.withHome), c.want);
}

TEST(SetupLog, FirstWritableCandidateWinsAndProbeLeavesNothing) {
  TempDir t;
  const std::string file = t.path() + "/file";
  std::ofstream(file) << "x";
  // A regular file stands where a parent folder is needed. Permission bits would not do, because
  // root passes them.
  const std::string bad = file + "/sub";  // cannot be created, even by root
  const std::string good = t.path() + "/good";
  fs::create_directory(good);
  const std::string home = t.path() + "/home/.local/share/orvanta";

  // The unusable and the empty candidate are passed over, and the search stops at `good`, so the
  // later `home` must not be created.
  EXPECT_EQ(firstWritableDir({bad, "", good, home}), good);
  EXPECT_EQ(entries(good), 0u);
  EXPECT_FALSE(fs::exists(t.path() + "/home"));

  // Everything else unwritable: the folder under HOME is created and stays, empty.
  EXPECT_EQ(firstWritableDir({bad, bad, bad, home}), home);
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_EQ(entries(home), 0u);

  // An empty string is the answer when no candidate works, and also for an empty list.
  EXPECT_EQ(firstWritableDir({bad, bad + "2"}), "");
  EXPECT_EQ(firstWritableDir({}), "");
}

TEST(SetupLog, PlantedProbeFoldersAreNeitherUsedNorDeleted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder of another user";
  struct Plant {
    std::string name;
    // Prepares <cand>/orvanta-installer-test; `victim` is a folder with a file "test.tmp".
    std::function<void(const std::string& probe, const std::string& victim)> plant;
  } plants[] = {
      {"link to a folder",
       [](const std::string& probe, const std::string& victim) { fs::create_directory_symlink(victim, probe); }},
      {"folder of another user",
       [](const std::string& probe, const std::string&) {
         fs::create_directory(probe);
         // Any owner other than root, who runs this test, makes the folder foreign.
         ASSERT_EQ(::chown(probe.c_str(), 65534, 65534), 0);
       }},
      {"world-writable folder",
       [](const std::string& probe, const std::string&) {
         fs::create_directory(probe);
         // Set by chmod, because the mode given at creation is narrowed by the umask and might
         // lose the write bits.
         ASSERT_EQ(::chmod(probe.c_str(), 0777), 0);
       }},
      {"group-writable folder",
       [](const std::string& probe, const std::string&) {
         fs::create_directory(probe);
         ASSERT_EQ(::chmod(probe.c_str(), 0775), 0);
       }},
      {"own folder with a planted file link",
       [](const std::string& probe, const std::string& victim) {
         fs::create_directory(probe);
         ASSERT_EQ(::chmod(probe.c_str(), 0755), 0);
         // The folder itself would be acceptable here. Writing through the link would overwrite
         // the victim's file.
         fs::create_symlink(victim + "/test.tmp", probe + "/test.tmp");
       }},
      {"own folder with a file of another user",
       [](const std::string& probe, const std::string&) {
         fs::create_directory(probe);
         ASSERT_EQ(::chmod(probe.c_str(), 0755), 0);
         std::ofstream(probe + "/test.tmp") << "theirs";
         ASSERT_EQ(::chown((probe + "/test.tmp").c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.name);
    TempDir t;
    const std::string cand = t.path() + "/cand", next = t.path() + "/next", victim = t.path() + "/victim";
    fs::create_directory(cand);
    fs::create_directory(next);
    fs::create_directory(victim);
    std::ofstream(victim + "/test.tmp") << "precious";
    const std::string probe = cand + "/orvanta-installer-test";
    p.plant(probe, victim);
    // Taken without following links, so in the first case it describes the planted link and not
    // the folder behind it.
    const auto before = fs::symlink_status(probe);

    // A planted folder rules out its candidate but does not end the search.
    EXPECT_EQ(firstWritableDir({cand, next}), next);

    EXPECT_EQ(readFile(victim + "/test.tmp"), "precious");
    EXPECT_EQ(entries(victim), 1u);
    const auto after = fs::symlink_status(probe);
    EXPECT_EQ(after.type(), before.type());
    EXPECT_EQ(after.permissions(), before.permissions());
  }
}

// A run killed during its probe leaves its folder and file behind; the next run clears them and
// uses the candidate.
TEST(SetupLog, LeftoverProbeOfOurOwnIsClearedAndProbedAgain) {
  TempDir t;
  const std::string cand = t.path() + "/cand", probe = cand + "/orvanta-installer-test";
  fs::create_directories(probe);
  // Fixes the mode whatever the umask, since a group-writable folder would be refused instead of
  // cleared.
  ASSERT_EQ(::chmod(probe.c_str(), 0755), 0);
  std::ofstream(probe + "/test.tmp") << "left by a killed run";
  // The parent folder is also usable, so refusing the leftover would show as a different answer
  // and not as an empty one.
  EXPECT_EQ(firstWritableDir({cand, t.path()}), cand);
  EXPECT_EQ(entries(cand), 0u);
}

TEST(SetupLog, UnwritableTmpdirFallsToTmp) {
  TempDir t;
  const std::string file = t.path() + "/file";
  std::ofstream(file) << "x";
  const std::string bad = file + "/sub";
  // The unusable TMPDIR is dropped without an error; /tmp must be writable on the test machine.
  EXPECT_EQ(inChild({{"TMPDIR", bad.c_str()}}, [] { return getLogDirectory(); }), "/tmp");
  EXPECT_EQ(inChild({{"TMPDIR", bad.c_str()}}, [] { return getReliableTempDir(); }), "/tmp");
  EXPECT_EQ(inChild({{"TMPDIR", t.path().c_str()}}, [] { return getReliableTempDir(); }), t.path());
}

TEST(SetupLog, InitLoggerWritesTheRunsFileIntoTheChosenFolder) {
  TempDir t;
  const std::string out = inChild({{"TMPDIR", t.path().c_str()}}, [] {
    std::string r;
    log().Inf()->Str("k", "before").Write();  // no logger yet: dropped, no crash
    if (utilz::Error err = initLogger("ov-setup-test")) return "init: " + err.message();
    log().Trc()->Svc("installer").Fn("test").Tag("+entry").Comment("Hello %s", "log").Write();
    log().Close();
    return r;
  });
  ASSERT_EQ(out, "");
  std::string link;
  for (const auto& e : fs::directory_iterator(t.path())) {
    // The folder holds the log and a link to it; the link has the stable name, without the time
    // the file was opened.
    if (e.is_symlink()) link = e.path().string();
  }
  ASSERT_FALSE(link.empty());
  const std::string name = fs::path(link).filename().string();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, std::regex(R"((ov-setup-test-\d{8}-\d{6})\.jsonl)"))) << name;
  // The target must be a bare file name starting with the link's own stem. A path in it would fail
  // the match, so the link stays valid if the folder is moved.
  EXPECT_TRUE(std::regex_match(fs::read_symlink(link).string(),
                               std::regex(m[1].str() + R"(\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.jsonl)")));
  const std::string text = readFile(link);
  // The whole text has to match, so this is the sole line in the file and the entry written before
  // initLogger is really absent.
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(\{"time":"[-0-9 :.]{23}","level":"trace","service":")" + m[1].str() +
                                        R"(","subsystem":"installer","fn":"test","tag":"\+entry","comment":"Hello log"\}
)"))) << text;
  struct stat st {};
  ASSERT_EQ(::stat(link.c_str(), &st), 0);
  // The umask can be read only by setting it, hence the second call that puts it back. A umask of
  // 022 leaves 0644, and 077 leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>([] {
                                 mode_t m = ::umask(0);
                                 ::umask(m);
                                 return m;
                               }()));
  EXPECT_FALSE(fs::exists(t.path() + "/orvanta-installer-test"));
}

// Formats in local time; the result must fit into 63 characters, and the longest format used here
// needs 19.
std::string localTime(std::time_t t, const char* format) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Another user fills the shared folder ahead of the run: empty files at the log's names for the
// next 90 seconds, and folders at its link's names. The run still logs, into a file of its own
// under another name, and names that file, never a planted one.
TEST(SetupLog, NamesTakenAheadGiveTheLogAnotherNameAndTheRunNamesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  ovtest::ThrowawayUser other;
  TempDir t;
  // The mode of a shared folder like /tmp: anyone may create entries, but the sticky bit keeps
  // ordinary users from removing those of others.
  ASSERT_EQ(::chmod(t.path().c_str(), 01777), 0);
  const std::time_t now = std::time(nullptr);
  ASSERT_EQ(other.run([&] {
    for (std::time_t s = now; s < now + 90; ++s) {
      const std::string stem = t / ("ov-setup-test-" + localTime(s, "%Y%m%d-%H%M%S"));
      // A folder holds the link's name more firmly than a file, because a rename cannot put a link
      // over it.
      if (::mkdir((stem + ".jsonl").c_str(), 0755) != 0) return 1;
      // The clock may tick between choosing the stem and opening the file, so both seconds are
      // taken. That makes 90 folders and 180 files.
      for (std::time_t opened : {s, s + 1}) {
        const std::string name = stem + "." + localTime(opened, "%Y-%m-%dT%H-%M-%S") + ".jsonl";
        if (!utilz::Fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644))) return 2;
      }
    }
    return 0;
  }), 0);
  const size_t planted = entries(t.path());

  const std::string out = inChild({{"TMPDIR", t.path().c_str()}}, [] {
    if (utilz::Error err = initLogger("ov-setup-test")) return "init: " + err.message();
    log().Inf()->Str("k", "ours").Write();
    const std::string path = logFilePath();
    log().Close();
    return path;
  });
  ASSERT_EQ(out.rfind(t.path() + "/ov-setup-test-", 0), 0u) << out;
  // Besides the stem and the 19-character opening time, the name now ends in eight hexadecimal
  // digits, which the planted names do not have.
  EXPECT_TRUE(std::regex_match(fs::path(out).filename().string(),
                               std::regex(R"(ov-setup-test-\d{8}-\d{6}\.[-0-9T]{19}-[0-9a-f]{8}\.jsonl)")))
      << out;
  struct stat st {};
  // Does not follow links, so a link leading to a regular file would not pass; the owner then
  // shows that root's run created it.
  ASSERT_EQ(::lstat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(readFile(out).find(R"("k":"ours")"), std::string::npos);
  EXPECT_EQ(entries(t.path()), planted + 1) << "the run's file, nothing replaced or removed";
}

}  // namespace
}  // namespace installer
