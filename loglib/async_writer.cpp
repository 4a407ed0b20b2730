#include "loglib/async_writer.h"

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
// costs no CPU beyond this once.
constexpr std::chrono::microseconds kWriterSpin{50};
constexpr std::chrono::microseconds kHandOverSpin{50};
// The first part of a spin stays on the CPU; after it the spinner yields at each round, so that
// on a busy machine whoever it waits for gets the CPU.
constexpr std::chrono::microseconds kBusySpin{2};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Polls `ready` for at most `window` without sleeping; true as soon as it holds.
template <class Ready>
bool spinUntil(Ready ready, std::chrono::microseconds window) {
  const auto start = Clock::now();
  for (;;) {
    if (ready()) return true;
    const auto spent = Clock::now() - start;
    if (spent >= window) return false;
    if (spent < kBusySpin) {
      for (int i = 0; i < 8; ++i) cpuRelax();
    } else {
      std::this_thread::yield();
    }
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

  std::mutex lifecycle;
  std::condition_variable writerCv;  // the writer task waits here for items or the close
  std::condition_variable roomCv;    // hand-overs wait here for room or for their line's taker
  std::condition_variable chCloseCv;
  std::vector<ItemPtr> ch;    // the queue, in hand-over order
  std::vector<ItemPtr> pool;  // reusable line items
  std::atomic<uint64_t> pushed{0};  // items ever put into `ch`
  std::atomic<uint64_t> taken{0};   // items ever taken out of `ch` by the writer task
  unsigned waiters = 0;             // hand-overs asleep on `roomCv`
  unsigned pendingPuts = 0;         // hand-overs that still have to put their item
  bool writerSleeping = false;      // the writer task sleeps on `writerCv` and must be notified
  bool writerIdle = false;          // the writer task has no item and waits for one
  bool closed = false;
  // The rendezvous on which the writer task reports its final error when it ends.
  bool chCloseReady = false;
  utilz::Error chCloseErr;

  std::once_flag closeOnce;
  std::atomic<bool> closeStarted{false};
  utilz::Error closeErr;

  std::atomic<uint64_t> consumed{0};
  std::atomic<bool> discard{false};
  std::atomic<uint64_t> dropped{0};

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

  std::unique_lock lk(s.lifecycle);
  for (;;) {
    for (auto& item : batch) {
      if (item) s.pool.push_back(std::move(item));
    }
    batch.clear();
    if (s.ch.empty() && !closing(s)) {
      s.writerIdle = true;
      const uint64_t seen = s.taken.load(std::memory_order_relaxed);
      lk.unlock();
      const bool more = spinUntil([&] { return s.pushed.load(std::memory_order_relaxed) != seen; }, kWriterSpin);
      if (!more) endBatch();
      lk.lock();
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
    lk.lock();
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
  std::unique_lock lk(s.lifecycle);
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
  lk.unlock();
  if (wakeWriter) s.writerCv.notify_one();

  if (s.channelSize == 0 && !s.discardOnFull) {
    // A rendezvous: the hand-over ends once the writer task has taken the line.
    auto takenYet = [&] { return s.taken.load(std::memory_order_acquire) >= seq; };
    if (!spinUntil(takenYet, kHandOverSpin)) {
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
