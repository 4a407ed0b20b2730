/*
 * Checks the text a progress bar draws for a given number of bytes done and time elapsed. The bars
 * are made with redraw off and a fixed width, and render() returns the line as a string, so the
 * tests can measure and search it without a terminal. Widths are taken with visibleWidth, because
 * the colour escapes add bytes but no columns.
 */
#include "installer/host/progress.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace installer {
namespace {

using namespace std::chrono_literals;

// Counts matches that do not overlap, as the search resumes behind the last hit. The searched text
// must not be empty, or the position would not advance and the loop would not end.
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
    // A width of 100 leaves 99 columns to draw in, whatever the progress.
    EXPECT_EQ(visibleWidth(line), 99) << line;
    EXPECT_EQ(line.rfind(desc, 0), 0u);
    // "[" and "]" in colorText; "=" and ">" each in colorDone with their own reset; "-" bare.
    EXPECT_NE(line.find("\x1b[38;2;164;164;164m[\x1b[0m"), std::string::npos);
    EXPECT_NE(line.find("\x1b[38;2;164;164;164m]\x1b[0m"), std::string::npos);
  }
  const std::string quarter = bar.render(1024, 1s);
  EXPECT_NE(quarter.find(" 25% "), std::string::npos) << quarter;
  EXPECT_EQ(count(quarter, "\x1b[38;2;0;193;89m>\x1b[0m"), 1u);
  // The rate is the bytes done over the elapsed time passed in: 1024 bytes in 1 s gives 1.0 KiB/s.
  EXPECT_NE(quarter.find("(1.0 KiB/4.0 KiB, 1.0 KiB/s)"), std::string::npos) << quarter;
  const std::string full = bar.render(4096, 1s);
  EXPECT_NE(full.find("100% "), std::string::npos);
  // This works because neither the description nor the counts contain a hyphen, so one found here
  // could come only from an unfilled bar cell.
  EXPECT_EQ(full.find('-'), std::string::npos) << full;
  EXPECT_EQ(count(full, ">"), 0u);
  bar.finish();
}

// At any terminal width no drawn line fills the last column (the terminal would wrap it and each
// redraw would leave a row behind); what gives way goes in order: bar cells, the rate, the
// description, the byte counts.
TEST(ProgressBar, NoLineIsWiderThanTheTerminal) {
  const std::string desc = "\x1b[38;2;164;164;164m» Copying file \x1b[38;2;0;158;255m'cfg-ovsv.yaml'\x1b[0m...";
  struct Case {
    int width;
    bool rate, counts, wholeDescription;
  };
  // At 66 columns only the rate has given way; at 40 the description is cut and the byte counts
  // are gone as well.
  const Case cases[] = {
      {120, true, true, true}, {80, true, true, true}, {66, false, true, true},
      {40, false, false, false}, {20, false, false, false},
  };
  for (const Case& c : cases) {
    for (uint64_t total : {uint64_t{1331}, uint64_t{126632236}}) {
      ProgressBar bar({.description = desc, .total = total, .width = c.width, .redraw = false});
      for (uint64_t done : {uint64_t{0}, total / 2, total}) {
        const std::string line = bar.render(done, 30ms);
        SCOPED_TRACE(testing::Message() << c.width << " columns: " << line);
        EXPECT_LE(visibleWidth(line), c.width - 1);
        EXPECT_NE(line.find("%"), std::string::npos);
        EXPECT_NE(line.find("["), std::string::npos);
        // The exact expectations are tied to the small total when complete, 1331 / 1024 = 1.3 KiB.
        // Longer numbers take more columns and can move the points at which a part gives way.
        if (total == 1331 && done == total) {
          EXPECT_EQ(line.find("/s)") != std::string::npos, c.rate);
          EXPECT_EQ(line.find("/1.3 KiB") != std::string::npos, c.counts);
          EXPECT_EQ(line.rfind(desc, 0) == 0, c.wholeDescription);
        }
        if (!c.wholeDescription) {
          // A shortened description must still keep its colour and its first letters, even at 20
          // columns.
          EXPECT_EQ(line.rfind("\x1b[38;2;164;164;164m» Cop", 0), 0u);
        }
      }
      bar.finish();
    }
  }
}

TEST(ProgressBar, DrawnWithoutEscapesWhenColourIsOff) {
  ProgressBar bar({.description = "\x1b[38;2;164;164;164m» Copying file \x1b[38;2;0;158;255m'velmod'\x1b[0m...",
                   .total = 4096, .width = 80, .redraw = false, .color = false});
  const std::string line = bar.render(1024, 1s);
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_EQ(line.rfind("» Copying file 'velmod'...  25% [", 0), 0u) << line;
  bar.finish();
}

TEST(ProgressBar, HumanUnits) {
  // The unit changes exactly at 1024, with one decimal from KiB upwards: 126632236 / 1048576 is
  // about 120.77 and shows as 120.8 MiB.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {126632236, "120.8 MiB"}, {3ull << 30, "3.0 GiB"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(humanBytes(n), want);
}

}  // namespace
}  // namespace installer
