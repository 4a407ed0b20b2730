/*
 * Checks log retention from its smallest parts up to the whole. The early tests cover how a file's
 * name and first line become a RetentionEntry, and how a list of entries and limits becomes a plan
 * of what to remove and what to compress, with no files on disk. Later tests run fileCleaner on
 * real directories, through a hand-filled LogDir or a RotatingLog whose writer calls it as its
 * retention hook. The last ones call tryGzipFile directly. The time is passed in wherever age or
 * file names depend on it, so those results don't hang on the real clock.
 */
#include "loglib/retention.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace loglib {
namespace {

using ovtest::listDir;
using ovtest::TempDir;
using ovtest::readFile;
using ovtest::writeFile;

// Compresses in a single deflate call. That works only because the buffer is sized by deflateBound
// beforehand: with Z_FINISH and enough room, zlib ends with Z_STREAM_END, and the buffer is then
// cut to total_out.
std::string gzip(const std::string& data) {
  z_stream zs{};
  // Window bits of 15 plus 16 tell zlib to write a gzip header and trailer instead of its own
  // format. gunzipFile passes the same sum to accept gzip only.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The content of a gzip file; "<bad gzip>" when it is not one complete gzip stream.
std::string gunzipFile(const std::string& path) {
  std::string in = readFile(path);
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<bad gzip>";
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  // Each round refills the same 64 KiB buffer and appends just the part inflate wrote. Input that
  // ends early leaves inflate without progress, so it returns Z_BUF_ERROR rather than Z_OK; the
  // loop stops and the result is "<bad gzip>".
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s);
}

// The values go in unescaped, and seq is text rather than a number, so that tests can pass
// sequences that don't fit, such as "-1" or one past the 64-bit maximum.
std::string chainLine(const std::string& time, const std::string& id, const std::string& seq) {
  return "{\"time\":\"" + time + "\",\"level\":\"info\",\"service\":\"app\",\"chain_init\":\"1\",\"chain_v\":\"2\"," +
         "\"chain_id\":\"" + id + "\",\"chain_seq\":\"" + seq + "\",\"mac\":\"00\"}\n";
}

// Has no chain fields, so a file starting with it is unsigned. Its own time plays no part in
// retention: the cleaner tests put it in files of other dates, which are ordered by their names.
const std::string kPlain = "{\"time\":\"2025-03-04 10:00:00.000\",\"level\":\"info\",\"service\":\"app\"}\n";

// The wanted text has a space for the T and colons in the time. In the third case the first date
// has a one-digit second, so the search must go on to the later, complete one.
TEST(NameTime, FirstMatchOrNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"app.2025-03-04T10-11-10.jsonl", "2025-03-04 10:11:10"},
      {"app.2025-03-04T10-11-10.jsonl.gz", "2025-03-04 10:11:10"},
      {"x2025-03-04T10-11-1.2024-01-02T03-04-05y", "2024-01-02 03:04:05"},  // first complete match
      {"app.2025-03-04T10:11:10.jsonl", ""},
      {"app.2025-03-04 10-11-10.jsonl", ""},
      {"app.jsonl", ""},
      {"", ""},
  };
  for (auto [name, want] : cases) EXPECT_EQ(nameTime(name), want) << name;
}

// An absent key, a value that isn't a string and an empty string all give "", so callers can't
// tell them apart. The key must match from its opening quote on, which is why "ba" doesn't answer
// for "a".
TEST(RawField, StringValueWithoutUnescaping) {
  struct Case {
    const char* line;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":"1","b":"two"})", "b", "two"},
      {R"({"a":"x\ty","a":"2"})", "a", R"(x\ty)"},  // first occurrence, raw text
      {R"({"a":"x\"y"})", "a", R"(x\)"},            // stops at the next quote, escaped or not
      {R"({"a": "1"})", "a", ""},                   // no space allowed
      {R"({"a":1})", "a", ""},                      // not a string
      {R"({"a":"open)", "a", ""},                   // no closing quote
      {R"({"ba":"1"})", "a", ""},
      {R"({"a":""})", "a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rawField(c.line, c.key), c.want) << c.line;
}

TEST(RetentionEntry, BeganFromChainStartElseNameTime) {
  struct Case {
    const char* name;
    bool isSigned;
    const char* start;
    std::optional<TimePoint> want;
  };
  // The start time counts only for a signed entry and only with milliseconds; otherwise the time
  // in the name is used. Times that can't exist, such as 30 February or hour 24, give no value
  // instead of rolling over to the next day.
  const Case cases[] = {
      {"app.2025-03-04T10-11-10.jsonl", true, "2025-03-04 09:00:00.250", utc(2025, 3, 4, 9, 0, 0) + 250ms},
      {"app.2025-03-04T10-11-10.jsonl", true, "2025-03-04 09:00:00", utc(2025, 3, 4, 10, 11, 10)},  // no millis
      {"app.2025-03-04T10-11-10.jsonl", true, "", utc(2025, 3, 4, 10, 11, 10)},
      {"app.2025-03-04T10-11-10.jsonl", false, "2025-03-04 09:00:00.250", utc(2025, 3, 4, 10, 11, 10)},
      {"app.2025-02-30T10-11-10.jsonl", false, "", std::nullopt},  // no such day
      {"app.2025-03-04T24-00-00.jsonl", false, "", std::nullopt},
      {"app.jsonl", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    RetentionEntry e{.name = c.name, .isSigned = c.isSigned, .start = c.start};
    EXPECT_EQ(e.began(Clock::Utc), c.want) << c.name << " / " << c.start;
  }
  // On the local clock the same text names the local moment.
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 125 and 2 mean March 2025.
  tm.tm_year = 125;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 10;
  tm.tm_min = 11;
  tm.tm_sec = 10;
  // A negative value makes mktime work out whether daylight saving applies. With 0 the expected
  // moment could be an hour off in some time zones.
  tm.tm_isdst = -1;
  RetentionEntry e{.name = "app.2025-03-04T10-11-10.jsonl"};
  EXPECT_EQ(e.began(Clock::Local), std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

TEST(RetentionEntry, NameTimesOfEveryFourDigitYear) {
  using namespace std::chrono;
  // A signed 64-bit count of nanoseconds since 1970 covers only about 1677 to 2262. The years
  // 1000, 2263, 2999 and 9999 lie outside it, so they would come out wrong if began() went through
  // such a count.
  for (int y : {1000, 1969, 2262, 2263, 2999, 9999}) {
    RetentionEntry e{.name = "app." + std::to_string(y) + "-01-01T00-00-01.jsonl"};
    EXPECT_EQ(e.began(Clock::Utc), MillisTime(sys_days(year{y} / 1 / 1)) + 1s) << y;
    // Must be a fatal check, because the next line dereferences the optional.
    ASSERT_TRUE(e.began(Clock::Local)) << y;
    // Reading the same text as local or as UTC time shifts it by the zone's offset, which is less
    // than a day.
    EXPECT_LT(abs(*e.began(Clock::Local) - *e.began(Clock::Utc)), 24h) << y;
  }
}

TEST(ReadRetentionEntry, FirstLineDecides) {
  // Longer than 64 KiB (65536 bytes), so it pushes whatever follows it in a line past that limit.
  const std::string longTail(70000, 'p');
  struct Case {
    const char* label;
    std::string name;
    std::string content;
    bool empty;
    bool isSigned;
    std::string chainID;
    uint64_t seq;
  };
  const std::string signedLine = chainLine("2025-03-04 10:00:00.123", "X", "3");
  std::string numbered;  // compresses to far more than the 1000 bytes kept below
  for (int i = 0; i < 20000; ++i) numbered += "line " + std::to_string(i) + "\n";
  // A file is signed only if its first line has chain_init "1", a chain_v, a non-empty chain_id
  // and a chain_seq that fits 64 unsigned bits: 18446744073709551615 passes, one more doesn't. The
  // two 64 KiB cases hold the same fields, before and after the padding, and only the first counts
  // as signed. For gzip names "empty" is about the decompressed content, so a stream of nothing
  // and a header that can't be decoded are both empty.
  const std::vector<Case> cases = {
      {"empty file", "a.jsonl", "", true, false, "", 0},
      {"plain line", "a.jsonl", kPlain, false, false, "", 0},
      {"chain line", "a.jsonl", signedLine + kPlain, false, true, "X", 3},
      {"line without line feed", "a.jsonl", signedLine.substr(0, signedLine.size() - 1), false, true, "X", 3},
      {"chain line second", "a.jsonl", kPlain + signedLine, false, false, "", 0},
      {"no chain_v", "a.jsonl",
       R"({"chain_init":"1","chain_id":"X","chain_seq":"3"})"
       "\n",
       false, false, "", 0},
      {"chain_init 2", "a.jsonl",
       R"({"chain_init":"2","chain_v":"1","chain_id":"X","chain_seq":"3"})"
       "\n",
       false, false, "", 0},
      {"spaced", "a.jsonl",
       R"({"chain_init": "1","chain_v":"1","chain_id":"X","chain_seq":"3"})"
       "\n",
       false, false, "", 0},
      {"empty id", "a.jsonl", chainLine("t", "", "3"), false, false, "", 0},
      {"negative seq", "a.jsonl", chainLine("t", "X", "-1"), false, false, "", 0},
      {"seq overflow", "a.jsonl", chainLine("t", "X", "18446744073709551616"), false, false, "", 0},
      {"seq max", "a.jsonl", chainLine("2025-03-04 10:00:00.123", "X", "18446744073709551615"), false, true, "X",
       UINT64_MAX},
      {"chain fields within 64 KiB", "a.jsonl",
       signedLine.substr(0, signedLine.size() - 2) + ",\"pad\":\"" + longTail + "\"}\n", false, true, "X", 3},
      {"chain fields beyond 64 KiB", "a.jsonl", "{\"pad\":\"" + longTail + "\"," + signedLine.substr(1), false, false,
       "", 0},
      {"gz chain line", "a.jsonl.gz", gzip(signedLine + kPlain), false, true, "X", 3},
      {"GZ any case", "a.jsonl.GZ", gzip(signedLine), false, true, "X", 3},
      {"gz of nothing", "a.jsonl.gz", gzip(""), true, false, "", 0},
      {"empty gz", "a.jsonl.gz", "", true, false, "", 0},
      {"damaged gz header", "a.jsonl.gz", "this is not gzip data\n", true, false, "", 0},
      {"gz cut after the first line", "a.jsonl.gz", gzip(signedLine + numbered).substr(0, 1000), false, true, "X", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    writeFile(tmp / c.name, c.content);
    // 4242 matches none of the files' real sizes, which shows that the size is taken from the
    // caller and not measured again.
    RetentionEntry e = readRetentionEntry(tmp.path(), c.name, 4242);
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.size, 4242);
    EXPECT_EQ(e.empty, c.empty);
    EXPECT_EQ(e.isSigned, c.isSigned);
    EXPECT_EQ(e.chainID, c.chainID);
    EXPECT_EQ(e.seq, c.seq);
    // The start is filled in for signed entries only, though the plain line carries a time as
    // well.
    EXPECT_EQ(e.start, c.isSigned ? "2025-03-04 10:00:00.123" : "");
  }
}

TEST(ReadRetentionEntry, UnreadableFileKeepsListedSizeAndIsUnsigned) {
  TempDir tmp;
  // The target has a valid chain line, so following the link would show up as isSigned being true.
  writeFile(tmp / "target", chainLine("2025-03-04 10:00:00.123", "X", "3"));
  fs::create_symlink(tmp / "target", tmp / "link.jsonl");  // not followed
  for (const char* name : {"missing.jsonl", "link.jsonl"}) {
    RetentionEntry e = readRetentionEntry(tmp.path(), name, 77);
    EXPECT_EQ(e.name, name);
    EXPECT_EQ(e.size, 77);
    // Empty files are spared by the plan, so a file that can't be read must not pass for one.
    EXPECT_FALSE(e.empty);
    EXPECT_FALSE(e.isSigned);
  }
}

// The file of the log opened at `hour`:00 on 2025-03-04.
std::string hourly(int hour) {
  char buf[64];
  // The zero-padded hour makes the names sort in time order, so the highest hour in a case is also
  // its newest name.
  std::snprintf(buf, sizeof buf, "app.2025-03-04T%02d-00-00.jsonl", hour);
  return buf;
}

// Stands for an unsigned file: only name and size are set, and its age and place in the order come
// from the name.
RetentionEntry listed(std::string name, int64_t size = 100) { return {.name = std::move(name), .size = size}; }
// The start is the time of this file's own chain line and may disagree with the time in the name;
// several cases depend on that.
RetentionEntry chained(std::string name, std::string id, uint64_t seq, std::string start) {
  return {.name = std::move(name), .size = 100, .isSigned = true, .chainID = std::move(id), .seq = seq,
          .start = std::move(start)};
}

TEST(PlanRetention, Cases) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* label;
    std::vector<RetentionEntry> entries;
    RetentionSettings settings;
    std::string inUse;
    // Names that an earlier attempt failed to delete. They stay on disk and so still count towards
    // the limits, but the plan must not choose them again.
    std::set<std::string> undeletable;
    // The order matters in both lists: the test compares them as sequences, oldest file first.
    Names remove, compress;
  };
  // Five such files make 2000 KiB against a limit of 1024 KiB. Removing two still leaves 1200, so
  // a third must go, which leaves 800.
  const int64_t kib400 = 400 * 1024;
  // MaxFilesToKeep counts files besides the one in use: five files with a limit of 2 lose two and
  // leave three. In the last case four files with a limit of 1 have an excess of two. The oldest
  // can't be deleted, so the second and third go, and the first is compressed as a survivor. In
  // the chain case B starts on 10 January and A on 20 January, so B's sequence 0 and 1 go before
  // A's 0, whatever the hours in their names.
  const Case cases[] = {
      {"within the limits nothing happens",
       {listed(hourly(1)), listed(hourly(2)), listed(hourly(3))},
       {.file = {.MaxFilesToKeep = 2}},
       hourly(3),
       {},
       {},
       {}},
      {"the excess goes oldest first, whatever the listing order",
       {listed(hourly(4)), listed(hourly(2)), listed(hourly(5)), listed(hourly(1)), listed(hourly(3))},
       {.file = {.MaxFilesToKeep = 2}},
       hourly(5),
       {},
       {hourly(1), hourly(2)},
       {}},
      {"keeping none spares the file in use, the newest, empty files and the current segment",
       {listed(hourly(1)), {.name = hourly(2), .empty = true}, chained(hourly(3), "C", 1, "2025-03-04 03:00:00.000"),
        chained(hourly(4), "C", 0, "2025-03-04 03:00:00.000"), listed(hourly(5)), listed(hourly(6))},
       {.file = {.MaxFilesToKeep = 0}, .chain = ChainPosition{"C", 1}},
       hourly(1),
       {},
       {hourly(4), hourly(5)},
       {}},
      {"the total is brought within its limit",
       {listed(hourly(1), kib400), listed(hourly(2), kib400), listed(hourly(3), kib400), listed(hourly(4), kib400),
        listed(hourly(5), kib400)},
       {.file = {.MaxFilesToKeep = 10, .MaxTotalBytes = 1024 * 1024}},
       hourly(5),
       {},
       {hourly(1), hourly(2), hourly(3)},
       {}},
      {"age is judged by when the next file began; a chain file began at its chain line",
       {listed(hourly(10)), listed(hourly(11)), chained("app.2025-03-04T12-30-00.jsonl", "A", 0, "2025-03-04 11:30:00.000"),
        listed(hourly(13))},
       {.file = {.MaxFilesToKeep = 10, .MaxAge = 1h}},
       hourly(13),
       {},
       {hourly(10), hourly(11)},
       {}},
      {"a name without a time goes first",
       {listed(hourly(1)), listed("app.0-no-time.jsonl"), listed(hourly(2))},
       {.file = {.MaxFilesToKeep = 1}},
       hourly(2),
       {},
       {"app.0-no-time.jsonl"},
       {}},
      {"signed files go by their chain's earliest start, each chain in sequence order",
       {chained(hourly(3), "A", 0, "2025-01-20 00:00:00.000"), chained(hourly(4), "A", 1, "2025-01-21 00:00:00.000"),
        chained(hourly(1), "B", 1, "2025-01-11 00:00:00.000"), chained(hourly(2), "B", 0, "2025-01-10 00:00:00.000"),
        listed("app.zzz.jsonl")},
       {.file = {.MaxFilesToKeep = 1}},
       "app.zzz.jsonl",
       {},
       {hourly(2), hourly(1), hourly(3)},
       {}},
      {"compression takes unprotected survivors not yet compressed",
       {listed(hourly(1) + ".GZ"), listed(hourly(2) + ".gz"), listed(hourly(3)), {.name = hourly(4), .empty = true},
        listed(hourly(5)), listed(hourly(6)), listed(hourly(7))},
       {.file = {.MaxFilesToKeep = 10, .GzipOnRotation = true}},
       hourly(6),
       {},
       {},
       {hourly(3), hourly(5)}},
      {"a file that could not be deleted is passed by: the next goes instead and the kept one is compressed",
       {listed(hourly(1)), listed(hourly(2)), listed(hourly(3)), listed(hourly(4))},
       {.file = {.MaxFilesToKeep = 1, .GzipOnRotation = true}},
       hourly(4),
       {hourly(1)},
       {hourly(2), hourly(3)},
       {hourly(1)}},
  };
  // Chosen for the age case with its limit of one hour. The 10:00 file is judged by 11:00 (2 h 10
  // min ago) and the 11:00 file by the chain start at 11:30 (1 h 40 min ago), so both go. The
  // chain file is judged by 13:00, ten minutes ago, and stays.
  const TimePoint now = utc(2025, 3, 4, 13, 10, 0);
  for (const auto& c : cases) {
    RetentionPlan plan = planRetention(c.entries, c.settings, c.inUse, now, c.undeletable);
    EXPECT_EQ(plan.remove, c.remove) << c.label;
    EXPECT_EQ(plan.compress, c.compress) << c.label;
  }
}

// A log directory filled by hand: each file gets `content` and the link points at `inUse`.
struct LogDir {
  TempDir tmp;
  // In the order of the add calls. left() reports in that order too, so expected lists must follow
  // it.
  std::vector<std::string> names;

  void add(const std::string& name, const std::string& content) {
    writeFile(tmp / name, content);
    names.push_back(name);
  }
  // The target is a bare file name, which resolves relative to the directory holding the link.
  void link(const std::string& target) { fs::create_symlink(target, tmp / "app.jsonl"); }
  // MaxFilesToKeep is left at its default, and KeepZeroDeletesAllButProtectedFiles depends on that
  // being zero.
  RetentionSettings settings() const { return RetentionSettings{.file = {.LogDir = tmp.path()}}; }
  // After a first run the list still holds names already deleted. Tests that clean repeatedly rely
  // on those not counting as files.
  void clean(const RetentionSettings& s) { fileCleaner(s, tmp / "app.jsonl", names); }
  // Sees only files that were added by name. A new ".gz" file doesn't appear here, so the
  // compression test lists the directory instead.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (const auto& n : names)
      if (fs::exists(tmp / n)) out.push_back(n);
    return out;
  }
};

TEST(FileCleaner, KeepZeroDeletesAllButProtectedFiles) {
  LogDir d;
  d.add("app.2025-01-01T00-00-00.jsonl", kPlain);                                          // in use
  d.add("app.2025-01-02T00-00-00.jsonl", "");                                              // empty
  d.add("app.2025-01-03T00-00-00.jsonl", chainLine("2025-01-03 00:00:00.000", "C", "1"));  // current segment
  d.add("app.2025-01-04T00-00-00.jsonl", chainLine("2025-01-03 00:00:00.000", "C", "0"));  // same chain, older
  d.add("app.2025-01-05T00-00-00.jsonl", kPlain);
  d.add("app.2025-01-06T00-00-00.jsonl.gz", "garbage");  // damaged header counts as empty
  d.add("app.2025-01-07T00-00-00.jsonl", kPlain);        // newest name
  d.add("app.0-no-time.jsonl", kPlain);
  // Puts the file with the oldest dated name in use, so that nothing but the link can be what
  // saves it.
  d.link("app.2025-01-01T00-00-00.jsonl");
  auto s = d.settings();
  // Protects just sequence 1 of chain C. Sequence 0 has the same chain and start time but is a
  // finished segment, so it is deleted.
  s.chain = ChainPosition{"C", 1};
  d.clean(s);
  EXPECT_EQ(d.left(), (std::vector<std::string>{"app.2025-01-01T00-00-00.jsonl", "app.2025-01-02T00-00-00.jsonl",
                                                "app.2025-01-03T00-00-00.jsonl", "app.2025-01-06T00-00-00.jsonl.gz",
                                                "app.2025-01-07T00-00-00.jsonl"}));
}

TEST(FileCleaner, OrderKeepsSignedChainsTogetherAndNamesWithoutTimeFirst) {
  LogDir d;
  // Names deliberately disagree with the chains' own order.
  d.add("app.2025-01-03T00-00-00.jsonl", chainLine("2025-01-20 00:00:00.000", "A", "0"));
  d.add("app.2025-01-04T00-00-00.jsonl", chainLine("2025-01-21 00:00:00.000", "A", "1"));
  d.add("app.2025-01-01T00-00-00.jsonl", chainLine("2025-01-11 00:00:00.000", "B", "1"));
  d.add("app.2025-01-02T00-00-00.jsonl", chainLine("2025-01-10 00:00:00.000", "B", "0"));
  d.add("app.2025-01-05T00-00-00.jsonl", kPlain);
  d.add("app.2025-01-15T00-00-00.jsonl", kPlain);
  d.add("app.zz-no-time.jsonl", kPlain);
  d.add("app.zzz-newest.jsonl", kPlain);  // greatest name: never deleted

  // With an excess of exactly one, each run deletes the oldest file that is left.
  std::vector<std::string> order;
  // Ends when one file is left, since the newest name is spared even with a limit of 0.
  for (size_t n = d.names.size(); n > 1; --n) {
    auto before = d.left();
    auto s = d.settings();
    // One file is spared on top of the limit, so a limit of two below the count gives an excess of
    // one. With 8 files the limit is 6, 7 remain and a single name is added to the order.
    s.file.MaxFilesToKeep = static_cast<int>(before.size()) - 2;
    d.clean(s);
    auto after = d.left();
    ASSERT_EQ(after.size() + 1, before.size());
    for (const auto& name : before)
      if (std::find(after.begin(), after.end(), name) == after.end()) order.push_back(name);
  }
  // Unsigned files and whole chains share one timeline, a chain standing at its earliest start: 5
  // January, chain B at 10 January, 15 January, chain A at 20 January. Inside B, sequence 0 goes
  // first although its name is the later one.
  EXPECT_EQ(order, (std::vector<std::string>{"app.zz-no-time.jsonl", "app.2025-01-05T00-00-00.jsonl",
                                             "app.2025-01-02T00-00-00.jsonl", "app.2025-01-01T00-00-00.jsonl",
                                             "app.2025-01-15T00-00-00.jsonl", "app.2025-01-03T00-00-00.jsonl",
                                             "app.2025-01-04T00-00-00.jsonl"}));
}

TEST(FileCleaner, MaxTotalBytesDeletesOldestUntilWithinLimit) {
  LogDir d;
  // fileCleaner receives only names, so the sizes have to be real on disk. Each file is padded to
  // exactly 400 KiB, and the two newest, 800 KiB together, are what fits into 1 MiB.
  for (int day = 1; day <= 5; ++day) {
    d.add("app.2025-01-0" + std::to_string(day) + "T00-00-00.jsonl",
          kPlain + std::string(400 * 1024 - kPlain.size(), 'x'));
  }
  auto s = d.settings();
  s.file.MaxFilesToKeep = 10;
  s.file.MaxTotalBytes = 1024 * 1024;
  d.clean(s);
  EXPECT_EQ(d.left(), (std::vector<std::string>{"app.2025-01-04T00-00-00.jsonl", "app.2025-01-05T00-00-00.jsonl"}));
}

TEST(FileCleaner, MaxAgeJudgesAFileByItsSuccessorsBeginning) {
  LogDir d;
  d.add("app.2025-03-04T10-00-00.jsonl", kPlain);
  d.add("app.2025-03-04T11-00-00.jsonl", kPlain);
  // Signed: began at its chain line's time (11:30), not at the time in its name.
  d.add("app.2025-03-04T12-30-00.jsonl", chainLine("2025-03-04 11:30:00.000", "A", "0"));
  d.add("app.2025-03-04T13-00-00.jsonl", kPlain);  // newest: never judged by age
  auto s = d.settings();
  s.file.MaxFilesToKeep = 10;
  s.file.MaxAge = 1h;
  s.now = utc(2025, 3, 4, 13, 10, 0);
  d.clean(s);
  EXPECT_EQ(d.left(), (std::vector<std::string>{"app.2025-03-04T12-30-00.jsonl", "app.2025-03-04T13-00-00.jsonl"}));

  // Long after, only the newest is left.
  s.now = utc(2025, 3, 5, 0, 0, 0);
  // The 12:30 file is now judged by its successor's start at 13:00, eleven hours ago, and goes.
  // The last file has no successor and stays.
  d.clean(s);
  EXPECT_EQ(d.left(), (std::vector<std::string>{"app.2025-03-04T13-00-00.jsonl"}));
}

// A successor named for a far-future time began after now, not long ago.
TEST(FileCleaner, MaxAgeWithAFarFutureSuccessorKeepsTheFile) {
  for (const char* future : {"app.2263-01-01T00-00-00.jsonl", "app.2999-01-01T00-00-00.jsonl"}) {
    LogDir d;
    d.add("app.2025-03-04T10-00-00.jsonl", kPlain);
    d.add(future, kPlain);
    auto s = d.settings();
    s.file.MaxFilesToKeep = 10;
    s.file.MaxAge = 1h;
    // Three hours after the first file's own time, well past the one-hour limit. Only its
    // successor's start, still in the future, keeps it.
    s.now = utc(2025, 3, 4, 13, 0, 0);
    d.clean(s);
    EXPECT_EQ(d.left(), (std::vector<std::string>{"app.2025-03-04T10-00-00.jsonl", future}));
  }
}

TEST(FileCleaner, GzipCompressesUnprotectedSurvivorsAndLeavesGzAlone) {
  LogDir d;
  const std::string line = chainLine("2025-01-01 00:00:00.000", "Z", "0");
  d.add("app.2025-01-01T00-00-00.jsonl.GZ", gzip(line));
  d.add("app.2025-01-02T00-00-00.jsonl", kPlain + "second\n");
  d.add("app.2025-01-03T00-00-00.jsonl", kPlain);  // newest
  ::chmod((d.tmp / "app.2025-01-02T00-00-00.jsonl").c_str(), 0640);
  auto s = d.settings();
  s.file.MaxFilesToKeep = 10;
  s.file.GzipOnRotation = true;
  d.clean(s);
  // The ".GZ" name is unchanged and the newest file is still plain. A successful compression also
  // leaves neither the source nor a temporary file behind.
  EXPECT_EQ(listDir(d.tmp.path()),
            (std::vector<std::string>{"app.2025-01-01T00-00-00.jsonl.GZ", "app.2025-01-02T00-00-00.jsonl.gz",
                                      "app.2025-01-03T00-00-00.jsonl"}));
  EXPECT_EQ(gunzipFile(d.tmp / "app.2025-01-02T00-00-00.jsonl.gz"), kPlain + "second\n");
  // One decompression gives back the line, so the file wasn't compressed a second time.
  EXPECT_EQ(gunzipFile(d.tmp / "app.2025-01-01T00-00-00.jsonl.GZ"), line);
  struct stat st {};
  ASSERT_EQ(::stat((d.tmp / "app.2025-01-02T00-00-00.jsonl.gz").c_str(), &st), 0);
  // The compressed copy must carry the source's permission bits, or a log could become readable to
  // more users than before.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The rotating writer and the retention together, as the logger wires them.
struct RotatingLog {
  // Declared before the writer, so it is destroyed after it and the directory outlives the writer.
  TempDir tmp;
  RetentionSettings settings;
  // Shared with the writer's time callback, which keeps its own pointer to the same moment.
  std::shared_ptr<TimePoint> clock = std::make_shared<TimePoint>(utc(2025, 3, 4, 10, 0, 0));
  std::unique_ptr<FileWriter> writer;

  explicit RotatingLog(RetentionSettings s, int64_t maxSize) : settings(std::move(s)) {
    // Has to come before the writer is built: the retention hook takes a copy of the settings
    // there, and later changes to this member don't reach it.
    settings.file.LogDir = tmp.path();
    writer = std::make_unique<FileWriter>(FileWriterConfig{
        .linkPath = tmp / "app.jsonl",
        .maxSize = maxSize,
        .backups = settings.file.MaxFilesToKeep,
        .hooks = {.retention = [s = settings](const std::string& link, int,
                                              const std::vector<std::string>& files) { fileCleaner(s, link, files); }},
        .now =
            [c = clock] {
              // Returns the current moment and then moves the clock on by a minute, so successive
              // files get distinct names: 10-00-00, 10-01-00 and so on.
              TimePoint t = *c;
              *c += 1min;
              return t;
            },
    });
  }
  // Leaves out the "app.jsonl" link, so that the counts are of log files alone.
  std::vector<std::string> files() const {
    auto all = listDir(tmp.path());
    all.erase(std::remove(all.begin(), all.end(), "app.jsonl"), all.end());
    return all;
  }
};

TEST(FileCleaner, SteadyStreamKeepsTenOlderFiles) {
  // A line is 41 bytes with its line feed, so one stays under the limit of 50 and two, 82 bytes,
  // exceed it.
  RotatingLog log({.file = {.MaxFilesToKeep = 10}}, 50);
  const std::string line(40, 'x');
  // Every second line crosses the limit and starts a new file.
  auto writeTwo = [&] {
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(log.writer->writeLine(SeverityInfo, line + "\n"));
    // Cleaning runs in the background. Without this wait the directory could be listed before the
    // excess file is gone.
    log.writer->waitBackground();
  };
  // Leaves ten older files plus the open one, which is exactly the limit, so nothing has been
  // deleted yet.
  for (int file = 1; file <= 10; ++file) writeTwo();  // the 11th file is open now
  ASSERT_EQ(log.files().size(), 11u);
  EXPECT_EQ(log.files().front(), "app.2025-03-04T10-00-00.jsonl");

  // The new file makes eleven older ones, so the one from 10:00 is deleted and the names now run
  // from 10-01 to 10-11.
  writeTwo();  // the 12th
  auto files = log.files();
  ASSERT_EQ(files.size(), 11u);
  EXPECT_EQ(files.front(), "app.2025-03-04T10-01-00.jsonl");
  EXPECT_EQ(files.back(), "app.2025-03-04T10-11-00.jsonl");
}

TEST(FileCleaner, GzipOnRotationReplacesThePreviousFile) {
  // The size limit of 0 causes no rotation after the first line, so the explicit rotate() call
  // decides when the file changes.
  RotatingLog log({.file = {.MaxFilesToKeep = 5, .GzipOnRotation = true}}, 0);
  ASSERT_FALSE(log.writer->writeLine(SeverityInfo, kPlain));
  log.writer->waitBackground();
  // The only file is the one in use, so it isn't compressed even though compression is on.
  EXPECT_EQ(log.files(), (std::vector<std::string>{"app.2025-03-04T10-00-00.jsonl"}));

  ASSERT_FALSE(log.writer->rotate());
  ASSERT_FALSE(log.writer->writeLine(SeverityInfo, "next\n"));
  log.writer->waitBackground();
  EXPECT_EQ(log.files(),
            (std::vector<std::string>{"app.2025-03-04T10-00-00.jsonl.gz", "app.2025-03-04T10-01-00.jsonl"}));
  EXPECT_EQ(gunzipFile(log.tmp / "app.2025-03-04T10-00-00.jsonl.gz"), kPlain);
}

TEST(TryGzipFile, ConcurrentRunsOnOneFileLeaveOneCompleteCopy) {
  TempDir tmp;
  std::string content;
  // About 2.3 MB, to keep each run busy long enough for the threads to overlap.
  for (int i = 0; i < 200000; ++i) content += "line " + std::to_string(i) + "\n";
  writeFile(tmp / "a.jsonl", content);
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) runs.emplace_back([&] { tryGzipFile(tmp / "a.jsonl"); });
  for (auto& t : runs) t.join();
  // A single name left means that runs which lost the race neither left a temporary file nor
  // harmed the finished copy.
  EXPECT_EQ(listDir(tmp.path()), (std::vector<std::string>{"a.jsonl.gz"}));
  EXPECT_EQ(gunzipFile(tmp / "a.jsonl.gz"), content);
}

TEST(TryGzipFile, PlantedLinksAreNeverFollowed) {
  struct Case {
    const char* label;
    const char* linkName;  // where the link to the victim is planted
    const char* source;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The temporary name is taken by a link: no compression, the source stays.
      {"at .gz.tmp", "a.jsonl.gz.tmp", "a.jsonl", {"a.jsonl", "a.jsonl.gz.tmp", "victim"}},
      // The destination is a link: it is replaced by the compressed file.
      {"at .gz", "a.jsonl.gz", "a.jsonl", {"a.jsonl.gz", "victim"}},
      // The source itself is a link: nothing is read or removed.
      {"as source", "b.jsonl", "b.jsonl", {"a.jsonl", "b.jsonl", "victim"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    writeFile(tmp / "victim", "secret\n");
    writeFile(tmp / "a.jsonl", "log\n");
    // The link points at a file outside the compression's business. Reading through it would copy
    // that content into a log archive, and writing through it would overwrite the file.
    fs::create_symlink(tmp / "victim", tmp / c.linkName);
    tryGzipFile(tmp / c.source);
    EXPECT_EQ(listDir(tmp.path()), c.want);
    // Checked in each case, as the listing alone would not reveal a target that was overwritten in
    // place.
    EXPECT_EQ(readFile(tmp / "victim"), "secret\n");
  }
}

TEST(TryGzipFile, StaleTemporaryFileIsReplaced) {
  TempDir tmp;
  writeFile(tmp / "a.jsonl", "log\n");
  // An ordinary file under the temporary name is a leftover and must not block compression, unlike
  // a link under that name, which stops it. The leftover bytes must not end up in the result
  // either.
  writeFile(tmp / "a.jsonl.gz.tmp", "half a stream from an earlier run");
  tryGzipFile(tmp / "a.jsonl");
  EXPECT_EQ(listDir(tmp.path()), (std::vector<std::string>{"a.jsonl.gz"}));
  EXPECT_EQ(gunzipFile(tmp / "a.jsonl.gz"), "log\n");
}

}  // namespace
}  // namespace loglib
