#pragma once
// AsyncWriter: a bounded hand-off queue in front of a line writer, drained by one writer task,
// and the watched retirement that abandons a destination that stopped making progress.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "loglib/handoff_queue.h"
#include "loglib/writer.h"
#include "utilz/error.h"

namespace loglib {

namespace detail {
struct AsyncWriterState;
}

// The stall limit the logger uses for every watch.
inline constexpr std::chrono::milliseconds kStallLimit{3000};

// A hand-off queue with one writer task. Any number of threads may hand over lines at once; the
// writer task passes them to the destination in queue order, so lines from one thread keep their
// order. The writer task starts on the first use of any operation and is never joined: a
// destination that blocks forever keeps only that task (and a background closer) waiting, never
// the caller of `retire`/`closeWatched`.
class AsyncWriter {
 public:
  // `writer` must not be null. `handOff` says what a hand-over does without room in the queue;
  // with Block and Drop at most `capacity` lines wait in the queue, besides the batch the writer
  // task is working through (Block with no room at all is the rendezvous). A rendezvous has no
  // room and ignores `capacity`.
  AsyncWriter(std::shared_ptr<LineWriter> writer, HandOff handOff, unsigned capacity = 0);
  // Retires the writer with `kStallLimit` unless a close has already begun.
  ~AsyncWriter();
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // Hands over a finished line (the bytes are copied); returns the bytes accepted, or 0 and
  // "loglib: async writer is closed" once a close has begun, or 0 and "async writer is full" when
  // a Drop hand-over finds no room. Block waits for room as long as it takes.
  std::pair<size_t, utilz::Error> WriteEntry(Severity level, std::string_view line);
  std::pair<size_t, utilz::Error> Write(std::string_view bytes);  // at SeverityInfo
  // Waits until every line queued before the call was taken, with no watch: it does not return
  // while the destination is blocked. Returns at once on a closed writer.
  void Flush();
  // Stops accepting lines, lets the writer task write (or drop, when abandoned) everything queued,
  // then closes the destination when it is closable; that close's error wins over the error of
  // the last line written. Later calls return the same result; a call while another is still
  // running waits for it.
  utilz::Error Close();
  // True when every line queued before the call was taken (or the writer is already closed);
  // false once a whole `limit` passed in which the writer task took no item.
  bool flushUnlessStalled(std::chrono::milliseconds limit);
  // From now on the writer task drops lines (counted in `dropped`) instead of writing them; calls
  // Interrupt() on the destination when it is an Interrupter. Stays abandoned.
  void abandon();
  // Closes in a background task under a progress watch and returns the number of lines dropped so
  // far. `flushed` false abandons first. A stall abandons the writer; a stall after abandoning
  // stops the wait (about two `limit`s at most) and leaves the close running in the background.
  uint64_t closeWatched(std::chrono::milliseconds limit, bool flushed);
  // closeWatched(limit, flushUnlessStalled(limit)).
  uint64_t retire(std::chrono::milliseconds limit);

  // Items of every kind (lines and flush markers) the writer task has finished with.
  uint64_t consumed() const;
  // Lines dropped because the writer was abandoned; refusals of a full queue are not counted.
  uint64_t dropped() const;
  const std::shared_ptr<LineWriter>& writer() const;

 private:
  // Shared with the writer task and the background closers.
  std::shared_ptr<detail::AsyncWriterState> st_;
};

// Forwards writes to a stream that a pipeline must never close (stdout, stderr).
class borrowedWriter : public ByteWriter {
 public:
  explicit borrowedWriter(std::shared_ptr<ByteWriter> w) : w_(std::move(w)) {}
  utilz::Error write(std::string_view bytes) override { return w_->write(bytes); }

 private:
  std::shared_ptr<ByteWriter> w_;
};

}  // namespace loglib
