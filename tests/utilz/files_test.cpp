/*
 * Tests the file helpers from the bottom up: splitting paths, making folders, whole-buffer reads
 * and writes, temporary names, calls relative to an open folder, and finally Replacement, which
 * prepares a file or folder beside its target and moves it into place on Commit. Most tests build
 * a small tree in a TempDir, act on it and compare modes, listings and exact error messages.
 * Several put a symbolic link in the way to show that the link itself is acted on, not what it
 * points to. The umask and the signal handler belong to the whole process, so the tests that
 * change them put the old ones back.
 */
#include "utilz/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/error_matchers.h"
#include "tests/support/temp_dir.h"

namespace utilz {
namespace {

namespace fs = std::filesystem;
using ovtest::ErrorIs;
using ovtest::HasMessage;
using ovtest::IsOk;
using ovtest::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Reports a link's own mode, not its target's. A missing path fails the test but lets it continue.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SplitPath, FolderAndLastElement) {
  struct Case {
    std::string_view path, dir, base;
  } cases[] = {
      {"/var/log/app.jsonl", "/var/log", "app.jsonl"},
      {"app.jsonl", ".", "app.jsonl"},
      {"/app", "/", "app"},
      {"a//b", "a/", "b"},  // no cleaning
      {"dir/", "dir", ""},
      {"", ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    // The cut is at the last slash: "a//b" leaves "a/" as the folder, "/app" keeps "/" instead of
    // an empty folder, and a name without a slash gets ".".
    const PathSplit at = SplitPath(c.path);
    EXPECT_EQ(at.dir, c.dir);
    EXPECT_EQ(at.base, c.base);
    // The single-part helpers must agree with SplitPath on every row, including the empty path.
    EXPECT_EQ(DirName(c.path), c.dir);
    EXPECT_EQ(BaseName(c.path), c.base);
  }
}

TEST(MkdirAll, CreatesMissingPartsAndKeepsWhatExists) {
  TempDir tmp;
  // Fixes the mask so that the modes below do not depend on who runs the test: 0750 has no bit in
  // common with 022 and comes through whole.
  const mode_t oldMask = ::umask(022);
  fs::create_directory(tmp / "kept");
  ::chmod((tmp / "kept").c_str(), 0700);
  fs::create_directory_symlink(tmp / "kept", tmp / "link");
  ovtest::writeFile(tmp / "file", "x");

  struct Case {
    const char* label;
    std::string dir;
    std::string wantErr;  // empty: no error
  } cases[] = {
      {"nested", tmp / "a/b/c", ""},
      {"trailing slash", tmp / "d/e/", ""},
      {"existing", tmp / "kept", ""},
      {"through a link to a folder", tmp / "link/sub", ""},
      {"file at the end", tmp / "file", "mkdir " + (tmp / "file") + ": not a directory"},
      {"file in the middle", tmp / "file/sub/x", "mkdir " + (tmp / "file") + ": not a directory"},
      {"empty", "", "mkdir: empty path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.wantErr.empty()) {
      ASSERT_THAT(MkdirAll(c.dir, 0750), IsOk());
      EXPECT_TRUE(fs::is_directory(c.dir));
    } else {
      // For "file/sub/x" the message names "file", the part that blocks the way, not the whole
      // path that was asked for.
      EXPECT_THAT(MkdirAll(c.dir, 0750), HasMessage(c.wantErr));
    }
  }
  ::umask(oldMask);
  // One call made a, a/b and a/b/c, so the mode has to reach the parts in between as well as the
  // last one.
  EXPECT_EQ(modeOf(tmp / "a"), 0750u);
  EXPECT_EQ(modeOf(tmp / "a/b/c"), 0750u);
  EXPECT_EQ(modeOf(tmp / "kept"), 0700u) << "an existing folder keeps its mode";
  // This folder was asked for as link/sub; it lands in the folder that the link points to.
  EXPECT_EQ(modeOf(tmp / "kept/sub"), 0750u);
}

// Does nothing, but must be installed: the default action of SIGUSR1 would end the test process
// instead of interrupting a call.
void noteSignal(int) {}

// Short transfers and interruptions: a pipe takes 64 KiB at a time, and a signal without
// SA_RESTART keeps breaking into the blocked write and read.
TEST(WholeBufferIo, WriteAllAndReadFullSurviveShortTransfersAndSignals) {
  struct sigaction sa{}, old{};
  sa.sa_handler = noteSignal;  // no SA_RESTART: blocked calls return EINTR or a short count
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd r(p[0]), w(p[1]);

  // 4 MiB is 64 times what the pipe takes at once, so the write cannot finish in one piece.
  std::string data(4u << 20, '\0');
  // The i * 7 part repeats every 256 bytes; i / 4096 shifts it by one per block, so byte 0 is 0
  // and byte 4096 is 1. A lost, repeated or swapped block therefore shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  // Ten bytes more than will be sent: ReadFull cannot stop because the buffer is full and has to
  // reach the end of the file.
  std::string got(data.size() + 10, '\0');
  IoResult readRes;
  std::atomic<bool> done{false};
  std::thread reader([&] { readRes = ReadFull(r.get(), got.data(), got.size()); });
  const pthread_t writerThread = ::pthread_self();
  const pthread_t readerThread = reader.native_handle();
  std::thread pester([&] {
    while (!done) {
      ::pthread_kill(writerThread, SIGUSR1);
      ::pthread_kill(readerThread, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const IoResult writeRes = WriteAll(w.get(), data);
  // Must come before the join: the reader still wants ten bytes and would wait forever while the
  // write end is open.
  std::ignore = w.reset();  // end of file for the reader
  reader.join();
  done = true;
  pester.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(writeRes.err, 0);
  EXPECT_EQ(writeRes.done, data.size());
  EXPECT_EQ(readRes.err, 0);
  ASSERT_EQ(readRes.done, data.size()) << "short only at the end of the file";
  // Cuts off the ten spare bytes, which were never filled.
  got.resize(readRes.done);
  // A plain truth check, so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(got == data);
}

TEST(WholeBufferIo, EndsAndErrors) {
  TempDir tmp;
  ovtest::writeFile(tmp / "f", "0123456789");
  Fd fd(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
  char buf[8];
  // Eight bytes are asked for at offset 6 of a ten-byte file: four arrive, and the short count is
  // not an error.
  IoResult r = PreadFull(fd.get(), buf, sizeof buf, 6);
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(std::string(buf, r.done), "6789");
  // An offset beyond the end gives zero bytes, also without an error.
  r = PreadFull(fd.get(), buf, sizeof buf, 20);
  EXPECT_EQ(r.done, 0u);
  EXPECT_EQ(r.err, 0);
  std::string all = "x";
  // ReadToEnd appends: the "x" already there stays, and done counts just the ten new bytes.
  r = ReadToEnd(fd.get(), all);
  EXPECT_EQ(all, "x0123456789") << "pread leaves the position alone";
  EXPECT_EQ(r.done, 10u);

  // A descriptor open only for reading refuses writes, and the other way round.
  r = WriteAll(fd.get(), "data");
  EXPECT_EQ(r.err, EBADF);
  EXPECT_EQ(r.done, 0u);
  Fd wr(::open((tmp / "f").c_str(), O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(ReadFull(wr.get(), buf, sizeof buf).err, EBADF);
  EXPECT_EQ(ReadToEnd(wr.get(), all).err, EBADF);
}

TEST(TempSibling, NamesAreHiddenUniqueAndBesideTheTarget) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string n = TempSiblingName("/var/log/app.jsonl", ".lnk");
    EXPECT_THAT(n, MatchesRegex("/var/log/\\.app\\.jsonl\\.lnk[0-9a-f]{16}"));
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 100u);
  // A bare name gets no "./" in front, although SplitPath reports "." as its folder.
  EXPECT_THAT(TempSiblingName("set", ".incoming"), MatchesRegex("\\.set\\.incoming[0-9a-f]{16}"));
}

TEST(TempSibling, MakeRetriesTakenNamesOnly) {
  std::vector<std::string> tried;
  // The callback answers with an errno value, 0 meaning success. Here the first two names count as
  // taken and the third is accepted.
  auto made = MakeTempSibling("d/x", ".tmp", "create", [&](const std::string& n) {
    tried.push_back(n);
    return tried.size() < 3 ? EEXIST : 0;
  });
  ASSERT_THAT(made, IsOk());
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_EQ(*made, tried.back());

  // An error other than EEXIST is reported, with the given verb and the name that was tried.
  made = MakeTempSibling("d/x", ".tmp", "symlink", [](const std::string&) { return EACCES; });
  EXPECT_THAT(made, ErrorIs(MatchesRegex("symlink d/\\.x\\.tmp[0-9a-f]{16}: permission denied")));

  int calls = 0;
  // The comma expression counts the call and then returns EEXIST, so no name is ever free.
  made = MakeTempSibling("d/x", ".tmp", "create", [&](const std::string&) { return ++calls, EEXIST; });
  EXPECT_THAT(made, ErrorIs(HasSubstr(": file exists")));
  EXPECT_GT(calls, 1);
  EXPECT_LT(calls, 100) << "gives up after a few names";
}

TEST(TempSibling, CreateMakesAFreshPrivateFileInTheFolder) {
  TempDir tmp;
  // With nothing masked, the 0600 checked below can come only from the mode passed in.
  const mode_t oldMask = ::umask(0);
  Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto t = CreateTempSibling(dir.get(), "target.json", ".tmp", 0600);
  ::umask(oldMask);
  ASSERT_THAT(t, IsOk());
  EXPECT_THAT(t->name, MatchesRegex("\\.target\\.json\\.tmp[0-9a-f]{16}"));
  // The returned name has no folder part; it is relative to the open folder, so the test puts the
  // path back in front.
  EXPECT_EQ(modeOf(tmp / t->name), 0600u);
  EXPECT_EQ(WriteAll(t->fd.get(), "new").err, 0);
  EXPECT_EQ(ovtest::readFile(tmp / t->name), "new");
  EXPECT_EQ(fs::exists(tmp / "target.json"), false);
}

TEST(AtForms, OpenListAndStatActOnTheEntryItself) {
  TempDir tmp;
  fs::create_directory(tmp / "sub");
  ovtest::writeFile(tmp / "sub/file", "x");
  fs::create_symlink(tmp / "sub", tmp / "link");
  fs::create_symlink(tmp / "sub/file", tmp / "sub/flink");

  Fd top(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The link leads to a real folder and is still refused, because OpenDirAt does not follow it.
  EXPECT_THAT(OpenDirAt(top.get(), "link"), HasMessage("open link: not a directory"));
  EXPECT_THAT(OpenDirAt(top.get(), "missing"), HasMessage("open missing: no such file or directory"));
  auto sub = OpenDirAt(top.get(), "sub");
  ASSERT_THAT(sub, IsOk());
  EXPECT_THAT(OpenDirAt(sub->get(), "file"), HasMessage("open file: not a directory"));
  EXPECT_THAT(ListDirAt(-1, "gone"), HasMessage("open gone: bad file descriptor"));

  for (int round = 0; round < 2; ++round) {  // a second listing sees the same: the position is not moved
    auto entries = ListDirAt(sub->get(), "sub");
    ASSERT_THAT(entries, IsOk());
    std::set<std::pair<std::string, unsigned char>> got;
    for (const auto& e : *entries) got.insert({e.name, e.type});
    // The type is that of the entry: flink is listed as a link, not as the regular file behind it.
    EXPECT_EQ(got, (std::set<std::pair<std::string, unsigned char>>{{"file", DT_REG}, {"flink", DT_LNK}}));
  }

  auto st = StatAt(sub->get(), "flink");
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_THAT(StatAt(sub->get(), "gone"), HasMessage("stat gone: no such file or directory"));

  ASSERT_THAT(RenameAt(sub->get(), "file", top.get(), "moved"), IsOk());
  EXPECT_TRUE(fs::exists(tmp / "moved"));
  ASSERT_THAT(UnlinkAt(top.get(), "moved"), IsOk());
  const Error gone = UnlinkAt(top.get(), "moved");
  EXPECT_THAT(gone, HasMessage("unlink moved: no such file or directory"));
  EXPECT_TRUE(isNotExist(gone));
  // AT_REMOVEDIR also changes the verb in the message to rmdir. The folder still holds flink, so
  // it cannot go.
  EXPECT_THAT(UnlinkAt(top.get(), "sub", AT_REMOVEDIR), HasMessage("rmdir sub: directory not empty"));
}

// A mode change acts on the file that was opened and checked, even when its name has been
// swapped for something else since, and never through a link.
TEST(AtForms, ChmodActsThroughTheCheckedHandle) {
  TempDir tmp;
  ovtest::writeFile(tmp / "checked", "mine");
  ovtest::writeFile(tmp / "other", "someone else's");
  ::chmod((tmp / "checked").c_str(), 0644);
  ::chmod((tmp / "other").c_str(), 0644);
  fs::create_symlink(tmp / "other", tmp / "link");
  Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  auto handle = OpenPathAt(dir.get(), "checked");
  ASSERT_THAT(handle, IsOk());
  auto before = StatFd(handle->get());
  ASSERT_THAT(before, IsOk());
  // The name now stands for another file; the handle still holds the checked one.
  fs::rename(tmp / "checked", tmp / "checked.old");
  // The copy is a new file under the old name, while the handle stays with the one renamed to
  // checked.old.
  fs::copy_file(tmp / "other", tmp / "checked");
  ::chmod((tmp / "checked").c_str(), 0644);
  // The handle decides which file changes; by now the name "checked" belongs to the other file,
  // which must keep 0644.
  ASSERT_THAT(ChmodFd(handle->get(), 0600, "checked"), IsOk());
  EXPECT_EQ(modeOf(tmp / "checked.old"), 0600u);
  EXPECT_EQ(modeOf(tmp / "checked"), 0644u);

  auto link = OpenPathAt(dir.get(), "link");
  ASSERT_THAT(link, IsOk());
  // OpenPathAt opens the link itself, so the mode change is refused instead of reaching the link's
  // target.
  EXPECT_THAT(ChmodFd(link->get(), 0600, "link"), HasMessage("chmod link: too many levels of symbolic links"));
  EXPECT_EQ(modeOf(tmp / "other"), 0644u);

  // An ordinary descriptor works too.
  Fd plain(::open((tmp / "other").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_THAT(ChmodFd(plain.get(), 0640, "other"), IsOk());
  EXPECT_EQ(modeOf(tmp / "other"), 0640u);
}

TEST(RemoveAll, RemovesTreesWithoutFollowingLinks) {
  TempDir tmp;
  fs::create_directories(tmp / "tree/a/b");
  ovtest::writeFile(tmp / "tree/a/b/f", "x");
  fs::create_directory(tmp / "outside");
  ovtest::writeFile(tmp / "outside/keep", "x");
  // A removal that followed this link would empty the folder outside the tree.
  fs::create_directory_symlink(tmp / "outside", tmp / "tree/a/link");
  ASSERT_THAT(RemoveAll(tmp / "tree"), IsOk());
  EXPECT_FALSE(fs::exists(tmp / "tree"));
  EXPECT_TRUE(fs::exists(tmp / "outside/keep"));
  EXPECT_THAT(RemoveAll(tmp / "tree"), IsOk()) << "a missing path counts as removed";
}

// Prepares a file replacement whose callback makes a new random name at each call.
Result<Replacement> fileBeside(const std::string& target) {
  return Replacement::Create(Replacement::Kind::File, target, 0640, [&] { return TempSiblingName(target, ".tmp"); });
}

TEST(Replacement, AFileTakesThePlaceOnlyOnCommit) {
  TempDir tmp;
  const std::string target = tmp / "app.json";
  ovtest::writeFile(target, "old");
  {
    // The inner scope ends the object's life without a Commit, and its destructor has to remove
    // the temporary file.
    auto r = fileBeside(target);
    ASSERT_THAT(r, IsOk());
    EXPECT_THAT(r->path(), MatchesRegex(tmp.path() + "/\\.app\\.json\\.tmp[0-9a-f]{16}"));
    ASSERT_EQ(WriteAll(r->fd(), "dropped").err, 0);
  }  // never committed
  EXPECT_EQ(ovtest::listDir(tmp.path()), std::vector<std::string>{"app.json"});

  auto r = fileBeside(target);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(WriteAll(r->fd(), "new").err, 0);
  // What was written is still only in the temporary file; readers of the target see the old
  // content until Commit.
  EXPECT_EQ(ovtest::readFile(target), "old");
  ASSERT_THAT(r->Commit(), IsOk());
  EXPECT_EQ(ovtest::readFile(target), "new");
  EXPECT_EQ(ovtest::listDir(tmp.path()), std::vector<std::string>{"app.json"});
}

TEST(Replacement, FailuresLeaveNothingBehind) {
  TempDir tmp;
  // The rename fails: a non-empty folder stands at the target.
  fs::create_directories(tmp / "busy/inside");
  {
    auto r = fileBeside(tmp / "busy");
    ASSERT_THAT(r, IsOk());
    // The / binds tighter than +, so tmp / "busy" is a complete path before it is joined to the
    // text.
    EXPECT_THAT(r->Commit(), HasMessage("rename " + r->path() + " to " + tmp / "busy" + ": is a directory"));
  }
  // Checked after the scope has closed, since the temporary file of a failed Commit must be gone
  // once the object is.
  EXPECT_EQ(ovtest::listDir(tmp.path()), std::vector<std::string>{"busy"});

  // A fixed name that is taken, here by a link, is neither followed nor removed.
  ovtest::writeFile(tmp / "victim", "secret");
  fs::create_symlink(tmp / "victim", tmp / "x.tmp");
  auto taken = Replacement::Create(Replacement::Kind::File, tmp / "x", 0600, [&] { return tmp / "x.tmp"; }, 1);
  EXPECT_THAT(taken, HasMessage("create " + tmp / "x.tmp" + ": file exists"));
  EXPECT_EQ(ovtest::readFile(tmp / "victim"), "secret");

  // The message names the folder that could not be opened, not the file wanted in it.
  EXPECT_THAT(fileBeside(tmp / "missing/x"), HasMessage("open " + tmp / "missing" + ": no such file or directory"));
}

TEST(Replacement, AFolderIsExchangedWithTheOldOne) {
  TempDir tmp;
  const std::string target = tmp / "set";
  // Unlike fileBeside, this uses one fixed name, so a leftover "set.new" from one round would be
  // in the way of the next.
  auto folder = [&] { return Replacement::Create(Replacement::Kind::Folder, target, 0755, [&] { return target + ".new"; }, 1); };
  // Writes a file into the new folder through its descriptor. The file is named after the round,
  // so a listing tells which folder is in place.
  auto fill = [](const Replacement& r, const char* name) {
    Fd f(::openat(r.fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    return f && WriteAll(f.get(), name).err == 0;
  };
  for (const char* round : {"first", "second"}) {  // first: no folder there yet
    SCOPED_TRACE(round);
    auto r = folder();
    ASSERT_THAT(r, IsOk());
    ASSERT_TRUE(fill(*r, round));
    // The first round commits where nothing stands; the second has to swap out a folder that is
    // not empty.
    ASSERT_THAT(r->Commit(), IsOk());
    EXPECT_EQ(ovtest::listDir(tmp.path()), std::vector<std::string>{"set"});
    EXPECT_EQ(ovtest::listDir(target), std::vector<std::string>{round});  // the old content is gone
  }
  {
    auto r = folder();
    ASSERT_THAT(r, IsOk());
    ASSERT_TRUE(fill(*r, "dropped"));
    // Nested folders make sure that the clean-up removes a whole tree and not just the files at
    // its top.
    fs::create_directories(target + ".new/deeper/still");
  }  // never committed: removed with everything in it
  EXPECT_EQ(ovtest::listDir(tmp.path()), std::vector<std::string>{"set"});
  EXPECT_EQ(ovtest::listDir(target), std::vector<std::string>{"second"});
}

}  // namespace
}  // namespace utilz
