/*
 * Checks on a real file system that permissions are only ever narrowed, for one path with
 * NarrowPerm and for a whole tree with TightenTree. A test builds entries with exact modes in a
 * temporary folder, runs the call, then compares both the reported result and the modes left on
 * disk. Entries that must stay alone start with wide modes, so a wrong change would show. Some
 * cases need root: one creates a device node, another gives files away and walks them in a child
 * process with fewer rights.
 */
#include "utilz/perm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace utilz {

// Readable failure output for entry lists.
void PrintTo(const TightenEntry& e, std::ostream* os) {
  *os << "{" << e.Path << ", " << tightenOutcomeText(e.Outcome) << ", \"" << e.Note << "\"}";
}

namespace {

using ovtest::TempDir;
using ::testing::ElementsAre;

// Uses lstat, so a link would be reported itself and not its target. The mask 07777 keeps the
// set-user-ID, set-group-ID and sticky bits beside the nine permission bits. If lstat fails, the
// test is marked failed and the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The explicit chmod is needed because the umask trims the mode of a newly created file. A failed
// ASSERT returns from this helper only; the calling test runs on, marked as failed.
void makeFile(const std::string& path, mode_t mode) {
  ovtest::writeFile(path, "x");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// mkdir is subject to the umask too: with 022, a requested 0777 would end up as 0755. The chmod
// sets the exact mode.
void makeDir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The new mode is the old one ANDed with the maximum: 0644 & 0640 = 0640. Only the nine permission
// bits decide whether a change is due. 04600 has 0600 within 0640, so nothing is written and the
// set-user-ID bit survives; 04755 has 0755 outside it, so 0640 is written and the bit goes.
TEST(NarrowPerm, IntersectsTheModeAndNeverWidens) {
  TempDir dir;
  struct Case {
    const char* name;
    bool isDir;
    mode_t mode, maximum, want;
    bool changed;
  } cases[] = {
      {"file narrowed", false, 0644, 0640, 0640, true},
      {"file already narrower", false, 0600, 0640, 0600, false},
      {"set-user-ID cleared by a change", false, 04755, 0640, 0640, true},
      {"set-user-ID kept when nothing changes", false, 04600, 0640, 04600, false},
      {"directory narrowed", true, 0755, 0750, 0750, true},
      {"sticky directory within the maximum", true, 01700, 0750, 01700, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the file name, so names must be unique and free of slashes.
    const std::string p = dir / c.name;
    c.isDir ? makeDir(p, c.mode) : makeFile(p, c.mode);
    auto r = NarrowPerm(p, c.maximum);
    ASSERT_TRUE(r) << r.error().message();
    // The result has two layers: r itself tells success from error, *r tells whether the mode was
    // changed.
    EXPECT_EQ(*r, c.changed);
    EXPECT_EQ(modeOf(p), c.want);
  }
}

TEST(NarrowPerm, RefusesLinksAndSpecialFilesWithoutOpeningThem) {
  TempDir dir;
  makeFile(dir / "target", 0666);
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  // A named pipe without a writer: opening it for reading would wait forever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((dir / "fifo").c_str(), 0666), 0);
  // Creating a device node takes privilege on Linux; without it this ASSERT ends the test here.
  ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::chmod((dir / "null").c_str(), 0666), 0);
  // The expected messages start with the path, so joining dir with the name plus the rest of the
  // sentence gives the full text. In the last row / binds tighter than +, which puts "open "
  // before the joined path.
  struct Case {
    std::string path, error;
  } cases[] = {
      {dir / "link", dir / "link is a symbolic link, its permissions are left to the operator"},
      {dir / "dangling", dir / "dangling is a symbolic link, its permissions are left to the operator"},
      {dir / "fifo", dir / "fifo is neither a regular file nor a directory"},
      {dir / "null", dir / "null is neither a regular file nor a directory"},
      {dir / "missing", "open " + dir / "missing: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = NarrowPerm(c.path, 0640);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // chmod follows links, so a change made through the link would show up on the target.
  EXPECT_EQ(modeOf(dir / "target"), 0666u);
  EXPECT_EQ(modeOf(dir / "fifo"), 0666u);
  EXPECT_EQ(modeOf(dir / "null"), 0666u);
}

TEST(TightenTree, WalksInByteOrderAndLeavesLinksSpecialFilesAndExcludedFoldersAlone) {
  TempDir dir;
  const std::string root = dir / "root", outside = dir / "outside";
  makeDir(outside, 0777);
  makeFile(outside + "/secret", 0666);
  makeDir(root, 0755);
  makeFile(root + "/B.txt", 0600);
  makeFile(root + "/a.txt", 0644);
  makeDir(root + "/d", 0775);
  makeFile(root + "/d/run.sh", 04755);
  makeDir(root + "/d/e", 0777);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0666), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/out").c_str()), 0);
  makeDir(root + "/skip", 0777);
  makeFile(root + "/skip/inner", 0666);

  // Records each question put to the callback as name@path with its kind, to check later what was
  // asked and in which order.
  std::vector<std::pair<std::string, EntryKind>> asked;
  auto entries = TightenTree(root, 0750, 0640, [&](const std::string& path, const WalkEntry& e) {
    asked.emplace_back(std::string(e.name) + "@" + path, e.kind);
    return e.name == "skip";
  });
  // Siblings sort by byte value, so "B.txt" (0x42) comes before "a.txt" (0x61). A folder is
  // followed at once by its contents, which puts d/e and d/run.sh ahead of fifo.
  EXPECT_THAT(entries, ElementsAre(TightenEntry{root, TightenNarrowed, ""},
                                   TightenEntry{root + "/B.txt", TightenUnchanged, ""},
                                   TightenEntry{root + "/a.txt", TightenNarrowed, ""},
                                   TightenEntry{root + "/d", TightenNarrowed, ""},
                                   TightenEntry{root + "/d/e", TightenNarrowed, ""},
                                   TightenEntry{root + "/d/run.sh", TightenNarrowed, ""},
                                   TightenEntry{root + "/fifo", TightenSkipped, "not a regular file"},
                                   TightenEntry{root + "/out", TightenSkipped, "symbolic link"},
                                   TightenEntry{root + "/skip", TightenSkipped, "excluded by the caller"}));
  EXPECT_EQ(modeOf(root), 0750u);
  EXPECT_EQ(modeOf(root + "/d"), 0750u);
  EXPECT_EQ(modeOf(root + "/d/run.sh"), 0640u);
  EXPECT_EQ(modeOf(root + "/skip/inner"), 0666u);
  EXPECT_EQ(modeOf(outside), 0777u);
  EXPECT_EQ(modeOf(outside + "/secret"), 0666u);
  // Nine calls for nine entries: the callback is asked about the root, the pipe and the link as
  // well. skip/inner is missing because answering true for a folder keeps the walk out of it.
  ASSERT_EQ(asked.size(), 9u);
  EXPECT_EQ(asked[0], std::make_pair("root@" + root, EntryKind::Directory));
  EXPECT_EQ(asked[6], std::make_pair("fifo@" + root + "/fifo", EntryKind::Other));
  EXPECT_EQ(asked[7], std::make_pair("out@" + root + "/out", EntryKind::Symlink));
}

// The root gets the same treatment as an entry below it: a link is skipped without touching its
// target, and a plain file is held to the file maximum, 0755 & 0640 = 0640. A missing root gives
// one failed entry, not an empty list.
TEST(TightenTree, RootThatIsALinkMissingOrAFile) {
  TempDir dir;
  makeDir(dir / "real", 0777);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  makeFile(dir / "file", 0755);
  EXPECT_THAT(TightenTree(dir / "link", 0750, 0640),
              ElementsAre(TightenEntry{dir / "link", TightenSkipped, "symbolic link"}));
  EXPECT_EQ(modeOf(dir / "real"), 0777u);
  EXPECT_THAT(TightenTree(dir / "missing", 0750, 0640),
              ElementsAre(TightenEntry{dir / "missing", TightenFailed,
                                       "lstat " + dir / "missing: no such file or directory"}));
  EXPECT_THAT(TightenTree(dir / "file", 0750, 0640), ElementsAre(TightenEntry{dir / "file", TightenNarrowed, ""}));
  EXPECT_EQ(modeOf(dir / "file"), 0640u);
}

// A folder its owner cannot list: narrowed first, then one failure, and nothing below it visited.
// Root lists every folder, so the walk runs as an unprivileged user in a child.
TEST(TightenTree, UnreadableFolderIsNarrowedThenFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  const std::string root = dir / "root";
  makeDir(root, 0755);
  // 0333 lets the owner enter and write but not list the folder.
  makeDir(root + "/locked", 0333);
  makeFile(root + "/locked/inner", 0666);
  makeFile(root + "/z", 0644);
  // Only the owner or a privileged process may change a mode, so the child's user must own each
  // entry. It needs the temporary folder as well, to be able to pass through it.
  for (const std::string& p : {dir.path(), root, root + "/locked", root + "/locked/inner", root + "/z"})
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first, since after giving up the root user ID the process may no longer
    // change its group. _exit ends the child without unwinding, so the destructor of its copy of
    // dir does not run. Codes 2 and 3 tell a failed switch from a failed write.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) _exit(2);
    std::string text;
    for (const auto& e : TightenTree(root, 0750, 0640))
      text += e.Path + "|" + std::string(tightenOutcomeText(e.Outcome)) + "|" + e.Note + "\n";
    _exit(::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  // read returns 0 only when no write end is open, so the parent had to close its own first.
  // Reading before waitpid also avoids a deadlock with a child blocked on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, root + "|narrowed|\n" + root + "/locked|narrowed|\n" + root + "/locked|failed|open " + root +
                     "/locked: permission denied\n" + root + "/z|narrowed|\n");
  // 0333 & 0750 = 0310: the owner still has no read bit after narrowing, so listing fails. The
  // sibling z is handled all the same.
  EXPECT_EQ(modeOf(root + "/locked"), 0310u);
  EXPECT_EQ(modeOf(root + "/locked/inner"), 0666u);
}

}  // namespace
}  // namespace utilz
