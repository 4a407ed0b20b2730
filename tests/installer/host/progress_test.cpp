#include "installer/host/progress.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace installer {
namespace {

using namespace std::chrono_literals;

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
  return n;
}

TEST(ProgressBar, LineFillsTheWidthButItsLastColumnWithItsColouredParts) {
  const std::string desc = "\x1b[38;2;164;164;164m» Copying file \x1b[38;2;0;158;255m'velmod'\x1b[0m...";
  ProgressBarOptions opts{.description = desc, .total = 4096, .width = 100, .redraw = false};
  ProgressBar bar(opts);
  for (uint64_t done : {0u, 1024u, 4096u}) {
    const std::string line = bar.render(done, 1s);
    EXPECT_EQ(visibleWidth(line), 99) << line;
    EXPECT_EQ(line.rfind(desc, 0), 0u);
    // "[" and "]" in colorText; "=" and ">" each in colorDone with their own reset; "-" bare.
    EXPECT_NE(line.find("\x1b[38;2;164;164;164m[\x1b[0m"), std::string::npos);
    EXPECT_NE(line.find("\x1b[38;2;164;164;164m]\x1b[0m"), std::string::npos);
  }
  const std::string quarter = bar.render(1024, 1s);
  EXPECT_NE(quarter.find(" 25% "), std::string::npos) << quarter;
  EXPECT_EQ(count(quarter, "\x1b[38;2;0;193;89m>\x1b[0m"), 1u);
  EXPECT_NE(quarter.find("(1.0 KiB/4.0 KiB, 1.0 KiB/s)"), std::string::npos) << quarter;
  const std::string full = bar.render(4096, 1s);
  EXPECT_NE(full.find("100% "), std::string::npos);
  EXPECT_EQ(full.find('-'), std::string::npos) << full;
  EXPECT_EQ(count(full, ">"), 0u);
  bar.finish();
}

TEST(ProgressBar, HumanUnits) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {126632236, "120.8 MiB"}, {3ull << 30, "3.0 GiB"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(humanBytes(n), want);
}

}  // namespace
}  // namespace installer
