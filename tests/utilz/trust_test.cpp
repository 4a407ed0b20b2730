/*
 * Checks which files and folders OpenTrusted accepts and the exact message and errno of each
 * refusal. The first test builds a temporary folder of good and bad entries as root, then opens
 * them under rules that differ in kind, owner and forbidden mode bits. The second opens names
 * relative to a folder descriptor, where the rule may also create the file. It asks for the
 * caller's own files, so it does not need root.
 */
#include "utilz/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace utilz {
namespace {

using ovtest::TempDir;

// The expected messages below spell this uid out as 65534, so both have to change together.
constexpr uid_t kNobody = 65534;

// A file or folder of root (or of kNobody) with `mode`.
void make(const std::string& path, TrustKind kind, mode_t mode, uid_t owner = 0) {
  if (kind == TrustKind::Dir) {
    // A failed ASSERT returns from this helper alone, not from the test that called it, and needs
    // the helper to return void.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  } else {
    ovtest::writeFile(path, "x");
  }
  // The umask can take bits away from the mode given at creation, so the exact mode is set
  // afterwards.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, 0), 0) << path;
}

TEST(OpenTrusted, RefusesWhatAnotherUserCouldHavePlaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir dir;
  const TrustKind File = TrustKind::File, Dir = TrustKind::Dir;
  make(dir / "file", File, 0600);
  make(dir / "folder", Dir, 0700);
  make(dir / "readable", File, 0644);
  make(dir / "group-rw", File, 0660);
  make(dir / "others-w", File, 0602);
  make(dir / "theirs", File, 0600, kNobody);
  make(dir / "theirs-dir", Dir, 0700, kNobody);
  make(dir / "open-dir", Dir, 0750);
  // Both links lead to entries that would be accepted themselves, so a refusal can only be due to
  // the link.
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "folder").c_str(), (dir / "dir-link").c_str()), 0);
  // A named pipe without a writer: opening it for reading without O_NONBLOCK would wait forever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  const TrustRule rootFile{}, rootDir{.kind = Dir};
  // `closed` is a mask of mode bits that must all be clear. With 022, mode 0644 passes because
  // 0644 & 022 is 0, while 0602 leaves 002 and is refused. Me means root here, since the test is
  // skipped for other users.
  const TrustRule readableFile{.closed = 022}, myDir{.kind = Dir, .owner = TrustOwner::Me, .closed = 022};
  struct Case {
    // Both the entry's name inside the temporary folder and the label of the trace.
    std::string name;
    TrustRule rule;
    int code;  // 0: accepted
    std::string message;
  } cases[] = {
      {"file", rootFile, 0, ""},
      {"folder", rootDir, 0, ""},
      {"readable", readableFile, 0, ""},
      {"open-dir", myDir, 0, ""},
      {"missing", rootFile, ENOENT, "open " + dir / "missing" + ": no such file or directory"},
      {"missing", rootDir, ENOENT, "open " + dir / "missing" + ": no such file or directory"},
      {"link", rootFile, ELOOP, dir / "link" + " is a symbolic link"},
      {"dir-link", rootDir, ENOTDIR, dir / "dir-link" + " is not a folder (a symbolic link or a file)"},
      {"file", rootDir, ENOTDIR, dir / "file" + " is not a folder (a symbolic link or a file)"},
      {"fifo", rootFile, EBADFD, dir / "fifo" + " is not a regular file"},
      {"folder", rootFile, EISDIR, dir / "folder" + " is not a regular file"},
      {"theirs", rootFile, EPERM, dir / "theirs" + " belongs to user 65534, not to root"},
      {"theirs-dir", myDir, EPERM, dir / "theirs-dir" + " belongs to another user (uid 65534)"},
      {"theirs", TrustRule{.owner = TrustOwner::AnyOf, .anyOf = {0, kNobody}}, 0, ""},
      {"theirs", TrustRule{.owner = TrustOwner::AnyOf, .anyOf = {0}}, EPERM,
       dir / "theirs" + " belongs to another user (uid 65534)"},
      {"readable", rootFile, EACCES,
       dir / "readable" + " can be read or written by group or others (mode 0644); make it root's alone (chmod 600)"},
      {"group-rw", TrustRule{.closed = 066}, EACCES,
       dir / "group-rw" + " can be read or written by group or others (mode 0660); make it root's alone (chmod 600)"},
      {"others-w", readableFile, EACCES,
       dir / "others-w" + " can be written by group or others (mode 0602); let only its owner write it (chmod go-w)"},
      {"open-dir", rootDir, EACCES,
       dir / "open-dir" + " can be read or written by group or others (mode 0750); make it root's alone (chmod 700)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.rule.kind == Dir ? " as a folder" : " as a file"));
    auto fd = OpenTrusted(dir / c.name, c.rule);
    if (c.code == 0) {
      ASSERT_TRUE(fd) << fd.error().message();
      // The named pipe must not stall the open, yet the caller has to get an ordinary blocking
      // descriptor.
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
      // Close-on-exec keeps the descriptor out of programs started later.
      EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
      continue;
    }
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message(), c.message);
    // The errno is checked apart from the text because callers branch on it, and several messages
    // do not show it.
    EXPECT_TRUE(fd.error().hasSysCode(c.code)) << fd.error().sysCode();
  }
}

TEST(OpenTrusted, MakesAMissingFileAndChecksWhatIsRelativeToAFolder) {
  TempDir dir;
  const Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  // `create` is the mode for a file that does not exist yet; O_RDWR is what lets the write below
  // succeed.
  const TrustRule lock{.owner = TrustOwner::Me, .access = O_RDWR, .create = 0600};
  auto made = OpenTrustedAt(folder.get(), "lock", lock);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(::write(made->get(), "1\n", 2), 2);
  EXPECT_EQ(ovtest::readFile(dir / "lock"), "1\n");
  // A link planted at the name is refused, not followed into creating its target.
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "planted").c_str()), 0);
  auto planted = OpenTrustedAt(folder.get(), "planted", lock);
  ASSERT_FALSE(planted);
  // The message has the bare name because the open was given a name relative to the descriptor,
  // not a full path.
  EXPECT_EQ(planted.error().message(), "planted is a symbolic link");
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

}  // namespace
}  // namespace utilz
