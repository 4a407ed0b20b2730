/*
 * Recomputes a signed log's codes with OpenSSL and compares them with what the logger, or a
 * signingWriter used directly, wrote. The code expected for a line is an HMAC-SHA256 over its text
 * up to the mac field plus the 32 raw bytes of the previous line's code; an opening line starts
 * from zero bytes. The file helpers order rotated files by sequence number and walk each one,
 * while the tests check links between files, per-file keys, anchors, chain ids and which
 * destinations sign. The logger is closed before final contents are read.
 */
#include "loglib/chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>

#include "loglib/retention.h"
#include "tests/support/temp_dir.h"

namespace loglib {
namespace {

using ovtest::TempDir;
namespace fs = std::filesystem;

// Collects the bytes as one text and splits it into lines when asked, so a test does not depend on
// how the logger cuts its writes.
class Recorder : public ByteWriter {
 public:
  utilz::Error write(std::string_view b) override {
    std::lock_guard lk(mu_);
    text_ += b;
    return {};
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A line writer that keeps what it was given.
class Lines : public LineWriter {
 public:
  utilz::Error writeLine(Severity, std::string_view line) override {
    text += line;
    return {};
  }
  std::string text;
};

std::string sha256(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// The code computed with OpenSSL's one-shot HMAC, as lowercase hex, and raw.
std::string hmacRaw(const std::string& key, const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}
std::string hex(const std::string& raw) {
  std::string out;
  appendHex(out, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  return out;
}
// A line split at its ',"mac":"' into the signed content and the code.
std::pair<std::string, std::string> splitMac(const std::string& line) {
  // Searches from the end because the code is the last field; the same text inside an earlier
  // value is passed over.
  const size_t at = line.rfind(",\"mac\":\"");
  EXPECT_NE(at, std::string::npos) << line;
  if (at == std::string::npos) return {};
  // Skips the 8 characters of the marker and takes 64 hex digits, which stand for the 32 bytes of
  // the code.
  return {line.substr(0, at), line.substr(at + 8, 64)};
}

std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ovtest::readFile(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Checks every code of one file against `key`; each opening line starts from 32 zero bytes
// (rotations within one second append segments to the file named for that second).
void expectFileSigned(const std::vector<std::string>& lines, const std::string& key) {
  std::string prev(32, '\0');
  for (const std::string& l : lines) {
    // The reset comes before the code is computed, since the opening line itself is signed from
    // zero bytes.
    if (rawField(l, "chain_init") == "1") prev.assign(32, '\0');
    auto [content, mac] = splitMac(l);
    const std::string want = hmacRaw(key, content + prev);
    EXPECT_EQ(mac, hex(want)) << l;
    // Carries the recomputed code, not the one read, so a wrong mac on one line is reported for
    // that line alone.
    prev = want;
  }
}

TEST(Chain, CodesFollowTheOpeningLineFromZeroBytes) {
  auto rec = std::make_shared<Recorder>();
  auto lg = New("svc", {OptDestination(DstCustomRaw), OptRawWriter(rec), OptChainSignature("s3cret")});
  ASSERT_TRUE(lg.ok()) << lg.error().message();
  EXPECT_TRUE(lg.value()->ChainSignatureActive());
  lg.value()->Inf()->Str("k", "v").Write();
  lg.value()->Close();
  const auto lines = rec->lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex opening(
      R"re(\{"time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}","level":"info","service":"svc","chain_init":"1","chain_v":"2","chain_id":"[0-9a-f]{32}","chain_seq":"0","mac":"[0-9a-f]{64}"\})re");
  EXPECT_TRUE(std::regex_match(lines[0], opening)) << lines[0];
  const std::string key = sha256("s3cret");
  auto [body, soaMac] = splitMac(lines[0]);
  // The opening line has no predecessor; its raw code, not its hex form, then feeds the second
  // line's code below.
  const std::string soaCode = hmacRaw(key, body + std::string(32, '\0'));
  EXPECT_EQ(soaMac, hex(soaCode));
  auto [content, mac] = splitMac(lines[1]);
  EXPECT_THAT(content, testing::EndsWith(R"(,"level":"info","service":"svc","k":"v")"));
  EXPECT_EQ(mac, hex(hmacRaw(key, content + soaCode)));
}

// Leaves out symlinks, since svc.jsonl points to the current file, which would otherwise be
// counted twice.
std::vector<std::string> logFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : ovtest::listDir(dir))
    if (!fs::is_symlink(dir + "/" + n)) out.push_back(dir + "/" + n);
  return out;
}

// The files of a log in chain order, read through their opening lines.
std::vector<std::string> chainOrder(const std::string& dir) {
  auto files = logFiles(dir);
  std::vector<std::pair<uint64_t, std::string>> bySeq;
  for (const auto& f : files) {
    const RetentionEntry e = readRetentionEntry(dir, fs::path(f).filename().string(), 0);
    // A file whose entry is not marked as signed is left out, so callers check the number of files
    // first.
    if (e.isSigned) bySeq.emplace_back(e.seq, f);
  }
  std::sort(bySeq.begin(), bySeq.end());
  std::vector<std::string> out;
  for (auto& [seq, f] : bySeq) out.push_back(f);
  return out;
}

// A signed rotating log whose files are named by a clock that moves one second per file.
std::shared_ptr<Logger> signedFileLogger(const std::string& dir, int64_t maxSize, std::vector<LoggerOption> more = {}) {
  FileOptions fo;
  fo.LogDir = dir;
  fo.MaxSizeInBytes = maxSize;
  // Far more than a test creates, so that retention removes no file before it is checked.
  fo.MaxFilesToKeep = 100;
  std::vector<LoggerOption> opts = {OptDestination(DstFile), OptFileOptions(fo), OptChainSignature("k")};
  for (auto& o : more) opts.push_back(std::move(o));
  auto r = New("svc", opts);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : nullptr;
}

void waitForTheNextSecond() {
  const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  while (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) == second)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// With files of 700 bytes: per file a short line, then in the next second a long one that
// crosses the limit, so that the next file is named for another second (a file opened within
// the same second appends to the same name).
void writeAcrossSeconds(Logger& lg, int files) {
  for (int i = 0; i < files; ++i) {
    lg.Inf()->Num("i", i).Write();
    // The wait separates the file's opening from the rotation: a file opened in second 10 gets its
    // long line in second 11 or later, so the next file is named for 11 or later.
    waitForTheNextSecond();
    lg.Inf()->Num("i", i).Str("pad", std::string(600, 'x')).Write();
  }
}

TEST(Chain, RotationLinksTheFilesAndOpensEachLazily) {
  TempDir dir;
  auto lg = signedFileLogger(dir.path(), 700);
  ASSERT_TRUE(lg);
  writeAcrossSeconds(*lg, 2);
  // The last line crossed the limit: a new file was opened, and nothing is in it yet. The writer
  // task creates the file before it moves the link, so wait for both.
  const auto current = [&] { return ovtest::readFile(dir / fs::read_symlink(dir / "svc.jsonl").string()); };
  auto files = logFiles(dir.path());
  for (int i = 0; i < 500 && (files.size() < 3 || !current().empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    files = logFiles(dir.path());
  }
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(current(), "");
  // This first line of the third file brings the opening line with it; until then the file has no
  // chain_seq to sort by.
  lg->Inf()->Str("last", "1").Write();
  lg->Close();

  const auto ordered = chainOrder(dir.path());
  ASSERT_EQ(ordered.size(), 3u);
  std::string prevLastMac;
  for (size_t seq = 0; seq < ordered.size(); ++seq) {
    const auto lines = fileLines(ordered[seq]);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(rawField(lines[0], "chain_seq"), std::to_string(seq));
    // prevLastMac is empty in the first round, so the first file must give no prev_mac; each later
    // one must repeat the last code of the file before it.
    EXPECT_EQ(rawField(lines[0], "prev_mac"), prevLastMac) << "file " << seq;
    EXPECT_EQ(rawField(lines[0], "chain_id"), rawField(fileLines(ordered[0])[0], "chain_id"));
    expectFileSigned(lines, sha256("k"));
    prevLastMac = splitMac(lines.back()).second;
  }
  EXPECT_THAT(fileLines(ordered[2]).back(), testing::HasSubstr(R"("last":"1")"));
}

TEST(Chain, KeyFunctionSignsEachFileWithItsOwnKey) {
  TempDir dir;
  // Filled by the key function while the logger runs. It is declared before the logger so that it
  // outlives it, and read only after Close.
  std::vector<std::pair<std::string, uint64_t>> calls;
  auto keyFor = [&calls](const std::string& id, uint64_t seq) {
    calls.emplace_back(id, seq);
    return seq == 1 ? std::string() : "key-" + std::to_string(seq);  // empty: keep the key
  };
  auto lg = signedFileLogger(dir.path(), 700, {OptChainSignature(""), OptChainKeyForFile(keyFor)});
  ASSERT_TRUE(lg);
  writeAcrossSeconds(*lg, 3);
  lg->Inf()->Write();
  lg->Close();
  const auto ordered = chainOrder(dir.path());
  ASSERT_EQ(ordered.size(), 4u);
  // File 1 repeats key-0 because the function gave it an empty key. These strings are the HMAC
  // keys themselves, not hashed first as the text secrets are.
  const std::string keys[] = {"key-0", "key-0", "key-2", "key-3"};
  for (size_t seq = 0; seq < ordered.size(); ++seq) expectFileSigned(fileLines(ordered[seq]), keys[seq]);
  // The function is asked once per file, in sequence order, with the id that the files of the
  // chain share.
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, i);
    EXPECT_EQ(calls[i].first, rawField(fileLines(ordered[0])[0], "chain_id"));
  }
}

// With a limit of 10 bytes each line crosses it by itself. A rotation must still not leave a file
// that starts with an ordinary line.
TEST(Chain, SizeLimitBelowOneLineStillOpensEveryFile) {
  TempDir dir;
  auto lg = signedFileLogger(dir.path(), 10);
  ASSERT_TRUE(lg);
  writeAcrossSeconds(*lg, 2);
  lg->Close();
  for (const std::string& f : logFiles(dir.path())) {
    const auto lines = fileLines(f);
    if (lines.empty()) continue;
    EXPECT_EQ(rawField(lines[0], "chain_init"), "1") << f;
    expectFileSigned(lines, sha256("k"));
  }
}

TEST(Chain, Anchors) {
  std::vector<ChainAnchor> got;
  SignerSettings ss;
  ss.secret = "k";
  ss.serviceName = "svc";
  ss.anchorSink = [&got](const ChainAnchor& a) { got.push_back(a); };
  auto inner = std::make_shared<Lines>();
  signingWriter w(inner, InnerOwnership::Borrowed, ss);
  // The opening line counts as a line: 1 + 2 = 3 at the first anchor, and two more give 5 at the
  // final one.
  ASSERT_FALSE(w.writeSOAToInner());
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(w.writeLine(SeverityInfo, "{\"n\":1}\n"));
  w.RequestAnchor();
  w.RequestAnchor();  // nothing new: no second anchor
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].LineCount, 3u);
  EXPECT_FALSE(got[0].Final);
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(w.writeLine(SeverityInfo, "{\"n\":2}\n"));
  // Close emits the final anchor by itself, without a request.
  ASSERT_FALSE(w.close());
  ASSERT_EQ(got.size(), 2u);
  const ChainAnchor& fin = got[1];
  EXPECT_TRUE(fin.Final);
  EXPECT_EQ(fin.LineCount, 5u);
  EXPECT_EQ(fin.Seq, 0u);
  EXPECT_EQ(fin.ChainID, w.position().chainID);
  // The anchor's code is the last line's.
  EXPECT_THAT(inner->text, testing::EndsWith(",\"mac\":\"" + fin.ChainMAC + "\"}\n"));
  EXPECT_LE(fin.First, fin.Last);
  EXPECT_THAT(anchorJSON(fin), testing::StartsWith(R"({"ChainID":")" + fin.ChainID +
                                                    R"(","Seq":0,"LineCount":5,"ChainMAC":")" + fin.ChainMAC));
}

TEST(Chain, ChainIDs) {
  const std::regex hex32("[0-9a-f]{32}");
  const std::string a = newChainID("svc");
  EXPECT_TRUE(std::regex_match(a, hex32)) << a;
  // The same name twice must give different ids, so the name alone cannot decide the id.
  EXPECT_NE(a, newChainID("svc"));
  // The passed function reports failure, and the id must still have its 32 hex digits.
  const std::string fallback = newChainID("svc", [](void*, size_t) { return false; });
  EXPECT_TRUE(std::regex_match(fallback, hex32)) << fallback;
}

TEST(Chain, StreamsAndFilesAreSignedOthersNever) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  struct Case {
    std::string name;
    std::vector<LoggerOption> opts;
    bool signs;
  } cases[] = {
      {"custom", {OptDestination(DstCustom), OptIOWriter(rec)}, true},
      {"stdout", {OptDestination(DstStdout)}, true},
      {"file", {OptDestination(DstFile), OptFileOptions(FileOptions{.LogDir = dir.path()})}, true},
      {"discard", {OptDestination(DstDiscard)}, false},
      {"single file", {OptDestination(DstSingleFile), OptSingleFile(dir / "one.jsonl")}, false},
  };
  for (auto& c : cases) {
    // Each case asks for signing; for discard and single file New must succeed all the same and
    // leave it inactive.
    c.opts.push_back(OptChainSignature("k"));
    auto lg = New("svc", c.opts);
    ASSERT_TRUE(lg.ok()) << c.name << ": " << lg.error().message();
    EXPECT_EQ(lg.value()->ChainSignatureActive(), c.signs) << c.name;
    lg.value()->Close();
  }
  // The custom writer got signed JSON lines, not the console rendering.
  ASSERT_EQ(rec->lines().size(), 1u);
  // Nothing was logged, so the one line is the opening line: the stream gets it even when no other
  // line follows.
  EXPECT_EQ(rawField(rec->lines()[0], "chain_init"), "1");
}

}  // namespace
}  // namespace loglib
