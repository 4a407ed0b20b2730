#include "loglib/async_writer.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "utilz/format.h"

namespace loglib {

namespace {

using Clock = std::chrono::steady_clock;

// Items whose buffer grew beyond this are freed after use, so one huge line does not keep a huge
// buffer alive in the pool.
constexpr size_t kMaxPooledBuffer = 64 * 1024;

// How long the writer task looks out for more lines before it goes to sleep, and how long a
// rendezvous hand-over looks out for its taker before it sleeps. A steady stream of lines then
// passes without a wake-up system call (and a context switch) per line, while an idle queue
// costs no CPU beyond this once. Meanwhile the writer task lets up to kBatchTarget lines gather
// (when the queue may hold that many), so that it meets the hand-overs at the lock once per
// batch rather than once per line. The look-out stays on the CPU and does not yield: on a busy
// machine a yield hands the CPU to another program for a whole time slice, far longer than the
// look-out itself.
//
// Each look-out adapts: one that paid off doubles the next, up to these maximums; one that did
// not halves it, and below kMinSpin there is none, except for a probe of kMinSpin once every
// kProbeEvery times. Where the other side cannot run meanwhile (one CPU, or every CPU busy with
// other programs) the look-outs thus fade out instead of delaying every line.
constexpr std::chrono::nanoseconds kWriterSpin{50000};
constexpr std::chrono::nanoseconds kHandOverSpin{50000};
constexpr std::chrono::nanoseconds kMinSpin{1000};
constexpr uint32_t kProbeEvery = 64;
constexpr uint64_t kBatchTarget = 64;

// Whether this thread may run on more than one CPU. With one, a look-out only keeps the other
// side from running, so there is none.
bool severalCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return true;
  return CPU_COUNT(&set) > 1;
}

// The look-out to use now, given the adapted one and a counter of the times it was none.
std::chrono::nanoseconds spinWindow(bool allowed, std::chrono::nanoseconds adapted, uint32_t idleTicks) {
  if (!allowed) return std::chrono::nanoseconds(0);
  if (adapted.count() > 0) return adapted;
  return idleTicks % kProbeEvery == 0 ? kMinSpin : std::chrono::nanoseconds(0);
}

// `used` is the look-out just spent, never none.
std::chrono::nanoseconds adaptSpin(std::chrono::nanoseconds used, bool paidOff, std::chrono::nanoseconds max) {
  if (paidOff) return std::min(used * 2, max);
  return used / 2 < kMinSpin ? std::chrono::nanoseconds(0) : used / 2;
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A hint only: never faults, also on memory that is gone meanwhile.
inline void prefetchForWrite(const void* p) {
#if defined(__x86_64__)
  // prefetchw (a no-op where unsupported); the compiler's builtin asks for the line only to read
  // unless the whole build targets it.
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1, 3);
#endif
}

// Takes the lock, first trying for a moment without sleeping: the writer task and the
// hand-overs each hold it only briefly, and a lock that is waited for in the kernel costs a
// system call on both sides, more than the work done under it.
void lockBriefly(std::unique_lock<std::mutex>& lk) {
  for (int i = 0; i < 64; ++i) {
    if (lk.try_lock()) return;
    for (int j = 0; j < 4; ++j) cpuRelax();
  }
  lk.lock();
}

// Polls `ready` for at most `window` without sleeping, pausing `pauses` times between polls;
// true as soon as it holds.
template <class Ready>
bool spinUntil(Ready ready, std::chrono::nanoseconds window, int pauses) {
  const auto deadline = Clock::now() + window;
  for (;;) {
    if (ready()) return true;
    if (Clock::now() >= deadline) return false;
    for (int i = 0; i < pauses; ++i) cpuRelax();
  }
}

const utilz::Error& closedError() {
  static const utilz::Error err("loglib: async writer is closed");
  return err;
}

const utilz::Error& fullError() {
  static const utilz::Error err("async writer is full");
  return err;
}

// A one-shot signal that outlives whoever stopped waiting for it.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;

  void raise() {
    {
      std::lock_guard lk(mu);
      raised = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return raised; });
  }
  bool waitUntil(Clock::time_point deadline) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, deadline, [&] { return raised; });
  }
};

// One queued item: a line, or a flush marker (`done` set, no line).
struct Item {
  Level level = Level::Info;
  std::string buf;
  std::shared_ptr<Signal> done;
};
using ItemPtr = std::unique_ptr<Item>;

// Tells whether the writer task took no item during each whole `limit`: one check per expired
// limit, comparing `consumed` with the value seen at the previous check.
class ProgressWatch {
 public:
  ProgressWatch(const std::atomic<uint64_t>& consumed, std::chrono::milliseconds limit)
      : consumed_(consumed),
        limit_(limit),
        last_(consumed.load()),
        deadline_(Clock::now() + limit) {}

  Clock::time_point deadline() const { return deadline_; }
  // Call when the deadline passed: true on a stall; restarts the timer for a full limit.
  bool stalled() {
    const uint64_t now = consumed_.load();
    const bool same = now == last_;
    last_ = now;
    deadline_ = Clock::now() + limit_;
    return same;
  }

 private:
  const std::atomic<uint64_t>& consumed_;
  std::chrono::milliseconds limit_;
  uint64_t last_;
  Clock::time_point deadline_;
};

}  // namespace

namespace detail {

// One lock, `lifecycle`, guards the queue, the pool and the close flags. A hand-over checks
// `closed` and puts its item under it in one go; one that must wait for room (or, at capacity 0,
// for its line to be taken) waits on a condition variable of that lock. The close sets `closed`
// under it, and the writer task ends only once no hand-over still has an item to put
// (`pendingPuts`) and the queue is empty, so no accepted line is lost and none is written after
// the close result. Keeping this to one lock makes each hand-over a single lock acquisition.
//
// Sleeping is a last resort on both sides: the writer task, out of items, first polls `pushed`
// for a moment, and a rendezvous hand-over polls `taken`. Both counters change only under the
// lock; the polling merely decides whether to sleep. Whoever sleeps says so under the lock
// (`writerSleeping`, `waiters`) after checking its condition there, and the other side notifies
// only then, so no wake-up is lost and a busy stream needs none.
struct AsyncWriterState {
  AsyncWriterState(std::shared_ptr<LineWriter> w, unsigned size, bool discard)
      : writer(std::move(w)), channelSize(size), discardOnFull(discard) {}

  const std::shared_ptr<LineWriter> writer;
  const unsigned channelSize;
  const bool discardOnFull;

  std::atomic<bool> once{false};  // the writer task was started (or could not be)
  bool spinAllowed = false;       // set before `once`: look-outs pay off only with several CPUs

  // What the hand-overs touch on every line, kept apart from what the writer task changes on
  // every line: a cache line written on one core and read on the other costs a miss each time.
  alignas(64) std::mutex lifecycle;
  std::vector<ItemPtr> ch;          // the queue, in hand-over order
  std::vector<ItemPtr> pool;        // reusable line items
  unsigned waiters = 0;             // hand-overs asleep on `roomCv`
  unsigned pendingPuts = 0;         // hand-overs that still have to put their item
  bool writerSleeping = false;      // the writer task sleeps on `writerCv` and must be notified
  bool writerIdle = false;          // the writer task has no item and waits for one
  bool closed = false;

  alignas(64) std::atomic<uint64_t> pushed{0};  // items ever put into `ch`, changed under the lock
  std::atomic<int64_t> handOverSpinNs{kHandOverSpin.count()};  // the rendezvous look-out
  std::atomic<uint32_t> handOverIdleTicks{0};                   // hand-overs without a look-out

  alignas(64) std::atomic<uint64_t> taken{0};  // items ever taken out of `ch`, changed under the lock
  std::atomic<uint64_t> consumed{0};
  std::atomic<bool> discard{false};
  std::atomic<uint64_t> dropped{0};

  alignas(64) std::condition_variable writerCv;  // the writer task waits here for items or the close
  std::condition_variable roomCv;                // hand-overs wait here for room or for their line's taker
  std::condition_variable chCloseCv;
  // The rendezvous on which the writer task reports its final error when it ends.
  bool chCloseReady = false;
  utilz::Error chCloseErr;

  std::once_flag closeOnce;
  std::atomic<bool> closeStarted{false};
  utilz::Error closeErr;

  // Call with `lifecycle` held; the caller notifies `writerCv` after unlocking when true.
  bool claimWriterWakeup() {
    if (!writerSleeping) return false;
    writerSleeping = false;
    return true;
  }
};

}  // namespace detail

namespace {

using State = detail::AsyncWriterState;

bool closing(const State& s) { return s.closed && s.pendingPuts == 0; }

void runWriter(State& s) {
  std::vector<ItemPtr> batch;
  utilz::Error lastErr;
  // The destination's batch: begun at the first line after a pause, ended before the writer
  // task goes idle, raises a flush marker or ends, so that no line waits in a buffer of the
  // destination while the queue is idle or after a flush.
  bool inBatch = false;
  auto endBatch = [&] {
    if (!inBatch) return;
    inBatch = false;
    if (auto err = s.writer->endBatch()) lastErr = std::move(err);
  };

  // Used items gather here without the lock and are handed to the pool in one swap, so that the
  // hand-overs never wait for the writer task to put items back one by one.
  std::vector<ItemPtr> spare;
  std::chrono::nanoseconds writerSpin = kWriterSpin;
  uint32_t writerIdleTicks = 0;

  std::unique_lock lk(s.lifecycle);
  for (;;) {
    if (s.pool.size() < spare.size()) s.pool.swap(spare);
    if (s.ch.empty() && !closing(s)) {
      s.writerIdle = true;
      const uint64_t seen = s.taken.load(std::memory_order_relaxed);
      const uint64_t target = s.channelSize == 0 ? 1 : std::min<uint64_t>(kBatchTarget, s.channelSize);
      lk.unlock();
      auto arrived = [&] { return s.pushed.load(std::memory_order_relaxed) - seen; };
      const std::chrono::nanoseconds window = spinWindow(s.spinAllowed, writerSpin, writerIdleTicks);
      if (writerSpin.count() == 0) ++writerIdleTicks;
      // Each poll pulls `pushed` over from the hand-overs' core and makes their next update of it
      // wait; while a batch gathers, a poll now and then is enough.
      spinUntil([&] { return arrived() >= target; }, window, target > 1 ? 64 : 8);
      const bool more = arrived() > 0;
      if (window.count() > 0) writerSpin = adaptSpin(window, more, kWriterSpin);
      if (!more) endBatch();
      lockBriefly(lk);
      while (s.ch.empty() && !closing(s)) {
        s.writerSleeping = true;
        s.writerCv.wait(lk);
      }
      s.writerSleeping = false;
      s.writerIdle = false;
    }
    if (s.ch.empty()) break;
    // Take the whole queue at once: producers meet the lock once per batch, not once per line.
    batch.swap(s.ch);
    s.taken.store(s.pushed.load(std::memory_order_relaxed), std::memory_order_release);
    const bool wakeProducers = s.waiters > 0;
    lk.unlock();
    if (wakeProducers) s.roomCv.notify_all();

    for (auto& item : batch) {
      if (item->done) {
        endBatch();  // what the flush waits for must have reached the destination
        item->done->raise();
        item.reset();  // markers are made fresh each time
      } else if (s.discard.load(std::memory_order_relaxed)) {
        s.dropped.fetch_add(1, std::memory_order_relaxed);
      } else {
        if (!inBatch) {
          s.writer->beginBatch();
          inBatch = true;
        }
        lastErr = s.writer->writeLine(item->level, item->buf);
      }
      if (item && item->buf.capacity() > kMaxPooledBuffer) item.reset();
      // Per item, not per batch: a slow destination working through a big batch still shows
      // progress to the watch.
      s.consumed.fetch_add(1, std::memory_order_relaxed);
    }
    for (auto& item : batch) {
      if (item) spare.push_back(std::move(item));
    }
    batch.clear();
    lockBriefly(lk);
  }
  // Closed: no item can come any more, so the lock need not be held while the batch ends.
  lk.unlock();
  endBatch();
  lk.lock();
  s.chCloseReady = true;
  s.chCloseErr = std::move(lastErr);
  lk.unlock();
  s.chCloseCv.notify_all();
}

void start(const std::shared_ptr<State>& st) {
  if (st->once.load(std::memory_order_acquire)) return;
  std::lock_guard lk(st->lifecycle);
  if (st->once.load(std::memory_order_relaxed)) return;
  st->spinAllowed = severalCpus();
  try {
    std::thread([st] { runWriter(*st); }).detach();
  } catch (const std::system_error& e) {
    // Without a writer task every hand-over would wait forever: refuse them instead and let the
    // close report why.
    st->closed = true;
    st->chCloseReady = true;
    st->chCloseErr = utilz::Errorf("loglib: start async writer: %s", e.what());
  }
  st->once.store(true, std::memory_order_release);
}

std::pair<size_t, utilz::Error> enqueue(State& s, Level level, std::string_view bytes) {
  std::unique_lock lk(s.lifecycle, std::defer_lock);
  lockBriefly(lk);
  if (s.closed) return {0, closedError()};
  if (s.discardOnFull) {
    // At capacity 0 a line can go at once only to a writer task that is idle and waiting.
    const bool room = s.channelSize > 0 ? s.ch.size() < s.channelSize : s.writerIdle && s.ch.empty();
    if (!room) return {0, fullError()};
  } else if (s.channelSize > 0 && s.ch.size() >= s.channelSize) {
    ++s.pendingPuts;
    ++s.waiters;
    s.roomCv.wait(lk, [&] { return s.ch.size() < s.channelSize; });
    --s.waiters;
    --s.pendingPuts;
  }

  ItemPtr item;
  if (s.pool.empty()) {
    item = std::make_unique<Item>();
  } else {
    item = std::move(s.pool.back());
    s.pool.pop_back();
  }
  item->level = level;
  item->buf.assign(bytes);
  s.ch.push_back(std::move(item));
  const uint64_t seq = s.pushed.load(std::memory_order_relaxed) + 1;
  s.pushed.store(seq, std::memory_order_relaxed);
  const bool wakeWriter = s.claimWriterWakeup();
  // The item the next hand-over will fill was last read by the writer task on the other core.
  const Item* next = s.pool.empty() ? nullptr : s.pool.back().get();
  const char* nextBuf = next ? next->buf.data() : nullptr;
  const size_t nextLen = next ? std::min(bytes.size(), next->buf.capacity()) : 0;
  lk.unlock();
  if (wakeWriter) s.writerCv.notify_one();
  // Claims its cache lines now, while the caller renders its next line, so that the next
  // hand-over does not stall on them inside the lock.
  if (next) {
    prefetchForWrite(next);
    for (size_t off = 0; off < nextLen; off += 64) prefetchForWrite(nextBuf + off);
  }

  if (s.channelSize == 0 && !s.discardOnFull) {
    // A rendezvous: the hand-over ends once the writer task has taken the line.
    auto takenYet = [&] { return s.taken.load(std::memory_order_acquire) >= seq; };
    const std::chrono::nanoseconds adapted{s.handOverSpinNs.load(std::memory_order_relaxed)};
    const uint32_t ticks = adapted.count() > 0 ? 1 : s.handOverIdleTicks.fetch_add(1, std::memory_order_relaxed);
    const std::chrono::nanoseconds window = spinWindow(s.spinAllowed, adapted, ticks);
    const bool paidOff = spinUntil(takenYet, window, 8);
    if (window.count() > 0) {
      const std::chrono::nanoseconds nextWindow = adaptSpin(window, paidOff, kHandOverSpin);
      if (nextWindow != adapted) s.handOverSpinNs.store(nextWindow.count(), std::memory_order_relaxed);
    }
    if (!paidOff) {
      lk.lock();
      ++s.waiters;
      s.roomCv.wait(lk, takenYet);
      --s.waiters;
    }
  }
  return {bytes.size(), {}};
}

// Queues a fresh flush marker and returns its signal; none when the writer is closed. Markers do
// not wait for room: their number is bounded by the flushing callers, and the flush waits for
// the marker's signal anyway.
std::shared_ptr<Signal> pushMarker(State& s) {
  auto item = std::make_unique<Item>();
  item->done = std::make_shared<Signal>();
  auto done = item->done;
  std::unique_lock lk(s.lifecycle);
  if (s.closed) return nullptr;
  s.ch.push_back(std::move(item));
  s.pushed.store(s.pushed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const bool wakeWriter = s.claimWriterWakeup();
  lk.unlock();
  if (wakeWriter) s.writerCv.notify_one();
  return done;
}

void abandonState(State& s) {
  s.discard.store(true);
  if (auto* in = dynamic_cast<Interrupter*>(s.writer.get())) in->Interrupt();
}

utilz::Error closeState(const std::shared_ptr<State>& st) {
  std::call_once(st->closeOnce, [&] {
    st->closeStarted.store(true);
    std::unique_lock lk(st->lifecycle);
    st->closed = true;
    const bool wakeWriter = st->claimWriterWakeup();
    if (wakeWriter) st->writerCv.notify_one();
    st->chCloseCv.wait(lk, [&] { return st->chCloseReady; });
    utilz::Error err = st->chCloseErr;
    lk.unlock();
    if (st->writer->closable()) {
      if (auto closeErr = st->writer->close()) err = std::move(closeErr);
    }
    st->closeErr = std::move(err);
  });
  return st->closeErr;
}

}  // namespace

AsyncWriter::AsyncWriter(std::shared_ptr<LineWriter> writer, unsigned channelSize,
                         bool discardOnFull)
    : st_(std::make_shared<detail::AsyncWriterState>(std::move(writer), channelSize,
                                                     discardOnFull)) {}

AsyncWriter::~AsyncWriter() {
  if (!st_->closeStarted.load()) std::ignore = retire(kStallLimit);
}

std::pair<size_t, utilz::Error> AsyncWriter::WriteEntry(Level level, std::string_view line) {
  start(st_);
  return enqueue(*st_, level, line);
}

std::pair<size_t, utilz::Error> AsyncWriter::Write(std::string_view bytes) {
  return WriteEntry(Level::Info, bytes);
}

void AsyncWriter::Flush() {
  start(st_);
  if (auto done = pushMarker(*st_)) done->wait();
}

utilz::Error AsyncWriter::Close() {
  start(st_);
  return closeState(st_);
}

bool AsyncWriter::flushUnlessStalled(std::chrono::milliseconds limit) {
  start(st_);
  ProgressWatch watch(st_->consumed, limit);
  auto done = pushMarker(*st_);
  if (!done) return true;
  while (!done->waitUntil(watch.deadline())) {
    if (watch.stalled()) return false;
  }
  return true;
}

void AsyncWriter::abandon() {
  start(st_);
  abandonState(*st_);
}

uint64_t AsyncWriter::closeWatched(std::chrono::milliseconds limit, bool flushed) {
  start(st_);
  if (!flushed) abandon();
  st_->closeStarted.store(true);  // the destructor must not start a second retirement
  auto completed = std::make_shared<Signal>();
  // Detached: a destination blocked inside a write may keep the close waiting forever.
  std::thread([st = st_, completed] {
    std::ignore = closeState(st);  // the result is kept in the state for Close()
    completed->raise();
  }).detach();

  ProgressWatch watch(st_->consumed, limit);
  while (!completed->waitUntil(watch.deadline())) {
    if (!watch.stalled()) continue;
    if (st_->discard.load()) break;
    abandonState(*st_);
  }
  return st_->dropped.load();
}

uint64_t AsyncWriter::retire(std::chrono::milliseconds limit) {
  return closeWatched(limit, flushUnlessStalled(limit));
}

uint64_t AsyncWriter::consumed() const { return st_->consumed.load(); }

uint64_t AsyncWriter::dropped() const { return st_->dropped.load(); }

const std::shared_ptr<LineWriter>& AsyncWriter::writer() const { return st_->writer; }

}  // namespace loglib
