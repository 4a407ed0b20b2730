/*
 * Runs AsyncWriter against fake destinations that record, delay, block or fail, and compares what
 * reached them with what the producers were told. Writes come from the test's threads while a
 * writer task calls the destination, so the fakes guard their records with a mutex or use atomics.
 * Tests set up the fake first, hand it over as a shared_ptr, write, and read the records after a
 * Flush, a Close or another point that proves the lines arrived. Blocker makes queue states
 * predictable by holding the writer task inside one write until the gate opens.
 */
#include "loglib/async_writer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace loglib {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bound for "returns promptly" on a loaded 2-core machine.
constexpr auto kPrompt = 5s;

// Records every line; optionally sleeps per line, fails chosen lines and fails its close.
class Recorder : public LineWriter {
 public:
  // The line is recorded before the failure is decided, so a line that fails still appears in
  // lines(). With the default failLine, no non-empty line fails.
  utilz::Error writeLine(Severity level, std::string_view line) override {
    if (delay > 0ms) std::this_thread::sleep_for(delay);
    std::lock_guard lk(mu_);
    lines_.emplace_back(level, std::string(line));
    if (line == failLine) return utilz::Error("write " + std::string(line) + " failed");
    return {};
  }
  bool closable() const override { return canClose; }
  utilz::Error close() override {
    ++closes;
    return closeErr;
  }

  std::vector<std::pair<Severity, std::string>> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& [level, text] : lines()) out.push_back(text);
    return out;
  }

  // These settings have no lock: set them before the AsyncWriter is constructed, as the tests do,
  // or the writer task may read them during the change.
  std::chrono::milliseconds delay{0};
  std::string failLine;
  bool canClose = true;
  utilz::Error closeErr;
  std::atomic<int> closes{0};

 private:
  std::mutex mu_;
  std::vector<std::pair<Severity, std::string>> lines_;
};

// Blocks inside every write until released; counts the writes that began.
class Blocker : public LineWriter {
 public:
  // The entry is counted before the wait and the line stored after it, so a stuck write shows in
  // waitEntered() but not in written(). The wait gives up the mutex, which lets release() in. Once
  // open, the gate stays open for later writes.
  utilz::Error writeLine(Severity, std::string_view line) override {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    written_.emplace_back(line);
    return interrupted_ ? utilz::Error("interrupted") : utilz::Error();
  }
  void release(bool interrupted = false) {
    std::lock_guard lk(mu_);
    open_ = true;
    interrupted_ = interrupted;
    cv_.notify_all();
  }
  // Counts writes begun since construction, not writes blocked now. The 10 s bound turns a writer
  // task that never arrives into a false result instead of a hang.
  bool waitEntered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return entered_ >= n; });
  }
  std::vector<std::string> written() {
    std::lock_guard lk(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool interrupted_ = false;
  int entered_ = 0;
  std::vector<std::string> written_;
};

// A blocking destination that gives up its blocked write when interrupted.
class InterruptibleBlocker : public Blocker, public Interrupter {
 public:
  // Opening the gate with the flag set makes the blocked write return "interrupted"; writes that
  // follow get the same error until release(false) clears the flag.
  void Interrupt() override {
    ++interrupts;
    release(true);
  }
  std::atomic<int> interrupts{0};
};

// Opens the gate when the test ends, whatever way it ends, so no writer task stays blocked.
struct ReleaseAtEnd {
  Blocker& b;
  ~ReleaseAtEnd() { b.release(); }
};

template <class F>
Clock::duration timed(F&& f) {
  const auto t0 = Clock::now();
  f();
  return Clock::now() - t0;
}

// Capacities 0, 1 and 5000 cover a direct hand-over, a queue that fills at once and one that four
// lines cannot fill. The returned size is in bytes with the newline, so "a\n" gives 2.
TEST(AsyncWriter, DeliversLinesInOrderWithTheirLevels) {
  const std::string huge(100 * 1024, 'x');  // beyond the pooled buffer size
  for (unsigned size : {0u, 1u, 5000u}) {
    SCOPED_TRACE(size);
    auto rec = std::make_shared<Recorder>();
    AsyncWriter w(rec, HandOff::Block, size);
    auto [n, err] = w.WriteEntry(SeverityWarn, "a\n");
    EXPECT_EQ(n, 2u);
    EXPECT_FALSE(err);
    EXPECT_EQ(w.Write("bb\n").first, 3u);
    EXPECT_EQ(w.WriteEntry(SeverityTrace, huge).first, huge.size());
    EXPECT_EQ(w.WriteEntry(SeverityError, "c\n").first, 2u);
    // Close has to come before the comparison: it returns once the queued lines are written, and
    // only then are the record and the counters final.
    EXPECT_FALSE(w.Close());
    const std::vector<std::pair<Severity, std::string>> want = {
        {SeverityWarn, "a\n"}, {SeverityInfo, "bb\n"}, {SeverityTrace, huge}, {SeverityError, "c\n"}};
    EXPECT_EQ(rec->lines(), want);
    EXPECT_EQ(rec->closes, 1);
    EXPECT_EQ(w.consumed(), 4u);
    EXPECT_EQ(w.dropped(), 0u);
  }
}

TEST(AsyncWriter, FlushWaitsForQueuedLinesAndCountsItsMarker) {
  auto rec = std::make_shared<Recorder>();
  // Twenty lines at 5 ms take at least 100 ms, so a Flush that returned early would find fewer
  // than 20 recorded.
  rec->delay = 5ms;
  AsyncWriter w(rec, HandOff::Block, 100);
  for (int i = 0; i < 20; ++i) w.Write("line\n");
  w.Flush();
  EXPECT_EQ(rec->lines().size(), 20u);
  for (int i = 0; i < 5; ++i) w.Write("more\n");
  EXPECT_TRUE(w.flushUnlessStalled(10s));
  EXPECT_EQ(rec->lines().size(), 25u);
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(w.consumed(), 27u);  // 25 lines and 2 flush markers
}

TEST(AsyncWriter, CloseOfANeverUsedWriterClosesTheDestinationOnce) {
  // The third case gives the destination an error that must not surface: closable() is false, so
  // close() is never called and Close() reports success.
  struct Case {
    bool closable;
    utilz::Error closeErr;
    std::string want;
    int closes;
  } cases[] = {
      {true, {}, "", 1},
      {true, utilz::Error("close log: disk gone"), "close log: disk gone", 1},
      {false, utilz::Error("never asked"), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto rec = std::make_shared<Recorder>();
    rec->canClose = c.closable;
    rec->closeErr = c.closeErr;
    AsyncWriter w(rec, HandOff::Rendezvous);
    EXPECT_EQ(w.Close().message(), c.want);
    EXPECT_EQ(w.Close().message(), c.want);  // kept, not repeated
    EXPECT_EQ(rec->closes, c.closes);
  }
}

// Write reports no destination error, so a failed line shows up in Close alone. With failLine "3"
// the outcomes are ok, ok, failed and Close returns that failure; with "2" they are ok, failed, ok
// and the last success wins. An error from the destination's own close takes precedence over both.
TEST(AsyncWriter, CloseReportsTheLastWriteErrorUnlessTheDestinationCloseFails) {
  struct Case {
    std::string failLine;
    utilz::Error closeErr;
    std::string want;
  } cases[] = {
      {"", {}, ""},
      {"2", {}, ""},  // a later successful write clears an earlier failure
      {"3", {}, "write 3 failed"},
      {"3", utilz::Error("close failed"), "close failed"},
      {"", utilz::Error("close failed"), "close failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failLine + "/" + c.want);
    auto rec = std::make_shared<Recorder>();
    rec->failLine = c.failLine;
    rec->closeErr = c.closeErr;
    AsyncWriter w(rec, HandOff::Block, 10);
    for (const char* line : {"1", "2", "3"}) EXPECT_FALSE(w.Write(line).second);
    EXPECT_EQ(w.Close().message(), c.want);
    EXPECT_EQ(rec->texts(), (std::vector<std::string>{"1", "2", "3"}));  // errors do not stop it
  }
}

TEST(AsyncWriter, RefusesEverythingAfterClose) {
  auto rec = std::make_shared<Recorder>();
  AsyncWriter w(rec, HandOff::Block, 10);
  w.Write("before\n");
  ASSERT_FALSE(w.Close());
  for (auto res : {w.Write("after\n"), w.WriteEntry(SeverityError, "after\n")}) {
    EXPECT_EQ(res.first, 0u);
    EXPECT_EQ(res.second.message(), "loglib: async writer is closed");
  }
  EXPECT_TRUE(timed([&] { w.Flush(); }) < kPrompt);
  bool flushed = false;
  EXPECT_TRUE(timed([&] { flushed = w.flushUnlessStalled(10s); }) < kPrompt);
  EXPECT_TRUE(flushed);
  EXPECT_EQ(w.retire(10s), 0u);
  EXPECT_EQ(rec->texts(), std::vector<std::string>{"before\n"});
  EXPECT_EQ(rec->closes, 1);
}

TEST(AsyncWriter, RendezvousReturnsOnlyOnceTheWriterTookTheLine) {
  auto dst = std::make_shared<Blocker>();
  ReleaseAtEnd releaser{*dst};
  AsyncWriter w(dst, HandOff::Rendezvous);
  w.Write("first\n");  // taken at once by the idle writer task, which then blocks writing it
  ASSERT_TRUE(dst->waitEntered(1));

  auto second = std::async(std::launch::async, [&] { return w.Write("second\n").first; });
  // The writer task is stuck in the first write, so nobody can take the second line.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  // Must come before get(): the second line can be taken only when the first write returns, and
  // even the future's destructor waits for a std::async call to finish.
  dst->release();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get(), 7u);
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(dst->written(), (std::vector<std::string>{"first\n", "second\n"}));
}

// Fills the queue behind a stuck write. With size 2 one line sits in the writer task and two wait,
// so at least 3 are accepted before a refusal; with size 0 the bound is 1.
TEST(AsyncWriter, DropRefusesInsteadOfWaitingAndDoesNotCountRefusals) {
  for (unsigned size : {0u, 2u}) {
    SCOPED_TRACE(size);
    auto dst = std::make_shared<Blocker>();
    ReleaseAtEnd releaser{*dst};
    AsyncWriter w(dst, HandOff::Drop, size);
    // At capacity 0 the first line needs the writer task idle and waiting: retry until it is.
    const auto deadline = Clock::now() + 10s;
    while (w.Write("x\n").second && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(dst->waitEntered(1));  // the writer task is now stuck in that line
    size_t accepted = 1;
    utilz::Error refusal;
    for (int i = 0; i < 20 && !refusal; ++i) {
      auto [n, err] = w.Write("x\n");
      if (err) refusal = err;
      if (n > 0) ++accepted;
    }
    EXPECT_EQ(refusal.message(), "async writer is full");
    EXPECT_GE(accepted, size + 1);
    dst->release();
    EXPECT_FALSE(w.Close());
    EXPECT_EQ(dst->written().size(), accepted);
    EXPECT_EQ(w.dropped(), 0u);
  }
}

// Order is checked per producer, not between producers, so each line carries its thread and its
// number, such as "3 17", and the check keeps one expected number per thread.
TEST(AsyncWriter, LinesOfEachProducerKeepTheirOrder) {
  constexpr int kThreads = 8, kLines = 2000;
  for (unsigned size : {0u, 64u}) {
    SCOPED_TRACE(size);
    auto rec = std::make_shared<Recorder>();
    AsyncWriter w(rec, HandOff::Block, size);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) {
          w.Write(std::to_string(t) + " " + std::to_string(i) + "\n");
          if (i % 500 == 0) w.Flush();  // markers mixed in from several threads
        }
      });
    }
    for (auto& p : producers) p.join();
    EXPECT_FALSE(w.Close());
    std::vector<int> next(kThreads, 0);
    int outOfOrder = 0;
    for (const auto& line : rec->texts()) {
      const int t = std::stoi(line);
      const int i = std::stoi(line.substr(line.find(' ') + 1));
      if (i != next[t]) ++outOfOrder;
      // Follows the number just seen, so one missing line counts as one error: 0, 2, 3 gives 1 and
      // not 2.
      next[t] = i + 1;
    }
    EXPECT_EQ(outOfOrder, 0);
    // Catches lines lost at the end, which leave no gap to see: the last number must be 1999,
    // which makes the next one 2000.
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
  }
}

TEST(AsyncWriter, CloseDuringHandOversWritesEveryAcceptedLine) {
  for (unsigned size : {0u, 1u}) {
    SCOPED_TRACE(size);
    auto rec = std::make_shared<Recorder>();
    rec->delay = 1ms;  // keeps hand-overs waiting for room while the close begins
    AsyncWriter w(rec, HandOff::Block, size);
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
      producers.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          if (w.Write("line\n").second) return;
          ++accepted;
        }
      });
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(w.Close());
    // Taken before the join on purpose: when Close returns, each accepted line must be written
    // already. The accepted count is read after the join, because a producer may still be between
    // its Write and its increment.
    const size_t writtenAtClose = rec->lines().size();
    for (auto& p : producers) p.join();
    EXPECT_EQ(writtenAtClose, static_cast<size_t>(accepted.load()));
    EXPECT_EQ(rec->lines().size(), writtenAtClose);
  }
}

TEST(AsyncWriter, StalledDestinationIsAbandonedAndRetireReturnsAfterTwoLimits) {
  constexpr auto kLimit = 200ms;
  auto dst = std::make_shared<Blocker>();
  ReleaseAtEnd releaser{*dst};
  AsyncWriter w(dst, HandOff::Block, 10);
  // Five lines go in: one gets stuck in the destination and four wait in the queue.
  for (int i = 0; i < 5; ++i) w.Write("line " + std::to_string(i) + "\n");
  ASSERT_TRUE(dst->waitEntered(1));

  bool flushed = true;
  const auto flushTook = timed([&] { flushed = w.flushUnlessStalled(kLimit); });
  EXPECT_FALSE(flushed);
  EXPECT_GE(flushTook, kLimit);
  EXPECT_LT(flushTook, kPrompt);

  uint64_t dropped = 99;
  const auto retireTook = timed([&] { dropped = w.retire(kLimit); });
  // One limit to notice the stalled flush, one more after abandoning.
  EXPECT_GE(retireTook, 2 * kLimit);
  EXPECT_LT(retireTook, kPrompt);
  EXPECT_EQ(dropped, 0u);  // the writer task is still stuck in the first line

  // The close went on in the background; once the destination moves, the rest is dropped.
  dst->release();
  EXPECT_FALSE(w.Close());
  // The stuck write had already begun, so it completes; the other 5 - 1 = 4 lines are counted as
  // dropped.
  EXPECT_EQ(dst->written(), std::vector<std::string>{"line 0\n"});
  EXPECT_EQ(w.dropped(), 4u);
}

TEST(AsyncWriter, RetireInterruptsAnInterrupterAndCountsTheDroppedLines) {
  constexpr auto kLimit = 300ms;  // the writer task gets one limit to drop the rest
  auto dst = std::make_shared<InterruptibleBlocker>();
  ReleaseAtEnd releaser{*dst};
  AsyncWriter w(dst, HandOff::Block, 10);
  for (int i = 0; i < 5; ++i) w.Write("line\n");
  ASSERT_TRUE(dst->waitEntered(1));

  uint64_t dropped = 0;
  const auto took = timed([&] { dropped = w.retire(kLimit); });
  EXPECT_GE(took, kLimit);
  EXPECT_LT(took, kPrompt);
  EXPECT_EQ(dropped, 4u);  // the interrupted write reported its error; the queued rest dropped
  EXPECT_GE(dst->interrupts, 1);
  // The dropped lines do not clear the error of the interrupted write, so Close still returns it.
  EXPECT_EQ(w.Close().message(), "interrupted");
}

// The limit bounds the time without progress, not the whole flush or retire. At 25 ms a line, up
// to ten lines fit into one limit of 250 ms.
TEST(AsyncWriter, SlowButSteadyDestinationIsNeverAbandoned) {
  constexpr auto kLimit = 250ms;
  auto rec = std::make_shared<Recorder>();
  rec->delay = 25ms;  // 40 lines take about four limits, but every limit sees progress
  AsyncWriter w(rec, HandOff::Block, 100);
  for (int i = 0; i < 40; ++i) w.Write("line\n");
  EXPECT_TRUE(w.flushUnlessStalled(kLimit));
  EXPECT_EQ(rec->lines().size(), 40u);
  for (int i = 0; i < 40; ++i) w.Write("line\n");
  EXPECT_EQ(w.retire(kLimit), 0u);
  EXPECT_EQ(rec->lines().size(), 80u);
  EXPECT_EQ(rec->closes, 1);
}

TEST(AsyncWriter, AbandonDropsLaterLinesAndInterruptsTheDestination) {
  auto plain = std::make_shared<Recorder>();
  AsyncWriter w(plain, HandOff::Block, 10);
  w.Write("kept\n");
  // Without this Flush, abandon could overtake the first line and drop it too.
  w.Flush();
  w.abandon();
  w.Write("gone\n");
  w.Write("gone\n");
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(plain->texts(), std::vector<std::string>{"kept\n"});
  EXPECT_EQ(w.dropped(), 2u);

  auto intr = std::make_shared<InterruptibleBlocker>();
  ReleaseAtEnd releaser{*intr};
  AsyncWriter wi(intr, HandOff::Block, 10);
  // Abandoning an idle writer interrupts the destination as well. No write was running, so no
  // error is left for Close.
  wi.abandon();
  EXPECT_EQ(intr->interrupts, 1);
  EXPECT_FALSE(wi.Close());
}

TEST(AsyncWriter, DestructorWritesOutAndClosesAnOpenWriter) {
  auto rec = std::make_shared<Recorder>();
  {
    AsyncWriter w(rec, HandOff::Block, 10);
    w.Write("last words\n");
  }
  EXPECT_EQ(rec->texts(), std::vector<std::string>{"last words\n"});
  EXPECT_EQ(rec->closes, 1);
}

// Records lines and the batches around them: "[" for beginBatch, "]" for endBatch.
class BatchRecorder : public LineWriter {
 public:
  utilz::Error writeLine(Severity, std::string_view line) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(line);
    return {};
  }
  void beginBatch() override {
    std::lock_guard lk(mu_);
    events_.emplace_back("[");
  }
  utilz::Error endBatch() override {
    std::lock_guard lk(mu_);
    events_.emplace_back("]");
    return endErr_;
  }
  void failEnds(utilz::Error err) {
    std::lock_guard lk(mu_);
    endErr_ = std::move(err);
  }
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // The lines in order, or a description of the first misplaced event. `closed`: every batch
  // must have ended.
  std::string linesIfBracketed(bool closed) {
    std::string lines;
    bool open = false;
    for (const auto& e : events()) {
      if (e == "[" || e == "]") {
        // The variable open tells whether a batch is running: "[" is wrong when it is true and "]"
        // when it is false, and both cases make the two sides equal.
        if (open == (e == "[")) return "unbalanced " + e;
        open = e == "[";
      } else if (!open) {
        return "line outside a batch: " + e;
      } else {
        lines += e;
      }
    }
    if (closed && open) return "batch still open";
    return lines;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  utilz::Error endErr_;
};

TEST(AsyncWriter, BatchesEndBeforeAFlushReturnsAndWhenTheQueueRunsDry) {
  for (unsigned size : {0u, 5000u}) {
    SCOPED_TRACE(size);
    auto rec = std::make_shared<BatchRecorder>();
    AsyncWriter w(rec, HandOff::Block, size);
    std::string want;
    for (int i = 0; i < 200; ++i) {
      want += std::to_string(i) + "\n";
      w.Write(std::to_string(i) + "\n");
    }
    // Flush must not return while a batch is open, hence the check with closed set to true right
    // after it.
    w.Flush();
    EXPECT_EQ(rec->linesIfBracketed(true), want);

    // No flush: the writer task ends the batch on its own once it runs out of lines.
    w.Write("idle\n");
    want += "idle\n";
    // Nothing signals the end of the batch, so the test polls. Until then the check returns "batch
    // still open" or the text without the new line, neither equal to want.
    const auto deadline = Clock::now() + 10s;
    while (rec->linesIfBracketed(true) != want && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rec->linesIfBracketed(true), want);

    w.Write("last\n");
    EXPECT_FALSE(w.Close());
    EXPECT_EQ(rec->linesIfBracketed(true), want + "last\n");
  }
}

TEST(AsyncWriter, FailedEndOfBatchIsTheLastErrorUntilALaterBatchSucceeds) {
  struct Case {
    const char* name;
    bool failLastBatch;
    std::string want;
  };
  const Case cases[] = {
      {"last batch fails", true, "flush failed"},
      {"earlier batch fails", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<BatchRecorder>();
    AsyncWriter w(rec, HandOff::Block, 100);
    rec->failEnds(utilz::Error("flush failed"));
    w.Write("one\n");
    // Forces "one" into a batch that ends with the failure before the result changes; without it
    // both lines could share one batch.
    w.Flush();
    if (!c.failLastBatch) rec->failEnds(utilz::Error());
    w.Write("two\n");
    EXPECT_EQ(w.Close().message(), c.want);
  }
}

// The stream itself says it is closable and counts closes, so the false and the count of 0 show
// that borrowedWriter holds the close back.
TEST(BorrowedWriter, ForwardsWritesAndCannotClose) {
  struct Stream : ByteWriter {
    std::string got;
    int closes = 0;
    utilz::Error write(std::string_view b) override {
      got += b;
      return {};
    }
    bool closable() const override { return true; }
    utilz::Error close() override {
      ++closes;
      return {};
    }
  };
  auto stream = std::make_shared<Stream>();
  borrowedWriter bw(stream);
  EXPECT_FALSE(bw.write("abc"));
  EXPECT_FALSE(bw.closable());
  EXPECT_FALSE(bw.close());
  EXPECT_EQ(stream->got, "abc");
  EXPECT_EQ(stream->closes, 0);
}

}  // namespace
}  // namespace loglib
