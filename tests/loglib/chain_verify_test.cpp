#include "loglib/chain_verify.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "loglib/chain.h"
#include "loglib/log_files.h"
#include "loglib/retention.h"
#include "tests/support/temp_dir.h"
#include "tests/support/throwaway_user.h"
#include "utilz/fd.h"

namespace loglib {
namespace {

using ovtest::TempDir;
namespace fs = std::filesystem;

// Elements keep their newline, so joinLines gives the text back. A last line without a newline
// gains one here, so a truncated end has to be cut after splitting, on the joined text or on the
// last element.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l + "\n");
  return out;
}
std::string joinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l;
  return s;
}

// Polls until the clock shows a different whole second, which takes about a second at most.
void waitForTheNextSecond() {
  const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  while (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) == second)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// One signed log of three files (chain_seq 0, 1, 2, the first compressed) and the anchors the
// logger handed out, made once for the suite; each case works on a copy.
class ChainVerify : public testing::Test {
 public:
  static void SetUpTestSuite() {
    // Both statics are set before the logger is made, because the anchor sink appends through
    // anchors_ for as long as the logger runs. The suite owns them and TearDownTestSuite frees
    // them.
    source_ = new TempDir("ov-chain");
    anchors_ = new std::string;
    FileOptions fo;
    fo.LogDir = source_->path();
    fo.MaxSizeInBytes = 1000;
    fo.MaxFilesToKeep = 100;
    auto sink = [](const ChainAnchor& a) { *anchors_ += anchorJSON(a); };
    auto lg = New("svc", {OptDestination(DstFile), OptFileOptions(fo), OptChainSignature("s3cret"),
                          OptChainAnchorSink(sink)});
    ASSERT_TRUE(lg.ok()) << lg.error().message();
    // Rounds 0 and 1 give five lines per file: the opening line, k=0 to k=2, and a padding entry
    // whose 600 bytes take the file past the limit of 1000. Round 2 writes no padding, so the last
    // file has four lines. The cases below count on these positions, such as index 2 being the k=1
    // entry.
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k < 3; ++k) lg.value()->Inf()->Num("i", i).Num("k", k).Write();
      // File names carry the time to the second. Letting the second pass before the padding entry
      // forces a new file gives that file a name of its own.
      waitForTheNextSecond();
      if (i < 2) lg.value()->Inf()->Num("i", i).Str("pad", std::string(600, 'x')).Write();
    }
    lg.value()->Close();
    // Compressing waits until Close, when the logger has finished with its files. The copies then
    // hold both a compressed and plain files, so both ways of reading are used.
    tryGzipFile(ordered(source_->path())[0]);
  }
  static void TearDownTestSuite() {
    delete source_;
    delete anchors_;
  }

  // The files of the log in dir, in chain order.
  static std::vector<std::string> ordered(const std::string& dir) {
    std::vector<std::pair<uint64_t, std::string>> bySeq;
    for (const std::string& n : ovtest::listDir(dir)) {
      // The link would list one of the files a second time, and the prefix test keeps out the
      // secret, the anchors and captured output.
      if (fs::is_symlink(dir + "/" + n) || n.find("svc.") != 0) continue;
      const RetentionEntry e = readRetentionEntry(dir, n, 0);
      // An unsigned file gets the largest number, so it sorts behind the signed ones. Files with
      // equal numbers fall back to the order of their paths.
      bySeq.emplace_back(e.isSigned ? e.seq : UINT64_MAX, dir + "/" + n);
    }
    std::sort(bySeq.begin(), bySeq.end());
    std::vector<std::string> out;
    for (auto& p : bySeq) out.push_back(p.second);
    return out;
  }

  // A fresh copy of the log (tests that run several cases call it again).
  void SetUp() override {
    // What an earlier case left has to go first: fs::copy without an overwrite option fails on a
    // file that already exists.
    for (const std::string& n : ovtest::listDir(dir_.path())) fs::remove_all(dir_ / n);
    // The link is copied as a link. Following it would turn svc.jsonl into a fourth regular file,
    // and the count of three below would fail.
    for (const std::string& n : ovtest::listDir(source_->path()))
      fs::copy(source_->path() + "/" + n, dir_.path() + "/" + n, fs::copy_options::copy_symlinks);
    files_ = ordered(dir_.path());
    ASSERT_EQ(files_.size(), 3u);
    // The newline is not part of the secret the log was signed with. The untouched case verifies
    // with this file, so a reader of the secret has to drop it.
    ovtest::writeFile(dir_ / "secret", "s3cret\n");
    ovtest::writeFile(dir_ / "anchors.jsonl", *anchors_);
  }

  // Lines of the k-th file in chain order (compressed files are rewritten uncompressed).
  std::vector<std::string> lines(size_t k) { return splitLines(readLogFile(files_[k]).value()); }
  void setLines(size_t k, const std::vector<std::string>& l) { writeRaw(k, joinLines(l)); }
  // Stores the text byte for byte, so a missing final newline stays missing. A name ending in .gz
  // is written compressed, which keeps suffix and content in agreement.
  void writeRaw(size_t k, const std::string& text) {
    if (files_[k].ends_with(".gz")) {
      gzFile gz = gzopen(files_[k].c_str(), "wb");
      gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
      gzclose(gz);
      return;
    }
    ovtest::writeFile(files_[k], text);
  }

  static TempDir* source_;
  static std::string* anchors_;
  TempDir dir_{"ov-chain-case"};
  // Paths as SetUp found them, before any tampering. A file that a case deletes keeps its slot, so
  // the index still equals the chain_seq.
  std::vector<std::string> files_;
};
TempDir* ChainVerify::source_ = nullptr;
std::string* ChainVerify::anchors_ = nullptr;

struct RunResult {
  int status;
  std::string out;
};
// The redirections are added at the end of the command, so error output lands in outFile together
// with normal output. A status of -1 means that the shell did not exit normally. The path is put
// in single quotes and must not contain one.
RunResult run(const std::string& command, const std::string& outFile) {
  const int rc = std::system((command + " >'" + outFile + "' 2>&1").c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ovtest::readFile(outFile)};
}

TEST_F(ChainVerify, TamperingIsFoundByTheToolAndAnIndependentPeer) {
  // file and line say where the break must be reported, which can differ from where the damage was
  // done. reason is matched as a prefix, and an empty one marks the case that must verify.
  struct Case {
    std::string name;
    std::function<void(ChainVerify&)> tamper;
    size_t file;  // where the break is, in chain order
    int line;
    std::string reason;
  } cases[] = {
      {"untouched", [](ChainVerify&) {}, 0, 0, ""},
      {"changed line",
       [](ChainVerify& t) {
         auto l = t.lines(1);
         l[2].replace(l[2].find("\"k\":1"), 5, "\"k\":7");
         t.setLines(1, l);
       },
       1, 3, "changed line, or a line removed before it"},
      {"removed line",
       [](ChainVerify& t) {
         auto l = t.lines(1);
         l.erase(l.begin() + 2);
         t.setLines(1, l);
       },
       1, 3, "changed line, or a line removed before it"},
      {"inserted line",
       [](ChainVerify& t) {
         auto l = t.lines(0);
         l.insert(l.begin() + 3, l[2]);
         t.setLines(0, l);
       },
       0, 4, "inserted line"},
      {"reordered lines",
       [](ChainVerify& t) {
         auto l = t.lines(2);
         std::swap(l[2], l[3]);
         t.setLines(2, l);
       },
       2, 3, "reordered line"},
      {"unsigned line",
       [](ChainVerify& t) {
         auto l = t.lines(2);
         l.insert(l.begin() + 1, "{\"time\":\"x\"}\n");
         t.setLines(2, l);
       },
       2, 2, "line without a code"},
      {"missing file", [](ChainVerify& t) { fs::remove(t.files_[1]); }, 2, 1, "file missing between chain_seq 0 and 2"},
      {"last line of a file removed",
       [](ChainVerify& t) {
         auto l = t.lines(0);
         l.pop_back();
         t.setLines(0, l);
       },
       1, 1, "prev_mac does not match the last code of "},
      {"opening line removed",
       [](ChainVerify& t) {
         auto l = t.lines(1);
         l.erase(l.begin());
         t.setLines(1, l);
       },
       1, 1, "missing chain-opening line"},
      {"truncated last line",
       [](ChainVerify& t) {
         std::string text = joinLines(t.lines(2));
         // The ten bytes include the newline, so the fourth and last line ends in the middle of
         // its text.
         t.writeRaw(2, text.substr(0, text.size() - 10));
       },
       2, 4, "truncated last line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already called this once for the test, but damage stays in dir_, so every
    // case starts from a new copy.
    SetUp();
    c.tamper(*this);
    const std::string quotedFiles = "'" + files_[0] + "' '" + files_[1] + "' '" + files_[2] + "'";
    const auto tool = run("'" OV_LOGTOOL_EXE "' verify --anchors '" + (dir_ / "anchors.jsonl") + "' '" +
                              (dir_ / "svc.jsonl") + "' <'" + (dir_ / "secret") + "'",
                          dir_ / "tool.out");
    // The tool finds the files through the link, while the peer is handed them in chain order. A
    // deleted file is left off the peer's list so that the peer meets a gap in the chain and not a
    // path it cannot open.
    const auto peer = run("python3 '" OV_SOURCE_DIR "/tests/loglib/chain_peer.py' '" + (dir_ / "secret") + "' " +
                              (fs::exists(files_[1]) ? quotedFiles : "'" + files_[0] + "' '" + files_[2] + "'"),
                          dir_ / "peer.out");
    if (c.reason.empty()) {
      EXPECT_EQ(tool.status, 0) << tool.out;
      EXPECT_THAT(tool.out, testing::StartsWith("verified: chain "));
      EXPECT_THAT(tool.out, testing::HasSubstr("lines in 3 files, 3 anchors met\n"));
      EXPECT_EQ(peer.status, 0) << peer.out;
      continue;
    }
    const std::string where = files_[c.file] + " line " + std::to_string(c.line);
    EXPECT_EQ(tool.status, 1) << tool.out;
    // Only the start is compared because some reasons go on, for example with the name of the
    // previous file. The peer prints just the place, so its output is compared whole.
    EXPECT_THAT(tool.out, testing::StartsWith("broken: " + where + ": " + c.reason));
    EXPECT_EQ(peer.status, 1) << peer.out;
    EXPECT_EQ(peer.out, "break " + files_[c.file] + " " + std::to_string(c.line) + "\n");
  }
}

TEST_F(ChainVerify, AnchorsCatchACutOffEnd) {
  // Cutting whole lines off the end leaves a chain that holds by itself.
  auto l = lines(2);
  // Three of the four lines of chain_seq 2 remain. Their codes still follow one another, so only
  // the anchor, which recorded four lines, shows that the end is gone.
  l.pop_back();
  setLines(2, l);
  auto plain = verifyChain(files_, chainKey("s3cret"));
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->verified) << plain->reason;
  auto anchors = parseAnchors(*anchors_);
  ASSERT_TRUE(anchors.ok()) << anchors.error().message();
  auto v = verifyChain(files_, chainKey("s3cret"), anchors.value());
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->verified);
  EXPECT_EQ(v->reason, "lines missing: an anchor names 4 lines of chain_seq 2");
  // Without its last file, the anchor of that file names a file that is missing.
  fs::remove(files_[2]);
  v = verifyChain({files_[0], files_[1]}, chainKey("s3cret"), anchors.value());
  EXPECT_EQ(v->reason, "file missing: an anchor names chain_seq 2, the log ends at chain_seq 1");
}

TEST_F(ChainVerify, WrongSecretAndUsage) {
  ovtest::writeFile(dir_ / "wrong", "other");
  const std::string exe = "'" OV_LOGTOOL_EXE "'";
  // Status 1 stands for a broken chain, status 2 for a call or an input the tool cannot work with.
  // An empty out leaves the text unchecked. With the wrong secret the very first line of the first
  // file already fails.
  struct Case {
    std::string args;
    int status;
    std::string out;
  } cases[] = {
      {"verify --key-file '" + (dir_ / "wrong") + "' '" + (dir_ / "svc.jsonl") + "'", 1,
       "broken: " + files_[0] + " line 1: changed chain-opening line\n"},
      {"verify --key-file '" + (dir_ / "secret") + "' '" + (dir_ / "none.jsonl") + "'", 2,
       "ov-logtool: stat " + (dir_ / "none.jsonl") + ": no such file or directory\n"},
      {"verify '" + (dir_ / "svc.jsonl") + "' </dev/null", 2, "ov-logtool: the secret is empty\n"},
      {"verify", 2, ""},
      {"", 2, ""},
  };
  for (const auto& c : cases) {
    const auto r = run(exe + " " + c.args, dir_ / "out");
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.args;
    }
  }
}

TEST_F(ChainVerify, ShowPrintsTheLogForPeopleInOrder) {
  const std::string exe = "'" OV_LOGTOOL_EXE "' show '" + (dir_ / "svc.jsonl") + "'";
  const auto plain = run("NO_COLOR=1 " + exe, dir_ / "out");
  ASSERT_EQ(plain.status, 0) << plain.out;
  const auto shown = splitLines(plain.out);
  size_t total = 0;
  // One line is printed per log line, opening lines included: 5 + 5 + 4 = 14.
  for (size_t k = 0; k < files_.size(); ++k) total += lines(k).size();
  ASSERT_EQ(shown.size(), total);
  EXPECT_THAT(shown[0], testing::MatchesRegex(".* INF > service=\"svc\" chain_init=\"1\" .*"));
  EXPECT_THAT(shown[1], testing::MatchesRegex(".* INF > service=\"svc\" i=0 k=0 mac=\".*"));
  EXPECT_THAT(shown.back(), testing::HasSubstr(" i=2 k=2 "));
  // Colour only for a terminal that shows it: never into a pipe or a file, never with NO_COLOR.
  const auto piped = run("TERM=xterm-256color " + exe, dir_ / "out");
  EXPECT_EQ(piped.out, plain.out);
  // script runs the command on a pseudo-terminal, so the tool sees a terminal although run sends
  // the result to a file. The terminal can alter line ends, which is why the checks on this output
  // look for substrings.
  const std::string onTerminal = "script -qec \"" + exe + "\" /dev/null";
  const auto colored = run("TERM=xterm-256color " + onTerminal, dir_ / "out");
  EXPECT_THAT(colored.out, testing::HasSubstr("\x1b[32mINF\x1b[0m"));
  const auto refused = run("TERM=xterm-256color NO_COLOR=1 " + onTerminal, dir_ / "out");
  EXPECT_THAT(refused.out, testing::HasSubstr(" INF > service=\"svc\""));
  EXPECT_EQ(refused.out.find('\x1b'), std::string::npos);
}

// Another user puts a file of the log's name beside it, and a named pipe: show and verify of the
// link pass over both, naming them, and show the log's own lines only.
TEST_F(ChainVerify, FilesPlantedBesideTheLogAreNotTakenForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  ovtest::ThrowawayUser other;
  // World-writable with the sticky bit, like /tmp: the other user can add files here but cannot
  // remove or rename those of the log's owner.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
  const std::string planted = dir_ / "svc.2099-01-01T00-00-00.jsonl";
  const std::string fifo = dir_ / "svc.2099-01-01T00-00-01.jsonl";
  // The callback's result comes back as a status, 0 once both the file and the pipe exist. O_EXCL
  // ensures the file is newly created and so belongs to the other user.
  ASSERT_EQ(other.run([&] {
    const std::string fake = R"({"time":"2099-01-01 00:00:00.000","level":"error","message":"PLANTED"})" "\n";
    const utilz::Fd f(::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    return f && ::write(f.get(), fake.data(), fake.size()) == static_cast<ssize_t>(fake.size()) &&
                   ::mkfifo(fifo.c_str(), 0644) == 0
               ? 0
               : 1;
  }), 0);
  // The pipe belongs to the other user as well, yet it is reported for its type, so the type has
  // to be judged before the owner.
  const std::string skipped = "ov-logtool: skipped " + planted + ": belongs to user " + std::to_string(other.uid()) +
                              ", not to the log's owner 0\nov-logtool: skipped " + fifo + ": not a regular file\n";
  const std::string link = "'" + (dir_ / "svc.jsonl") + "'";
  // The parentheses keep the inner redirection apart. Without them the 2>&1 that run appends would
  // take effect last and send the error output to the out file, leaving err empty. If the tool
  // blocked on the pipe, timeout would end it with status 124 and the status check would fail.
  const auto shown = run("(timeout 60 '" OV_LOGTOOL_EXE "' show " + link + " 2>'" + (dir_ / "err") + "')", dir_ / "out");
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_EQ(shown.out.find("PLANTED"), std::string::npos);
  EXPECT_EQ(ovtest::readFile(dir_ / "err"), skipped);
  const auto verified = run("(timeout 60 '" OV_LOGTOOL_EXE "' verify --key-file '" + (dir_ / "secret") + "' " + link +
                                " 2>'" + (dir_ / "err") + "')",
                            dir_ / "out");
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_THAT(verified.out, testing::StartsWith("verified: chain "));
  EXPECT_EQ(ovtest::readFile(dir_ / "err"), skipped);
}

// Given a named pipe itself, the tool says so at once instead of waiting for a writer.
TEST_F(ChainVerify, ANamedPipeIsRefusedAtOnce) {
  const std::string fifo = dir_ / "pipe.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& args : {"verify --key-file '" + (dir_ / "secret") + "' '" + fifo + "'", "show '" + fifo + "'"}) {
    // Opening a pipe for reading normally blocks until a writer comes. A tool that waited would be
    // stopped after 60 seconds with status 124 instead of 2.
    const auto r = run("timeout 60 '" OV_LOGTOOL_EXE "' " + args, dir_ / "out");
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "ov-logtool: open " + fifo + ": not a regular file\n") << args;
  }
}

}  // namespace
}  // namespace loglib

namespace loglib {
namespace {

// A JSON line of the log with `pad` bytes of padding.
std::string plainLine(int i, size_t pad) {
  return "{\"time\":\"2025-03-04 10:11:12.345\",\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(pad, 'x') +
         "\"}\n";
}

// One chain over files holding the given lines, signed: each file's text, beginning with its
// opening line.
std::vector<std::string> signedFiles(const std::vector<std::vector<std::string>>& files) {
  struct ToText : LineWriter {
    std::string text;
    utilz::Error writeLine(Severity, std::string_view l) override {
      text += l;
      return {};
    }
  };
  auto sink = std::make_shared<ToText>();
  SignerSettings ss;
  ss.secret = chainKey("s3cret");
  ss.serviceName = "svc";
  signingWriter w(sink, InnerOwnership::Borrowed, ss);
  // This puts the opening line of the first file into the sink, and fileOpened does so for the
  // later ones. An error converts to true, so EXPECT_FALSE means success. EXPECT is used because
  // ASSERT cannot return from a function that has a result.
  EXPECT_FALSE(w.writeSOAToInner());
  for (size_t f = 0; f < files.size(); ++f) {
    if (f > 0) w.fileOpened();
    for (const std::string& line : files[f]) EXPECT_FALSE(w.writeLine(SeverityInfo, line));
  }
  std::vector<std::string> out;
  for (const std::string& line : splitLines(sink->text)) {
    // The first line has to be an opening line, since out.back() needs an element to append to.
    if (line.find("\"chain_init\":\"1\"") != std::string::npos) out.emplace_back();
    out.back() += line;
  }
  EXPECT_EQ(out.size(), files.size());
  return out;
}

// A signed log of `lines` lines of varied lengths after its opening line, as one text.
std::string signedLog(int lines) {
  // Padding runs from 0 to 499 bytes and starts over, so line ends fall at shifting offsets within
  // the read buffers.
  std::vector<std::string> l;
  for (int i = 0; i < lines; ++i) l.push_back(plainLine(i, static_cast<size_t>(i % 500)));
  return signedFiles({l})[0];
}

void writeGzip(const std::string& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb");
  gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
  gzclose(f);
}

TEST(ChainVerifyLongLog, BreaksDeepInALogSeveralReadBuffersLongAreFoundAtTheirLine) {
  TempDir dir("ov-chain-long");
  const std::string path = dir / "svc.jsonl";
  const std::vector<std::string> lines = splitLines(signedLog(3000));
  // Guards the premise of the test: if the buffer grew, the damaged lines might all lie in the
  // first one and the test would prove little.
  ASSERT_GT(joinLines(lines).size(), 3 * LogLineReader::kDefaultBuffer);
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>&)> tamper;
    uint64_t line;
    std::string reason;
  } cases[] = {
      {"untouched", [](std::vector<std::string>&) {}, 0, ""},
      {"changed line", [](std::vector<std::string>& l) { l[2499].replace(l[2499].find("\"i\":"), 4, "\"j\":"); },
       2500, "changed line, or a line removed before it"},
      {"reordered lines", [](std::vector<std::string>& l) { std::swap(l[2799], l[2800]); }, 2800, "reordered line"},
      {"truncated last line", [](std::vector<std::string>& l) { l.back().resize(l.back().size() - 3); }, 3001,
       "truncated last line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> l = lines;
    c.tamper(l);
    ovtest::writeFile(path, joinLines(l));
    auto v = verifyChain({path}, chainKey("s3cret"));
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->reason, c.reason);
    EXPECT_EQ(v->verified, c.reason.empty());
    EXPECT_EQ(v->breakLine, c.line);
    if (c.reason.empty()) {
      EXPECT_EQ(v->lines, 3001u);
    }
  }
}

// Entries that carry the keys of a chain-opening line among their own, even in its exact form,
// and an entry too long for a line: a log the library wrote verifies all the same.
TEST(ChainVerifyLongLog, LogsTheLibraryWritesVerifyWhateverTheEntriesHold) {
  TempDir dir("ov-chain-entries");
  FileOptions fo;
  fo.LogDir = dir.path();
  fo.MaxSizeInBytes = 2000;
  fo.MaxFilesToKeep = 100;
  auto lg = New("svc", {OptDestination(DstFile), OptFileOptions(fo), OptChainSignature("s3cret")});
  ASSERT_TRUE(lg.ok()) << lg.error().message();
  const std::string id(32, 'a');
  for (int i = 0; i < 3; ++i) {
    if (i > 0) waitForTheNextSecond();  // a new file, not more of this second's
    lg.value()->Inf()->Str("chain_init", "1").Num("i", i).Write();
    // Both imitations use the keys of an opening line, this one as the start of a chain and the
    // next as a later file with a prev_mac. If either were taken for a real opening, the chain
    // would seem to restart in the middle of a file.
    lg.value()->Inf()->Str("chain_init", "1").Str("chain_v", "2").Str("chain_id", id).Str("chain_seq", "0").Write();
    lg.value()->Inf()->Str("chain_init", "1").Str("chain_v", "2").Str("chain_id", id).Str("chain_seq", "1")
        .Str("prev_mac", std::string(64, 'b')).Write();
    lg.value()->Inf()->Str("pad", std::string(700, 'x')).Write();
  }
  // The short field comes first so that it falls in the part that is kept; the loop at the end
  // recognises the entry by it. The entry after it shows that the chain goes on past the cut.
  lg.value()->Inf()->Str("comment", "before").Str("huge", std::string(kMaxLineBytes + 10, 'h')).Write();
  lg.value()->Inf()->Str("after", "the huge one").Write();
  lg.value()->Close();
  auto set = logFileSet(dir / "svc.jsonl");
  ASSERT_TRUE(set.ok()) << set.error().message();
  ASSERT_GE(set->files.size(), 2u);
  auto v = verifyChain(set->files, chainKey("s3cret"), {}, set->owner);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE(v->verified) << v->breakFile << " line " << v->breakLine << ": " << v->reason;
  size_t openings = 0;
  for (const VerifiedFile& f : v->files) openings += f.seqs.size();
  EXPECT_GT(openings, 1u);
  // Three rounds of four entries and the two last ones make 14, plus the real opening lines. An
  // imitation counted as an opening would raise openings but not the line total, and the sum would
  // no longer match.
  EXPECT_EQ(v->lines, 3u * 4 + 2 + openings);
  // The entry that was too long kept what fits and says what it lost.
  bool cut = false;
  for (const std::string& f : set->files) {
    auto r = LogLineReader::open(f);
    ASSERT_TRUE(r.ok());
    LogLine line;
    for (auto more = r->next(line); more.ok() && *more; more = r->next(line)) {
      EXPECT_FALSE(line.overlong);
      EXPECT_LE(line.text.size(), kMaxLineBytes);
      if (line.text.find(R"("comment":"before","truncated":)") != std::string_view::npos) cut = true;
    }
  }
  EXPECT_TRUE(cut);
}

// A line far longer than any the library writes, in a small compressed file: verify reports a
// break and show goes on past it, both in bounded memory (the data segment is limited below the
// line's size, where holding it whole ends in std::bad_alloc).
TEST(ChainVerifyLongLog, AHugeLineIsReportedWithoutHoldingIt) {
  TempDir dir("ov-chain-huge");
  const std::vector<std::string> text = signedFiles({{plainLine(1, 10), plainLine(2, 10)}});
  const std::vector<std::string> lines = splitLines(text[0]);
  const std::string gz = dir / "svc.2025-03-04T10-11-10.jsonl.gz";
  {
    gzFile f = gzopen(gz.c_str(), "wb1");
    ASSERT_NE(f, nullptr);
    gzwrite(f, lines[0].data(), static_cast<unsigned>(lines[0].size()));
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) gzwrite(f, chunk.data(), static_cast<unsigned>(chunk.size()));
    gzwrite(f, "\n", 1);
    gzwrite(f, lines[2].data(), static_cast<unsigned>(lines[2].size()));
    gzclose(f);
  }
  ovtest::writeFile(dir / "secret", "s3cret");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer maps its shadow memory as data: under the limit the tool could not even start.
  const std::string limited = "exec timeout 120 '" OV_LOGTOOL_EXE "' ";
#else
  // The shell counts this limit in KiB: 163840 is 160 MiB, less than the 256 MiB line. The limit
  // is set in the shell that then becomes the command, so the tool inherits it.
  const std::string limited = "ulimit -d 163840; exec timeout 120 '" OV_LOGTOOL_EXE "' ";
#endif
  const auto verified = run("bash -c \"" + limited + "verify --key-file '" + (dir / "secret") + "' '" + gz + "'\"", dir / "out");
  EXPECT_EQ(verified.status, 1) << verified.out;
  EXPECT_EQ(verified.out, "broken: " + gz + " line 2: line longer than 16777216 bytes\n");
  const auto shown = run("(bash -c \"" + limited + "show '" + gz + "'\" 2>'" + (dir / "err") + "')", dir / "out");
  EXPECT_EQ(shown.status, 2) << shown.out;
  EXPECT_EQ(ovtest::readFile(dir / "err"), "ov-logtool: " + gz + " line 2: longer than 16777216 bytes, not shown\n");
  const auto out = splitLines(shown.out);
  ASSERT_EQ(out.size(), 2u) << shown.out;
  EXPECT_THAT(out[0], testing::HasSubstr("chain_init=\"1\""));
  EXPECT_THAT(out[1], testing::HasSubstr(" i=2 "));
}

TEST(ChainVerifyLongLog, AFileThatCannotBeReadOutweighsABreak) {
  TempDir dir("ov-chain-long");
  ovtest::writeFile(dir / "svc.0.jsonl", signedLog(10));
  // A compressed file that begins without an opening line (the chain breaks there at once) and
  // whose data is damaged further on.
  const std::string gz = dir / "svc.1.jsonl.gz";
  const std::string text = signedLog(2000);
  // Dropping the text up to the first newline removes the opening line, so a break is known before
  // the reader gets to the damaged part.
  writeGzip(gz, text.substr(text.find('\n') + 1));
  std::string bytes = ovtest::readFile(gz);
  // Inverting 64 bytes in the middle leaves the gzip header intact, so the file opens normally and
  // fails only while its data is being read.
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = static_cast<char>(~bytes[i]);
  ovtest::writeFile(gz, bytes);
  auto v = verifyChain({dir / "svc.0.jsonl", gz}, chainKey("s3cret"));
  // A break would come back as a result with verified false. Here there must be no result at all,
  // since a file that was not fully read allows no verdict on the log.
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().message().starts_with("read " + gz + ": ")) << v.error().message();
}

// Many files, more than the batches read ahead, one of them empty and one with a line longer
// than a batch, and a compressed one near the end whose data is damaged: a break before it or
// none, it is an error all the same.
TEST(ChainVerifyLongLog, ManyFilesALongLineAndAnUnreadableLaterFile) {
  TempDir dir("ov-chain-many");
  constexpr size_t kFiles = 12, kLong = 5, kGz = 10;
  std::vector<std::vector<std::string>> lines(kFiles);
  // File kLong gets 1 MiB of padding at i = 20, and file kGz gets 2000 entries so that its
  // compressed data is long enough to be damaged well past the start.
  for (size_t f = 0; f < kFiles; ++f)
    for (int i = 0; i < (f == kGz ? 2000 : 50); ++i)
      lines[f].push_back(plainLine(i, f == kLong && i == 20 ? 1024 * 1024 : static_cast<size_t>(i % 500)));
  const std::vector<std::string> text = signedFiles(lines);
  // The empty file takes slot 0, so the file with chain_seq f is at paths[1 + f] from here on.
  std::vector<std::string> paths{dir / "svc.empty.jsonl"};
  for (size_t f = 0; f < kFiles; ++f) paths.push_back(dir / ("svc." + std::to_string(100 + f) + ".jsonl"));
  const std::string gz = paths[1 + kGz] + ".gz";
  paths[1 + kGz] = gz;
  auto writeAll = [&](const std::vector<std::string>& t) {
    ovtest::writeFile(paths[0], "");
    for (size_t f = 0; f < kFiles; ++f) {
      if (f == kGz) {
        writeGzip(gz, t[f]);
      } else {
        ovtest::writeFile(paths[1 + f], t[f]);
      }
    }
  };
  auto damageGz = [&] {
    std::string bytes = ovtest::readFile(gz);
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    ovtest::writeFile(gz, bytes);
  };
  // Swaps a key for one of the same length in the given line, after skipping no - 1 newlines. The
  // text changes in memory only and counts once writeAll has stored it.
  auto changeLine = [](std::string& fileText, size_t no) {  // no: 1-based, the opening line is 1
    size_t at = 0;
    for (size_t k = 1; k < no; ++k) at = fileText.find('\n', at) + 1;
    fileText.replace(fileText.find("\"i\":", at), 4, "\"j\":");
  };

  writeAll(text);
  auto v = verifyChain(paths, chainKey("s3cret"));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE(v->verified) << v->reason;
  // The empty file holds no part of the chain, so it is missing from the result and neither breaks
  // the chain nor uses up a number.
  ASSERT_EQ(v->files.size(), kFiles);
  for (size_t f = 0; f < kFiles; ++f) {
    EXPECT_EQ(v->files[f].path, paths[1 + f]);
    EXPECT_EQ(v->files[f].seqs, std::vector<uint64_t>{f});
  }
  // Eleven files of 51 lines and one of 2001, opening lines included: 561 + 2001 = 2562.
  EXPECT_EQ(v->lines, (kFiles - 1) * 51 + 2001);

  std::vector<std::string> changed = text;
  changeLine(changed[kLong], 22);  // the long line
  writeAll(changed);
  v = verifyChain(paths, chainKey("s3cret"));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->reason, "changed line, or a line removed before it");
  EXPECT_EQ(v->breakFile, paths[1 + kLong]);
  EXPECT_EQ(v->breakLine, 22u);

  // writeAll must run before damageGz, because it writes the compressed file anew and would undo
  // the damage. In the second pass the break is in file 2, well ahead of the damaged file 10, and
  // the read error must still win.
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken before" : "whole before");
    changed = text;
    if (broken) changeLine(changed[2], 10);
    writeAll(changed);
    damageGz();
    v = verifyChain(paths, chainKey("s3cret"));
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(v.error().message().starts_with("read " + gz + ": ")) << v.error().message();
  }
}

}  // namespace
}  // namespace loglib
