#pragma once
// AsyncWriter: a bounded hand-off queue in front of a line writer, drained by one writer task,
// and the watched retirement that abandons a destination that stopped making progress.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "loglib/writer.h"
#include "utilz/error.h"

namespace loglib {

// The stall limit the logger uses for every watch.
inline constexpr std::chrono::milliseconds kStallLimit{3000};

class AsyncWriter {
 public:
  // `channelSize` 0: every hand-over waits until the writer task took the line.
  // `discardOnFull`: a hand-over that would have to wait is refused ("async writer is full").
  AsyncWriter(std::shared_ptr<LineWriter> writer, unsigned channelSize, bool discardOnFull = false);
  ~AsyncWriter();  // closes (watched) when still open
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // Hands over a finished line; returns the bytes accepted, or 0 and
  // "loglib: async writer is closed" / "async writer is full".
  std::pair<size_t, utilz::Error> WriteEntry(Level level, std::string_view line);
  std::pair<size_t, utilz::Error> Write(std::string_view bytes);  // at Level::Info
  // Waits until every line queued before the call was taken; no watch; no error.
  void Flush();
  // Stops accepting, drains, closes the destination when closable; later calls repeat the result.
  utilz::Error Close();
  // True when every line queued before the call was taken (or already closed); false on a stall.
  bool flushUnlessStalled(std::chrono::milliseconds limit);
  // From now on the writer task drops lines; interrupts the destination if it is an Interrupter.
  void abandon();
  // Closes under a progress watch; returns the number of dropped lines.
  uint64_t closeWatched(std::chrono::milliseconds limit, bool flushed);
  // closeWatched(limit, flushUnlessStalled(limit)).
  uint64_t retire(std::chrono::milliseconds limit);

  uint64_t consumed() const;
  uint64_t dropped() const;
  const std::shared_ptr<LineWriter>& writer() const;

 private:
  struct State;
  std::shared_ptr<State> st_;  // shared with the writer task and background closers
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
