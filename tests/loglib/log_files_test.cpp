#include "loglib/log_files.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/support/temp_dir.h"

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

}  // namespace
}  // namespace loglib
