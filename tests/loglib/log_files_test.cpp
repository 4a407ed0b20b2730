#include "loglib/log_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "tests/support/temp_dir.h"
#include "tests/support/throwaway_user.h"
#include "utilz/fd.h"

namespace loglib {
namespace {

using ovtest::TempDir;

void writeGzip(const std::string& path, const std::string& text) {
  gzFile gz = gzopen(path.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  if (!text.empty()) gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
  gzclose(gz);
}

// Every line as next() hands it out: its text, and "\n" when it had a line feed.
std::vector<std::string> readAll(LogLineReader& r) {
  std::vector<std::string> out;
  LogLine line;
  for (;;) {
    auto more = r.next(line);
    if (!more) {
      ADD_FAILURE() << more.error().message();
      return out;
    }
    if (!*more) return out;
    out.push_back(std::string(line.text) + (line.terminated ? "\n" : ""));
  }
}

// The same split made plainly.
std::vector<std::string> expectedLines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

TEST(LogLineReader, SplitsLinesAcrossRefillsOfAnyBufferPlainAndCompressed) {
  std::string many;
  for (int i = 0; i < 500; ++i) many += "{\"i\":" + std::to_string(i) + "}\n";
  const std::string texts[] = {
      "", "a", "a\n", "a\nb", "\n\n", "first\n" + std::string(3000, 'x') + "\nlast", many, many + "cut",
  };
  TempDir dir("ov-log-lines");
  int n = 0;
  for (const std::string& text : texts) {
    for (const bool gz : {false, true}) {
      const std::string path = dir / ("f" + std::to_string(n++) + (gz ? ".jsonl.GZ" : ".jsonl"));
      if (gz)
        writeGzip(path, text);
      else
        ovtest::writeFile(path, text);
      for (const size_t buffer : {size_t{1}, size_t{7}, size_t{64}, LogLineReader::kDefaultBuffer}) {
        SCOPED_TRACE(path + " buffer " + std::to_string(buffer));
        auto r = LogLineReader::open(path, buffer);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(readAll(*r), expectedLines(text));
      }
      auto whole = readLogFile(path);
      ASSERT_TRUE(whole.ok()) << whole.error().message();
      EXPECT_EQ(whole.value(), text);
    }
  }
}

TEST(LogLineReader, ReadErrorsNameTheFile) {
  TempDir dir("ov-log-lines");
  auto missing = LogLineReader::open(dir / "none.jsonl");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none.jsonl") + ": no such file or directory");

  // A compressed file whose data is damaged after its first lines.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "{\"line\":" + std::to_string(i) + "}\n";
  const std::string path = dir / "bad.jsonl.gz";
  writeGzip(path, text);
  std::string bytes = ovtest::readFile(path);
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = static_cast<char>(~bytes[i]);
  ovtest::writeFile(path, bytes);
  auto r = LogLineReader::open(path, 64);
  ASSERT_TRUE(r.ok());
  LogLine line;
  utilz::Result<bool> more = true;
  while (more.ok() && *more) more = r->next(line);
  ASSERT_FALSE(more.ok());
  EXPECT_TRUE(more.error().message().starts_with("read " + path + ": ")) << more.error().message();
  EXPECT_FALSE(readLogFile(path).ok());
}

// A line longer than the limit comes out as overlong, without its text, and the lines after
// it as they are, whatever the buffer; at the end of the file it is unterminated.
TEST(LogLineReader, LinesOverTheLimitAreSkipped) {
  const std::string text = "a\n" + std::string(150, 'x') + "\nb\n" + std::string(100, 'y') + "\n" +
                           std::string(101, 'z');
  const std::vector<std::string> want = {"a\n", "<overlong>\n", "b\n", std::string(100, 'y') + "\n", "<overlong>"};
  TempDir dir("ov-log-lines");
  for (const bool gz : {false, true}) {
    const std::string path = dir / (gz ? "long.jsonl.gz" : "long.jsonl");
    if (gz)
      writeGzip(path, text);
    else
      ovtest::writeFile(path, text);
    for (const size_t buffer : {size_t{1}, size_t{64}, size_t{4096}}) {
      SCOPED_TRACE(path + " buffer " + std::to_string(buffer));
      auto r = LogLineReader::open(path, buffer, std::nullopt, 100);
      ASSERT_TRUE(r.ok()) << r.error().message();
      std::vector<std::string> got;
      LogLine line;
      for (auto more = r->next(line); more.ok() && *more; more = r->next(line))
        got.push_back((line.overlong ? std::string("<overlong>") : std::string(line.text)) + (line.terminated ? "\n" : ""));
      EXPECT_EQ(got, want);
    }
  }
}

// What a log's link stands for in a folder others can write: only the files of that log, and of
// those only the ones its owner (or root) wrote and nobody else can change. Another user plants
// files, a named pipe and a link at names of the log; they are skipped and named.
TEST(LogFileSet, ALinkStandsOnlyForTheFilesOfItsLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  ovtest::ThrowawayUser other;
  TempDir t("ov-log-set");
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  const std::string dir = t / "shared";
  ASSERT_EQ(::mkdir(dir.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  const std::string own[] = {"svc.2025-03-04T10-11-09.jsonl.gz", "svc.2025-03-04T10-11-10.jsonl",
                             "svc.2025-03-04T10-11-10-0a1b2c3d.jsonl"};
  for (const std::string& n : own) ovtest::writeFile(dir + "/" + n, "{}\n");
  ASSERT_EQ(::symlink("svc.2025-03-04T10-11-10-0a1b2c3d.jsonl", (dir + "/svc.jsonl").c_str()), 0);
  // Not files of this log at all: another log's, the error file, names of another shape.
  for (const char* n : {"svc.2.2025-03-04T10-11-10.jsonl", "svc.error.jsonl", "svc.notes.jsonl",
                        "svc.2025-03-04T10-11-10.jsonl.bak"})
    ovtest::writeFile(dir + "/" + n, "{}\n");
  ovtest::writeFile(dir + "/svc.2025-03-04T10-11-13.jsonl", "{}\n");
  ASSERT_EQ(::chmod((dir + "/svc.2025-03-04T10-11-13.jsonl").c_str(), 0666), 0);
  ASSERT_EQ(other.run([&] {
    const utilz::Fd f(::open((dir + "/svc.2025-03-04T10-11-12.jsonl").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    const bool ok = f && ::mkfifo((dir + "/svc.2025-03-04T10-11-14.jsonl").c_str(), 0644) == 0 &&
                    ::symlink("/etc/shadow", (dir + "/svc.2025-03-04T10-11-15.jsonl").c_str()) == 0;
    return ok ? 0 : 1;
  }), 0);

  auto set = logFileSet(dir + "/svc.jsonl");
  ASSERT_TRUE(set.ok()) << set.error().message();
  std::vector<std::string> want;
  for (const std::string& n : own) want.push_back(dir + "/" + n);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(set->files, want);
  ASSERT_TRUE(set->owner.has_value());
  EXPECT_EQ(*set->owner, 0u);
  std::vector<std::string> skipped;
  for (const SkippedFile& f : set->skipped) skipped.push_back(f.path.substr(dir.size() + 1) + ": " + f.reason);
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "svc.2025-03-04T10-11-12.jsonl: belongs to user " + std::to_string(other.uid()) +
                             ", not to the log's owner 0",
                         "svc.2025-03-04T10-11-13.jsonl: writable by group or others",
                         "svc.2025-03-04T10-11-14.jsonl: not a regular file",
                         "svc.2025-03-04T10-11-15.jsonl: not a regular file",
                     }));

  // A file swapped after the listing is judged again by what is opened.
  const std::string swapped = dir + "/svc.2025-03-04T10-11-10.jsonl";
  std::filesystem::remove(swapped);
  ASSERT_EQ(::symlink("/etc/shadow", swapped.c_str()), 0);
  auto link = LogLineReader::open(swapped, LogLineReader::kDefaultBuffer, set->owner);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message(), "open " + swapped + ": too many levels of symbolic links");
  auto theirs = LogLineReader::open(dir + "/svc.2025-03-04T10-11-12.jsonl", LogLineReader::kDefaultBuffer, set->owner);
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error().message(),
            "open " + dir + "/svc.2025-03-04T10-11-12.jsonl: not a file of the log's owner, or writable by others");
}

// A named pipe at a log's name must not hold the reader (run as root, it would wait forever).
TEST(LogLineReader, NamedPipeIsRefusedAtOnce) {
  TempDir dir("ov-log-lines");
  const std::string fifo = dir / "svc.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = LogLineReader::open(fifo);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + fifo + ": not a regular file");
  EXPECT_EQ(readLogFile(fifo).error().message(), "open " + fifo + ": not a regular file");
}

}  // namespace
}  // namespace loglib
