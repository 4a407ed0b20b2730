/*
 * Drives the logger from outside: a test builds one with New, chains fields onto entries, writes
 * them, closes the logger and compares the text that reached the destination. Recorder keeps that
 * text in memory, Blocker plays a destination that hangs, and Redirect sends a standard stream to
 * a file; other tests read real files in a temporary folder. Lines travel through a writer task
 * and do not arrive within Write, so tests look at them after Close, except the idle-file test,
 * which polls because closing would hide what it checks.
 */
#include "loglib/logger.h"

#include "loglib/line.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/error_matchers.h"
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

namespace loglib {
namespace {

using ovtest::TempDir;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A caller's writer that records everything and counts closes.
class Recorder : public ByteWriter {
 public:
  // The flag is what closable() reports, and closes() then shows whether the pipeline closed the
  // writer and how often.
  explicit Recorder(bool closable = false) : closable_(closable) {}
  utilz::Error write(std::string_view b) override {
    // The writer task appends while a test may be reading text(), as the idle-file test does
    // before it closes the logger.
    std::lock_guard lk(mu_);
    text_ += b;
    return {};
  }
  bool closable() const override { return closable_; }
  utilz::Error close() override {
    closes_.fetch_add(1);
    return {};
  }
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Works on the copy that text() returns. That call takes mu_ itself, so holding the lock here
    // as well would lock a non-recursive mutex twice.
    std::istringstream in(text());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  int closes() const { return closes_.load(); }

 private:
  bool closable_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::string text_;
  std::atomic<int> closes_{0};
};

// A destination that blocks inside its first write until interrupted, as a hung server does.
class Blocker : public ByteWriter, public Interrupter {
 public:
  // Announces the write first and then sleeps. The wait gives up mu_, which lets waitEntered() and
  // Interrupt() get in. interrupted_ is never reset, so writes after an interrupt fail at once
  // instead of blocking again.
  utilz::Error write(std::string_view) override {
    std::unique_lock lk(mu_);
    ++writes_;
    entered_.notify_all();
    cv_.wait(lk, [&] { return interrupted_; });
    return utilz::Error("interrupted");
  }
  void Interrupt() override {
    std::lock_guard lk(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  // Tests call this before queuing more lines, so that the first line is known to be inside
  // write() and no longer waiting in the queue. It returns at once if the write has already begun,
  // because it checks the count and does not depend on catching the notification.
  void waitEntered() {
    std::unique_lock lk(mu_);
    entered_.wait(lk, [&] { return writes_ > 0; });
  }

 private:
  std::mutex mu_;
  // Two conditions share mu_: cv_ wakes the blocked write, entered_ wakes the test waiting for
  // that write to start.
  std::condition_variable cv_, entered_;
  int writes_ = 0;
  bool interrupted_ = false;
};

// Uses EXPECT because the ASSERT macros return without a value and so do not compile in a function
// that returns one. A failed New is recorded as a test failure and yields null.
std::shared_ptr<Logger> mustNew(std::string_view name, std::vector<LoggerOption> opts) {
  auto r = New(name, opts);
  EXPECT_THAT(r, ovtest::IsOk());
  return r.ok() ? r.value() : nullptr;
}

// A logger writing raw JSON lines into a recorder.
std::shared_ptr<Logger> rawLogger(const std::shared_ptr<Recorder>& rec, Severity sev = SeverityTrace) {
  // The default threshold is trace, so entries of the five named levels pass unless a test asks
  // for less.
  return mustNew("svc", {OptDestination(DstCustomRaw), OptRawWriter(rec), OptSeverity(sev)});
}

SyslogOptions syslogTo(std::string network, std::string address) {
  SyslogOptions o;
  o.Network = std::move(network);
  o.Address = std::move(address);
  return o;
}

// The callback runs after LogDir is set, so it can adjust the other fields or override the folder.
// The default is an empty function, which would throw if called, hence the test before the call.
FileOptions fileIn(std::string dir, const std::function<void(FileOptions&)>& more = nullptr) {
  FileOptions o;
  o.LogDir = std::move(dir);
  if (more) more(o);
  return o;
}

// The stamp takes 23 characters, as in 2025-03-04 10:11:10.007, which is the {23} in the console
// patterns further down.
const std::regex kTimePrefix(R"(^\{"time":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}",)");

// The line after its time stamp, checking the stamp's layout.
std::string afterTime(const std::string& line) {
  EXPECT_TRUE(std::regex_search(line, kTimePrefix)) << line;
  // Skipping three characters drops the quote and comma after the stamp and also the quote that
  // opens "level", which is why the expected texts begin with level": and no quote in front. If
  // the field is missing, the whole line comes back and the caller's comparison shows it. Only the
  // first stamp is removed, so the input should hold a single line.
  const size_t p = line.find("\",\"level\"");
  return p == std::string::npos ? line : line.substr(p + 3);
}

TEST(Logger, SanitizeSoftwareName) {
  // ASCII letters, digits, dash, dot and underscore stay and the other bytes in these cases are
  // dropped, including both bytes of an accented letter. If nothing is left the name becomes
  // "log".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "log"}, {"/ \t", "log"}, {"my app/1", "myapp1"}, {"A-z.0_9", "A-z.0_9"}, {"\xc3\xa9t\xc3\xa9", "t"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeSoftwareName(c.in), c.want) << c.in;

  // New applies the same cleaning to the name it is given, as the service field shows.
  auto rec = std::make_shared<Recorder>();
  auto lg = mustNew("my app/1", {OptDestination(DstCustomRaw), OptRawWriter(rec)});
  lg->Inf()->Write();
  lg->Close();
  EXPECT_EQ(afterTime(rec->text()), "level\":\"info\",\"service\":\"myapp1\"}\n");
}

TEST(Logger, LineFormatOfEverySetter) {
  auto rec = std::make_shared<Recorder>();
  auto lg = rawLogger(rec);
  const std::vector<std::string> none, two = {"a'", "<b>"};
  // Fields appear in the order of the calls. An empty Tag, Strs, Error or Comment adds no field at
  // all, whereas an empty Str is kept as "empty":"". Keys are not checked for duplicates: the last
  // Str adds a second "tag" beside the one from Tag.
  lg->Inf()
      ->Svc("installer")
      .Fn("installFiles")
      .Tag("")
      .Tag("+entry")
      .Str("empty", "")
      .Strs("none", none)
      .Strs("two", two)
      .Bool("yes", true)
      .Bool("no", false)
      .Num("n", 42)
      .Dur("took", 1500us)
      .Error(utilz::Error())
      .Error(utilz::Error("open x: denied"))
      .Comment("")
      .Comment("Copying %s (%d bytes, %t, %v)", "f\n", 7, false, utilz::Error("e"))
      .Str("tag", "again")
      .Write();
  lg->Close();
  // The third piece needs the x delimiter because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string early. The \n after "Copying f" is the escape
  // written for the line feed passed to %s, not a real line break.
  EXPECT_EQ(afterTime(rec->text()),
            R"(level":"info","service":"svc","subsystem":"installer","fn":"installFiles","tag":"+entry",)"
            R"("empty":"","two":["a\u0027","\u003cb>"],"yes":true,"no":false,"n":42,"took":1.500000,)"
            R"x("error":"open x: denied","comment":"Copying f\n (7 bytes, false, e)","tag":"again"})x"
            "\n");
}

TEST(Logger, CommentWithoutArgumentsStillPassesTheFormatter) {
  auto rec = std::make_shared<Recorder>();
  auto lg = rawLogger(rec);
  // Even with no arguments a doubled percent comes out single, so a caller who wants one percent
  // sign must write two.
  lg->Inf()->Comment("100%% done").Write();
  lg->Close();
  EXPECT_NE(rec->text().find(R"("comment":"100% done")"), std::string::npos) << rec->text();
}

// Comments are formatted straight into the line when their verbs allow it; every form must come
// out as the general formatter fills it, escaped like any string.
TEST(Logger, CommentsMatchTheFormatter) {
  const utilz::Error err("e<1>");
  // Each case pairs a Comment call with the Sprintf result for the same format and arguments. The
  // last two are deliberate mismatches, with a missing argument, swapped types and a lone percent
  // at the end, which must come out just as Sprintf renders them.
  struct Case {
    std::function<LogEntry&(LogEntry&)> comment;
    std::string filled;
  } cases[] = {
      {[](LogEntry& e) -> auto& { return e.Comment("Copying %s to %s", "ov-webrest", "/opt/x/bin"); },
       utilz::Sprintf("Copying %s to %s", "ov-webrest", "/opt/x/bin")},
      {[](LogEntry& e) -> auto& { return e.Comment("it's <%s>\n%v", "a\"b\\", "c'"); },
       utilz::Sprintf("it's <%s>\n%v", "a\"b\\", "c'")},
      {[](LogEntry& e) -> auto& { return e.Comment("%d %d %v %s %d", -12, 34u, int64_t{-1} << 63, 5, "text"); },
       utilz::Sprintf("%d %d %v %s %d", -12, 34u, int64_t{-1} << 63, 5, "text")},
      {[](LogEntry& e) -> auto& { return e.Comment("%t/%v/%s 100%%", true, false, true); },
       utilz::Sprintf("%t/%v/%s 100%%", true, false, true)},
      // Forms left to the general formatter.
      {[&](LogEntry& e) -> auto& { return e.Comment("%5d|%-3s|%q|%v|%v", 7, "a", "q\"", err, 0.5); },
       utilz::Sprintf("%5d|%-3s|%q|%v|%v", 7, "a", "q\"", err, 0.5)},
      {[](LogEntry& e) -> auto& { return e.Comment("%s and %s", "one"); }, utilz::Sprintf("%s and %s", "one")},
      {[](LogEntry& e) -> auto& { return e.Comment("%t %d end %", "x", true); }, utilz::Sprintf("%t %d end %", "x", true)},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    auto lg = rawLogger(rec);
    EntryPtr e = lg->Inf();
    // Fields on both sides of the comment show that it leaves the line in order: its string is
    // closed, the next comma is in place and no neighbour is overwritten.
    c.comment(e->Str("before", "x")).Str("after", "y").Write();
    lg->Close();
    std::string want = R"("before":"x","comment":)";
    // Sprintf gives unescaped text, so the expected value is escaped here in the same way as other
    // strings in a line.
    appendJSONString(want, c.filled);
    want += R"(,"after":"y"})";
    want += '\n';
    EXPECT_NE(rec->text().find(want), std::string::npos) << rec->text() << "\nwant " << want;
  }
}

// Entries and their line buffers are reused: a reused entry starts empty whatever its previous
// use left (a longer line, an unwritten line, a buffer grown past the pooled size), also when
// entries end on other threads than the one that made them.
TEST(Logger, ReusedEntriesStartClean) {
  auto rec = std::make_shared<Recorder>();
  auto lg = rawLogger(rec);
  const std::string big(100000, 'b');
  lg->Inf()->Str("long", "a long value that leaves bytes behind").Write();
  lg->Inf()->Str("k", "1").Write();
  { EntryPtr unwritten = lg->Inf(); std::ignore = unwritten->Str("never", "written"); }
  lg->Inf()->Str("big", big).Write();
  lg->Inf()->Str("k", "2").Write();
  // Begun on this thread, then finished, written and released on another.
  EntryPtr elsewhere = lg->Wrn();
  std::ignore = elsewhere->Str("made", "here");
  // Joining at once fixes the order of the lines, so "k":"3" comes before "k":"4" and the list
  // below can be compared by index.
  std::thread([&] {
    elsewhere->Str("ended", "there").Write();
    elsewhere.reset();
    lg->Inf()->Str("k", "3").Write();  // this thread's cache, torn down when it ends
  }).join();
  lg->Inf()->Str("k", "4").Write();
  lg->Close();
  const auto lines = rec->lines();
  // Eight entries are made, but the one that is never written must leave no line.
  ASSERT_EQ(lines.size(), 7u) << rec->text();
  const std::string want[] = {
      R"(level":"info","service":"svc","long":"a long value that leaves bytes behind"})",
      R"(level":"info","service":"svc","k":"1"})",
      R"(level":"info","service":"svc","big":")" + big + "\"}",
      R"(level":"info","service":"svc","k":"2"})",
      R"(level":"warn","service":"svc","made":"here","ended":"there"})",
      R"(level":"info","service":"svc","k":"3"})",
      R"(level":"info","service":"svc","k":"4"})",
  };
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(afterTime(lines[i]), want[i]) << "line " << i;
}

TEST(Logger, NumEncodings) {
  auto rec = std::make_shared<Recorder>();
  auto lg = rawLogger(rec);
  const char* text = "seven";
  // The 8-bit values must print as numbers and not as characters. A bool, a pointer to text and a
  // null pointer are not numbers and give the string "NAN", which differs from "NaN", the form of
  // a floating-point not-a-number. Whole doubles lose their fraction, so 3.0 is written as 3.
  lg->Inf()
      ->Num("i8", int8_t{-5})
      .Num("u8", uint8_t{200})
      .Num("i16", int16_t{-300})
      .Num("u16", uint16_t{60000})
      .Num("i32", int32_t{-70000})
      .Num("u32", uint32_t{4000000000u})
      .Num("i64", INT64_MIN)
      .Num("u64", UINT64_MAX)
      .Num("word", size_t{9})
      .Num("sword", ptrdiff_t{-9})
      .Num("f32", 0.5f)
      .Num("whole", 3.0)
      .Num("half", 0.5)
      .Num("big", 1e21)
      .Num("nan", std::nan(""))
      .Num("bool", true)
      .Num("text", text)
      .Num("missing", nullptr)
      .Write();
  lg->Close();
  EXPECT_EQ(afterTime(rec->text()),
            R"(level":"info","service":"svc","i8":-5,"u8":200,"i16":-300,"u16":60000,"i32":-70000,)"
            R"("u32":4000000000,"i64":-9223372036854775808,"u64":18446744073709551615,"word":9,"sword":-9,)"
            R"("f32":0.5,"whole":3,"half":0.5,"big":1e+21,"nan":"NaN","bool":"NAN","text":"NAN","missing":"NAN"})"
            "\n");
}

TEST(Logger, DurationsOfTheSetter) {
  auto rec = std::make_shared<Recorder>();
  auto lg = rawLogger(rec);
  lg->Inf()->Dur("a", 1500us).Dur("b", 2s).Dur("c", -3ms).Write();
  lg->Close();
  // The value stays an unquoted JSON number in milliseconds: 1500us is 1.500000, while 2s is plain
  // 2000.
  EXPECT_NE(rec->text().find(R"("a":1.500000,"b":2000,"c":-3})"), std::string::npos) << rec->text();
}

TEST(Logger, SeverityThresholdAndLevelNames) {
  struct Case {
    Severity threshold;
    // Seven entries are made per case, yet the trace threshold lists six levels. Of the two
    // severities outside the named range, one leaves no line and the other is written as info,
    // even when the threshold is error.
    std::string want;  // the levels written by Trc, Dbg, Inf, Wrn, Err, Sev(6), Sev(0)
  } cases[] = {
      {SeverityTrace, "trace debug info warn error info "},
      {SeverityDebug, "debug info warn error info "},
      {SeverityInfo, "info warn error info "},
      {SeverityWarn, "warn error info "},
      {SeverityError, "error info "},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    auto lg = rawLogger(rec, c.threshold);
    // Elements of an initializer list are const and cannot be moved out, so each handle gives up
    // its raw pointer here and the loop wraps it in an EntryPtr again, which then owns it. All
    // seven entries exist before the first one is written.
    for (auto* e :
         {lg->Trc().release(), lg->Dbg().release(), lg->Inf().release(), lg->Wrn().release(), lg->Err().release(),
          lg->Sev(static_cast<Severity>(6)).release(), lg->Sev(SeverityNone).release()}) {
      EntryPtr entry(e);
      entry->Str("k", "v").Write();
    }
    lg->Close();
    std::string got;
    for (const auto& l : rec->lines()) {
      // A match holds iterators into the searched string. That string is l, which outlives the
      // lambda, so m[1] is still valid after the return.
      const std::smatch m = [&] {
        std::smatch mm;
        std::regex_search(l, mm, std::regex(R"x("level":"(\w+)")x"));
        return mm;
      }();
      got += m[1].str() + " ";
    }
    EXPECT_EQ(got, c.want) << "threshold " << c.threshold;
  }
}

TEST(Logger, DroppedEntryDoesNothing) {
  auto rec = std::make_shared<Recorder>();
  auto lg = rawLogger(rec, SeverityInfo);
  // An entry below the threshold is still a usable object and not null, so callers can chain
  // setters without a check.
  EntryPtr e = lg->Dbg();
  EXPECT_FALSE(e->active());
  e->Str("k", "v").Num("n", 1).Comment("x %s", "y").Write();
  // This entry passes the threshold but is destroyed without Write, so it leaves no text either.
  EXPECT_TRUE(lg->Inf()->active());
  lg->Close();
  EXPECT_EQ(rec->text(), "");
}

TEST(Logger, WriteTwiceWritesOnce) {
  auto rec = std::make_shared<Recorder>();
  auto lg = rawLogger(rec);
  EntryPtr e = lg->Inf();
  e->Str("k", "v").Write();
  // The handle outlives the first Write, so calls on it remain legal, but neither the new field
  // nor the second Write has an effect.
  e->Str("late", "x").Write();
  lg->Close();
  ASSERT_EQ(rec->lines().size(), 1u);
  EXPECT_EQ(rec->text().find("late"), std::string::npos);
}

TEST(Logger, ValidationMessages) {
  auto w = std::make_shared<Recorder>();
  const std::string secret = "s3cret";
  // Each case names only the options that matter and leaves the rest at their defaults. The chain
  // cases fail because OptChainRequired is set; the next test passes a secret with syslog and W3C
  // without it, and New accepts that. The W3C case with a folder expects the message about the
  // format, not one about the folder.
  struct Case {
    std::string name;
    std::vector<LoggerOption> opts;
    std::string want;
  } cases[] = {
      {"severity none", {OptSeverity(SeverityNone)}, "severity level must be set, and cannot be set to SeverityNone"},
      {"severity 6",
       {OptSeverity(static_cast<Severity>(6))},
       "severity level must be set to one of the predefined values"},
      {"severity -1",
       {OptSeverity(static_cast<Severity>(-1))},
       "severity level must be set to one of the predefined values"},
      {"destination 8",
       {OptDestination(static_cast<Destination>(8))},
       "log destination must be set to one of the predefined values"},
      {"destination -1",
       {OptDestination(static_cast<Destination>(-1))},
       "log destination must be set to one of the predefined values"},
      {"file without dir", {OptDestination(DstFile)}, "log directory must be set when logging to file"},
      {"syslog without network",
       {OptDestination(DstSyslog), OptSyslogOptions(syslogTo("", "a:1"))},
       "network must be set when logging to syslog"},
      {"syslog without address",
       {OptDestination(DstSyslog), OptSyslogOptions(syslogTo("udp", ""))},
       "address must be set when logging to syslog"},
      {"custom without writer",
       {OptDestination(DstCustom)},
       "the OptIOWriter setter must be used when logging to custom writer"},
      {"raw without writer",
       {OptDestination(DstCustomRaw)},
       "the OptIOWriter setter must be used when logging to custom writer"},
      {"single file without path",
       {OptDestination(DstSingleFile)},
       "file path must be set when using DstSingleFile; use OptSingleFile"},
      {"chain required with syslog",
       {OptDestination(DstSyslog), OptSyslogOptions(syslogTo("udp", "a:1")), OptChainSignature(secret),
        OptChainRequired(true)},
       "chain signature is not supported with DstSyslog"},
      {"chain required with W3C",
       {OptDestination(DstFile), OptFileOptions(fileIn("/nonexistent")), OptFormatW3C(true), OptChainSignature(secret),
        OptChainRequired(true)},
       "chain signature is not supported with W3C format"},
      {"key function required with W3C",
       {OptFormatW3C(true), OptChainKeyForFile([](const std::string&, uint64_t) { return std::string("k"); }),
        OptChainRequired(true)},
       "chain signature is not supported with W3C format"},
  };
  for (const auto& c : cases) {
    auto r = New("v", c.opts);
    EXPECT_THAT(r, ovtest::HasMessage(c.want)) << c.name;
  }
}

TEST(Logger, OutputsThatAreNeverSignedIgnoreTheSecret) {
  TempDir dir;
  // New must succeed for each of these, with ChainSignatureActive reporting that no signing takes
  // place. UDP has no handshake, so the syslog case needs no server listening on its port.
  for (auto opts : std::vector<std::vector<LoggerOption>>{
           {OptDestination(DstDiscard), OptChainSignature("x")},
           {OptDestination(DstSingleFile), OptSingleFile(dir.path() + "/one.jsonl"), OptChainSignature("x")},
           {OptChainSignature("x"), OptChainSignature("")},
           {OptDestination(DstSyslog), OptSyslogOptions(syslogTo("udp", "127.0.0.1:9")), OptChainSignature("x")},
           {OptDestination(DstFile), OptFileOptions(fileIn(dir.path())), OptFormatW3C(true), OptChainSignature("x")}}) {
    auto lg = New("s", opts);
    ASSERT_THAT(lg, ovtest::IsOk());
    EXPECT_FALSE(lg.value()->ChainSignatureActive());
    lg.value()->Close();
  }
}

TEST(Logger, FailedReconfigureKeepsSettingsAndPipeline) {
  TempDir dir;
  // A plain file stands where a parent folder is needed, so creating a folder below it fails even
  // for root, which a permission-based obstacle would not ensure.
  const std::string blocker = dir.path() + "/file";
  std::ofstream(blocker) << "x";
  auto first = std::make_shared<Recorder>(true);
  auto lg = mustNew("svc", {OptDestination(DstCustom), OptIOWriter(first), OptSeverity(SeverityWarn)});

  // Not passing the custom writer again is an error, not a silent switch.
  utilz::Error err = lg->Reconfigure({OptSeverity(SeverityTrace)});
  EXPECT_EQ(err.message(), "the OptIOWriter setter must be used when logging to custom writer");
  // The writer is passed this time, so the check that fails is the one on the severity.
  err = lg->Reconfigure({OptIOWriter(first), OptSeverity(SeverityNone)});
  EXPECT_EQ(err.message(), "severity level must be set, and cannot be set to SeverityNone");
  err = lg->Reconfigure({OptDestination(DstFile), OptFileOptions(fileIn(blocker + "/logs"))});
  EXPECT_EQ(err.message(), "loglib: create log directory " + blocker + "/logs: mkdir " + blocker + ": not a directory");

  // Three reconfigurations have failed by now. The warn threshold and the first writer must both
  // still be in force, so this line is dropped and the next one arrives.
  lg->Inf()->Str("k", "dropped by the old threshold").Write();
  lg->Wrn()->Str("k", "kept").Write();
  lg->Close();
  // Exactly one close, from the Close above: the failed attempts must not have closed the writer
  // that stayed in use.
  EXPECT_EQ(first->closes(), 1);
  const auto lines = first->lines();
  ASSERT_EQ(lines.size(), 1u) << first->text();
  // The console form ends each field with a space, including the last one, hence the space before
  // the end of the pattern.
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} WRN > service="svc" k="kept" )")))
      << lines[0];
}

TEST(Logger, AfterCloseEntriesAreLostUntilReconfigure) {
  auto rec = std::make_shared<Recorder>();
  auto lg = rawLogger(rec);
  lg->Inf()->Str("n", "1").Write();
  lg->Close();
  lg->Inf()->Str("n", "2").Write();
  lg->Close();  // a second close is harmless
  // A reconfiguration that fails must not reopen a closed logger, so the entry with "n":"3" is
  // lost like the one before it.
  ASSERT_FALSE(lg->Reconfigure({OptRawWriter(rec), OptSeverity(SeverityNone)}).message().empty());
  lg->Inf()->Str("n", "3").Write();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(lg->Reconfigure({OptRawWriter(rec)}));
  lg->Inf()->Str("n", "4").Write();
  lg->Close();
  const std::string t = rec->text();
  EXPECT_NE(t.find(R"("n":"1")"), std::string::npos);
  EXPECT_EQ(t.find(R"("n":"2")"), std::string::npos);
  EXPECT_EQ(t.find(R"("n":"3")"), std::string::npos);
  EXPECT_NE(t.find(R"("n":"4")"), std::string::npos);
  EXPECT_EQ(rec->closes(), 0) << "a raw writer is never closed";
}

TEST(Logger, EntryMadeBeforeReconfigureGoesToItsOwnPipeline) {
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>();
  auto lg = rawLogger(a);
  // An entry belongs to the pipeline that was current when it was made, not to the one current at
  // Write. That is why neither recorder receives "early", and b holds the late line alone.
  EntryPtr early = lg->Inf();
  std::ignore = early->Str("k", "early");
  ASSERT_FALSE(lg->Reconfigure({OptRawWriter(b)}));
  early->Write();  // its pipeline is retired: lost without a report
  lg->Inf()->Str("k", "late").Write();
  lg->Close();
  EXPECT_EQ(a->text(), "");
  EXPECT_EQ(b->lines().size(), 1u);
}

TEST(Logger, AbandonedDestinationIsReportedThroughTheNewPipeline) {
  auto stuck = std::make_shared<Blocker>();
  auto rec = std::make_shared<Recorder>();
  // The stall limit bounds the wait for a destination that makes no progress, and a buffer of ten
  // has room for the four lines queued below.
  auto lg =
      mustNew("svc", {OptDestination(DstCustomRaw), OptRawWriter(stuck), OptBufferSize(10), OptStallLimit(200ms)});
  lg->Inf()->Str("n", "1").Write();
  // Without this wait the first line might still be in the queue when the destination is
  // abandoned, and the reported count would not be a dependable 4.
  stuck->waitEntered();
  for (int i = 0; i < 4; ++i) lg->Inf()->Num("queued", i).Write();
  ASSERT_FALSE(lg->Reconfigure({OptRawWriter(rec)}));
  lg->Close();
  const auto lines = rec->lines();
  ASSERT_EQ(lines.size(), 1u) << rec->text();
  // The report is an ordinary warn line written through the new pipeline. It counts the four
  // queued lines, not the one stuck inside write().
  EXPECT_EQ(afterTime(lines[0]),
            R"(level":"warn","service":"svc","subsystem":"loglib","droppedLines":4,)"
            R"("comment":"the previous log destination stopped accepting lines and was abandoned with lines still )"
            R"(queued; those lines were dropped"})");
}

TEST(Logger, DroppedLinesWarningObeysTheNewThreshold) {
  auto stuck = std::make_shared<Blocker>();
  auto rec = std::make_shared<Recorder>();
  auto lg =
      mustNew("svc", {OptDestination(DstCustomRaw), OptRawWriter(stuck), OptBufferSize(10), OptStallLimit(200ms)});
  lg->Inf()->Write();
  stuck->waitEntered();
  lg->Inf()->Write();
  // The report about the lost line has level warn, so a new threshold of error suppresses it and
  // the recorder stays empty.
  ASSERT_FALSE(lg->Reconfigure({OptRawWriter(rec), OptSeverity(SeverityError)}));
  lg->Close();
  EXPECT_EQ(rec->text(), "");
}

TEST(Logger, ConsoleRenderingIntoCustomWriter) {
  // In the coloured form only the name and equals sign of an ordinary field are coloured, but an
  // error field is red as a whole, value included.
  struct Case {
    bool color;
    std::string pattern;
  } cases[] = {
      {false, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ERR > service="svc" subsystem="x" error="bad" \n)"},
      {true,
       "\x1b\\[90m[-0-9 :.]{23}\x1b\\[0m \x1b\\[31mERR\x1b\\[0m \x1b\\[36m>\x1b\\[0m "
       "\x1b\\[36mservice=\x1b\\[0m\"svc\" "
       "\x1b\\[36msubsystem=\x1b\\[0m\"x\" \x1b\\[31merror=\"bad\"\x1b\\[0m \n"},
  };
  for (const auto& c : cases) {
    // Both writers get the same entry in different forms: the custom writer the console rendering,
    // the additional one the raw JSON line. Only the first is closable.
    auto rec = std::make_shared<Recorder>(true);
    auto multi = std::make_shared<Recorder>();
    auto lg =
        mustNew("svc", {OptDestination(DstCustom), OptIOWriter(rec), OptColorOutput(c.color), OptMultiWriter(multi)});
    lg->Err()->Svc("x").Error(utilz::Error("bad")).Write();
    lg->Close();
    EXPECT_TRUE(std::regex_match(rec->text(), std::regex(c.pattern))) << rec->text();
    EXPECT_EQ(rec->closes(), 1) << "a closable custom writer is closed with its pipeline";
    EXPECT_EQ(afterTime(multi->text()),
              "level\":\"error\",\"service\":\"svc\",\"subsystem\":\"x\",\"error\":\"bad\"}\n");
    EXPECT_EQ(multi->closes(), 0);
  }
}

// Points `fd` at a file for the lifetime of the object.
class Redirect {
 public:
  // The initializer saves a duplicate of the original stream before the body replaces it. Once
  // dup2 has run, f is just a second descriptor for the same file and can be closed, while fd
  // keeps the file open.
  Redirect(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
    const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  // Puts the original stream back, which also closes the redirected descriptor. Tests end the
  // object's scope before they check the file, so failure messages go to the real stream again.
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_, saved_;
};

// A file that does not exist reads as an empty string and not as an error, which lets a test poll
// for a file that may not be there yet.
std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Logger, StandardStreamsAreRenderedAndNeverClosed) {
  TempDir dir;
  for (auto [dest, fd] : {std::pair{DstStdout, 1}, std::pair{DstStderr, 2}}) {
    const std::string out = dir.path() + "/out" + std::to_string(fd);
    {
      // Text still buffered by stdio, such as the test runner's own output, would otherwise be
      // flushed into the redirected file, whose whole content is matched below.
      std::fflush(nullptr);
      Redirect r(fd, out);
      auto lg = mustNew("svc", {OptDestination(dest)});
      lg->Inf()->Tag("+entry").Write();
      lg->Close();
      // The stream is still open after the pipeline closed.
      EXPECT_EQ(::write(fd, "after\n", 6), 6);
    }
    // The full match allows one rendered line followed by the direct write, so stray output or a
    // stream closed too early fails it.
    EXPECT_TRUE(
        std::regex_match(readFile(out), std::regex(R"([-0-9 :.]{23} INF > service="svc" tag="\+entry" \nafter\n)")))
        << readFile(out);
  }
}

TEST(Logger, DebugToStderrCopiesFileLinesToTheConsole) {
  TempDir dir;
  const std::string err = dir.path() + "/stderr";
  {
    // The inner block restores stderr before the captured file is compared.
    Redirect r(2, err);
    auto lg =
        mustNew("svc", {OptDestination(DstFile),
                        OptFileOptions(fileIn(dir.path() + "/logs", [](FileOptions& f) { f.DebugToStderr = true; }))});
    lg->Wrn()->Str("k", "v").Write();
    lg->Close();
  }
  EXPECT_TRUE(std::regex_match(readFile(err), std::regex(R"([-0-9 :.]{23} WRN > service="svc" k="v" \n)")))
      << readFile(err);
  // The copy on stderr has the console form, while the file itself keeps the JSON line.
  EXPECT_NE(readFile(dir.path() + "/logs/svc.jsonl").find(R"("k":"v")"), std::string::npos);
}

TEST(Logger, FileDestinationCreatesItsFolderAndLink) {
  TempDir dir;
  // Neither a nor b exists yet and the path ends in a slash, so this covers creating nested
  // folders as well as the trailing separator.
  const std::string logDir = dir.path() + "/a/b/";
  auto lg = mustNew(
      "svc", {OptDestination(DstFile), OptFileOptions(fileIn(logDir, [](FileOptions& f) { f.DirMode = 0750; }))});
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/a/b").c_str(), &st), 0);
  // The requested 0750 is reduced by the process umask, as for any mkdir. The mask cannot be read
  // without setting it, so the lambda sets it to zero and puts the old value straight back.
  EXPECT_EQ(
      st.st_mode & 0777, 0750 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  lg->Inf()->Str("k", "v").Write();
  lg->Close();
  const std::string link = dir.path() + "/a/b/svc.jsonl";
  ASSERT_TRUE(fs::is_symlink(link));
  const fs::path target = fs::read_symlink(link);
  // The pattern has no slash, so the link must hold a bare file name, resolved within its own
  // folder.
  EXPECT_TRUE(std::regex_match(target.string(), std::regex(R"(svc\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.jsonl)"))) << target;
  // stat follows the link, so this is the mode of the log file and not of the link.
  ASSERT_EQ(::stat(link.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  EXPECT_EQ(afterTime(readFile(link)), "level\":\"info\",\"service\":\"svc\",\"k\":\"v\"}\n");
}

size_t countLines(const std::string& text) {
  size_t n = 0;
  // Counts line feeds, so a last line that is only partly written does not count yet.
  for (char c : text) n += c == '\n';
  return n;
}

TEST(Logger, FileLinesBehindAFanOutReachTheFileWhileTheLoggerIsIdle) {
  // The file writer collects lines during a batch of the writer task; a fan-out in front of it
  // must pass the end of the batch on, or the lines would wait in memory until the close.
  TempDir dir;
  auto copy = std::make_shared<Recorder>();
  auto lg = mustNew("svc", {OptDestination(DstFile), OptFileOptions(fileIn(dir.path())), OptMultiWriter(copy),
                            OptBufferSize(5000)});
  for (int i = 0; i < 3; ++i) lg->Inf()->Num("i", i).Write();
  const std::string link = dir.path() + "/svc.jsonl";
  // Ten seconds is only an upper bound for a slow machine; the loop ends as soon as the three
  // lines are visible.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (countLines(readFile(link)) < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(countLines(readFile(link)), 3u);
  EXPECT_EQ(copy->lines().size(), 3u);
  // Closed only after the checks, because closing would push out waiting lines and the test would
  // pass even if they had been stuck.
  lg->Close();
}

TEST(Logger, DailyRotationStartsOneFilePerDayChange) {
  TempDir dir;
  // The logger takes the day from this variable instead of the clock. It is atomic because the
  // logger may read it on another thread while the test changes it.
  std::atomic<int64_t> day{20250304};
  auto lg = mustNew("svc", {OptDestination(DstFile),
                            OptFileOptions(fileIn(dir.path(),
                                                  [](FileOptions& f) {
                                                    f.RotateDaily = true;
                                                    f.MaxFilesToKeep = 10;  // keep the previous day's file
                                                  })),
                            OptDayKeySource([&](bool) { return day.load(); })});
  // Skips the svc.jsonl link, which would otherwise be counted as one more log file.
  auto logFiles = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (!e.is_symlink()) names.push_back(e.path().string());
    return names;
  };
  // Three threads write 20 lines each, 60 per burst. In the second burst they all meet the new day
  // at about the same moment, and that must still cause a single rotation.
  auto burst = [&](int tag) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) lg->Inf()->Num("day", tag).Write();
      });
    for (auto& t : threads) t.join();
  };
  burst(1);
  EXPECT_EQ(logFiles().size(), 1u) << "no rotation within a day";
  // Files are named by the second: let the next one get a name of its own.
  std::this_thread::sleep_for(1100ms);
  day = 20250305;
  burst(2);
  lg->Close();
  const auto files = logFiles();
  ASSERT_EQ(files.size(), 2u) << "exactly one rotation for one day change";
  // A directory listing has no fixed order, so either file may come first. The sum of 120, from
  // two bursts of 60, shows that no line was lost in the rotation.
  EXPECT_EQ(countLines(readFile(files[0])) + countLines(readFile(files[1])), 120u);
  // The link leads to the new file, which must hold no line from the first day.
  EXPECT_EQ(readFile(dir.path() + "/svc.jsonl").find("\"day\":1"), std::string::npos);
}

TEST(Logger, SingleFileIsPrivateAndReplacesAPlainFile) {
  TempDir dir;
  const std::string path = dir.path() + "/one.jsonl";
  // An ordinary file already occupies the path. It must give way to a link, and the full
  // comparison at the end shows that its old text is not carried over.
  std::ofstream(path) << "old\n";
  auto lg = mustNew("svc", {OptDestination(DstSingleFile), OptSingleFile(path)});
  lg->Inf()->Str("k", "v").Write();
  lg->Close();
  ASSERT_TRUE(fs::is_symlink(path));
  EXPECT_TRUE(
      std::regex_match(fs::read_symlink(path).string(), std::regex(R"(one\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.jsonl)")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // No umask correction is needed here, since the usual masks clear only group and other bits, and
  // 0600 has none.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(afterTime(readFile(path)), "level\":\"info\",\"service\":\"svc\",\"k\":\"v\"}\n");
}

TEST(Logger, DiscardRendersNothingAnywhere) {
  auto lg = mustNew("svc", {OptDestination(DstDiscard), OptColorOutput(true)});
  // There is no output to compare, so the test shows only that a hundred entries and the close run
  // through.
  for (int i = 0; i < 100; ++i) lg->Inf()->Num("i", i).Write();
  lg->Close();
}

TEST(Logger, NopLoggerDropsAndRefusesReconfigure) {
  auto lg = NopLogger();
  EXPECT_FALSE(lg->Err()->active());
  lg->Err()->Str("k", "v").Write();
  // Here a true value is the expected failure: this logger cannot be turned into a working one.
  EXPECT_TRUE(lg->Reconfigure({OptDestination(DstStdout)}));
}

TEST(Logger, ConcurrentEntriesAndReconfigures) {
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>();
  // Writers and reconfigurations overlap on purpose, so entries may be made for one pipeline and
  // written after it has been replaced.
  auto lg = mustNew("svc", {OptDestination(DstCustomRaw), OptRawWriter(a), OptBufferSize(64)});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop variable changes and then goes out of scope while
    // the thread runs; the logger and the stop flag are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) lg->Inf()->Num("t", t).Num("i", i).Comment("Line %d", i).Write();
    });
  }
  for (int i = 0; i < 20; ++i) {
    // The recorders alternate, starting with b, so each is returned to after having been replaced.
    // Every third round uses a buffer size of 0 and the others 64.
    ASSERT_FALSE(lg->Reconfigure({OptRawWriter(i % 2 ? a : b), OptBufferSize(i % 3 == 0 ? 0 : 64)}));
    std::this_thread::sleep_for(2ms);
  }
  stop = true;
  for (auto& t : threads) t.join();
  lg->Close();
  // A line that was cut off or mixed with another thread's text does not match this shape.
  const std::regex shape(
      R"(\{"time":"[-0-9 :.]{23}","level":"info","service":"svc","t":\d,"i":\d+,"comment":"Line \d+"\})");
  size_t n = 0;
  for (const auto& rec : {a, b}) {
    for (const auto& l : rec->lines()) {
      ASSERT_TRUE(std::regex_match(l, shape)) << l;
      ++n;
    }
  }
  // The number of lines is not fixed, since entries whose pipeline was replaced before Write are
  // lost. This only makes sure that the loop above had lines to check.
  EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace loglib
