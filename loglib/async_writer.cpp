#include "loglib/async_writer.h"

#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "loglib/progress_watch.h"
#include "utilz/format.h"

namespace loglib {

namespace detail {

// Shared by the AsyncWriter, its writer task and the background closers.
struct AsyncWriterState {
  AsyncWriterState(std::shared_ptr<LineWriter> w, HandOff handOff, unsigned capacity)
      : writer(std::move(w)), queue(handOff, capacity) {}

  const std::shared_ptr<LineWriter> writer;
  HandOffQueue queue;
  std::once_flag once;  // the writer task was started (or could not be)
  // Read by every hand-over; set once, so that they do not each go through the once flag.
  std::atomic<bool> started{false};

  // Counted by the writer task for every item: on a cache line of its own, away from what every
  // hand-over reads.
  alignas(64) std::atomic<uint64_t> consumed{0};
  std::atomic<bool> discard{false};
  std::atomic<uint64_t> dropped{0};

  // The rendezvous on which the writer task reports its final error when it ends.
  Signal ended;
  utilz::Error endErr;  // set before `ended` is raised

  std::once_flag closeOnce;
  std::atomic<bool> closeStarted{false};
  utilz::Error closeErr;
};

}  // namespace detail

namespace {

using State = detail::AsyncWriterState;
using Clock = std::chrono::steady_clock;

void runWriter(State& s) {
  std::vector<QueueItemPtr> batch, spare;
  utilz::Error lastErr;
  // The destination's batch: begun at the first line after a pause, ended before the writer
  // task goes idle, raises a flush marker or ends, so that no line waits in a buffer of the
  // destination while the queue is idle or after a flush.
  bool inBatch = false;
  const std::function<void()> endBatch = [&] {
    if (!inBatch) return;
    inBatch = false;
    if (auto err = s.writer->endBatch()) lastErr = std::move(err);
  };

  while (s.queue.take(batch, spare, endBatch)) {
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
      // progress to the watch. Only this task changes the count.
      s.consumed.store(s.consumed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    for (auto& item : batch) {
      if (item) spare.push_back(std::move(item));
    }
    batch.clear();
  }
  endBatch();
  s.endErr = std::move(lastErr);
  s.ended.raise();
}

void start(const std::shared_ptr<State>& st) {
  if (st->started.load(std::memory_order_acquire)) return;
  std::call_once(st->once, [&] {
    try {
      std::thread([st] { runWriter(*st); }).detach();
    } catch (const std::system_error& e) {
      // Without a writer task every hand-over would wait forever: refuse them instead and let the
      // close report why.
      st->queue.close();
      st->endErr = utilz::Errorf("loglib: start async writer: %s", e.what());
      st->ended.raise();
    }
    st->started.store(true, std::memory_order_release);
  });
}

void abandonState(State& s) {
  s.discard.store(true);
  if (auto* in = dynamic_cast<Interrupter*>(s.writer.get())) in->Interrupt();
}

utilz::Error closeState(const std::shared_ptr<State>& st) {
  std::call_once(st->closeOnce, [&] {
    st->closeStarted.store(true);
    st->queue.close();
    st->ended.wait();
    utilz::Error err = st->endErr;
    if (st->writer->closable()) {
      if (auto closeErr = st->writer->close()) err = std::move(closeErr);
    }
    st->closeErr = std::move(err);
  });
  return st->closeErr;
}

}  // namespace

AsyncWriter::AsyncWriter(std::shared_ptr<LineWriter> writer, HandOff handOff, unsigned capacity)
    : st_(std::make_shared<detail::AsyncWriterState>(std::move(writer), handOff, capacity)) {}

AsyncWriter::~AsyncWriter() {
  if (!st_->closeStarted.load()) std::ignore = retire(kStallLimit);
}

std::pair<size_t, utilz::Error> AsyncWriter::WriteEntry(Severity level, std::string_view line) {
  start(st_);
  if (utilz::Error err = st_->queue.put(level, line)) return {0, std::move(err)};
  return {line.size(), {}};
}

std::pair<size_t, utilz::Error> AsyncWriter::Write(std::string_view bytes) {
  return WriteEntry(SeverityInfo, bytes);
}

void AsyncWriter::Flush() {
  start(st_);
  if (auto done = st_->queue.putMarker()) done->wait();
}

utilz::Error AsyncWriter::Close() {
  start(st_);
  return closeState(st_);
}

bool AsyncWriter::flushUnlessStalled(std::chrono::milliseconds limit) {
  start(st_);
  ProgressWatch watch(st_->consumed, limit);
  auto done = st_->queue.putMarker();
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
