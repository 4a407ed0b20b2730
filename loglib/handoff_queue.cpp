#include "loglib/handoff_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace loglib {

namespace {

const utilz::Error& closedError() {
  static const utilz::Error err("loglib: async writer is closed");
  return err;
}

const utilz::Error& fullError() {
  static const utilz::Error err("async writer is full");
  return err;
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

int64_t nowNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Takes the lock, first trying for a moment without sleeping: the writer task and the
// hand-overs each hold it only briefly, and a lock that is waited for in the kernel costs a
// system call on both sides, more than the work done under it.
void lockBriefly(std::unique_lock<std::mutex>& lk) {
  for (int i = 0; i < 64; ++i) {
    if (lk.try_lock()) return;
#if defined(__x86_64__)
    for (int j = 0; j < 4; ++j) __builtin_ia32_pause();
#endif
  }
  lk.lock();
}

}  // namespace

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a Bell's word must be a plain 32-bit futex word");

void Bell::sleep(uint32_t seen, std::chrono::nanoseconds timeout) {
  // Rung since the sleeper looked: no system call. (A busy stream rings often just then.)
  if (word_.load(std::memory_order_relaxed) != seen) return;
  timespec ts{};
  if (timeout > std::chrono::nanoseconds::zero()) {
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
  }
  // EAGAIN (rung meanwhile), EINTR and ETIMEDOUT all mean: look again.
  ::syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, seen, timeout > std::chrono::nanoseconds::zero() ? &ts : nullptr,
            nullptr, 0);
}

void LookOut::learn(int64_t since, int64_t ended) {
  // A look-out shorter than this is not worth the clock readings that bound it: a stream keeps
  // at least this much, and a decaying look-out below it ends.
  constexpr int64_t kMin = 500;
  const int64_t w = ended - since;
  int64_t next = 0;
  if (w <= kMax.count()) {
    next = std::clamp<int64_t>(2 * w, kMin, kMax.count());
  } else {
    next = budgetNs_.load(std::memory_order_relaxed) / 2;
    if (next < kMin) next = 0;
  }
  budgetNs_.store(next, std::memory_order_relaxed);
}

void Bell::wakeOne() { ::syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

void Bell::wakeAll() { ::syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0); }

void Signal::raise() {
  {
    std::lock_guard lk(mu);
    raised = true;
  }
  cv.notify_all();
}

void Signal::wait() {
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return raised; });
}

bool Signal::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu);
  return cv.wait_until(lk, deadline, [&] { return raised; });
}

HandOffQueue::HandOffQueue(HandOff handOff, unsigned capacity)
    : handOff_(handOff == HandOff::Block && capacity == 0 ? HandOff::Rendezvous : handOff),
      capacity_(handOff_ == HandOff::Rendezvous ? 0 : capacity) {}

QueueItemPtr HandOffQueue::pooledItemLocked() {
  if (pool_.empty()) return std::make_unique<QueueItem>();
  QueueItemPtr item = std::move(pool_.back());
  pool_.pop_back();
  return item;
}

bool HandOffQueue::noteArrivalLocked(bool marker) {
  pushed_.store(pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  if (!writerWaiting_) return false;
  if (!arrivalNoted_) {
    arrivalNoted_ = true;
    arrivedAt_.store(nowNs(), std::memory_order_relaxed);
  }
  if (writerLingering_ && !marker && ch_.size() < std::max(1u, capacity_ / 2)) return false;
  // The first item since the writer task ran out: it takes the item as soon as it runs, and no
  // later hand-over counts on it waiting.
  writerWaiting_ = false;
  const bool wake = writerAsleep_;
  writerAsleep_ = false;
  if (wake) writerBell_.ring();
  return wake;
}

template <class Ready>
void HandOffQueue::sleepLocked(std::unique_lock<std::mutex>& lk, Bell& bell, const Ready& ready) {
  while (!ready()) {
    const uint32_t seen = bell.value();
    lk.unlock();
    bell.sleep(seen);
    lockBriefly(lk);
  }
}

utilz::Error HandOffQueue::put(Severity level, std::string_view bytes) {
  std::unique_lock lk(mu_, std::defer_lock);
  lockBriefly(lk);
  if (closed_) return closedError();
  // A writer task that waits for lines takes this one as it is queued.
  const bool takerWaiting = writerWaiting_ && ch_.empty();
  if (handOff_ == HandOff::Drop) {
    const bool room = capacity_ > 0 ? ch_.size() < capacity_ : takerWaiting;
    if (!room) return fullError();
  } else if (handOff_ == HandOff::Block && ch_.size() >= capacity_) {
    ++pendingPuts_;
    ++asleepPutters_;
    sleepLocked(lk, roomBell_, [&] { return ch_.size() < capacity_; });
    --asleepPutters_;
    --pendingPuts_;
  }

  QueueItemPtr item = pooledItemLocked();
  item->level = level;
  item->buf.assign(bytes);
  ch_.push_back(std::move(item));
  const bool wakeWriter = noteArrivalLocked(false);
  if (handOff_ == HandOff::Rendezvous && !takerWaiting) {
    // The writer task is at work, so awake: the hand-over ends when it comes back for the line.
    const uint64_t seq = pushed_.load(std::memory_order_relaxed);
    lk.unlock();
    if (wakeWriter) writerBell_.wakeOne();
    const auto taken = [&] { return taken_.load(std::memory_order_acquire) >= seq; };
    const int64_t since = nowNs();
    if (!putLookOut_.watch(taken)) {
      lockBriefly(lk);
      ++asleepPutters_;
      sleepLocked(lk, roomBell_, taken);
      --asleepPutters_;
    }
    putLookOut_.learn(since, takenAt_.load(std::memory_order_relaxed));
    return {};
  }
  // The item the next hand-over will fill was last read by the writer task on the other core.
  const QueueItem* next = pool_.empty() ? nullptr : pool_.back().get();
  const char* nextBuf = next ? next->buf.data() : nullptr;
  const size_t nextLen = next ? std::min(bytes.size(), next->buf.capacity()) : 0;
  lk.unlock();
  if (wakeWriter) writerBell_.wakeOne();
  // Claims its cache lines now, while the caller renders its next line, so that the next
  // hand-over does not stall on them inside the lock.
  if (next) {
    prefetchForWrite(next);
    for (size_t off = 0; off < nextLen; off += 64) prefetchForWrite(nextBuf + off);
  }
  return {};
}

std::shared_ptr<Signal> HandOffQueue::putMarker() {
  auto item = std::make_unique<QueueItem>();
  item->done = std::make_shared<Signal>();
  auto done = item->done;
  std::unique_lock lk(mu_);
  if (closed_) return nullptr;
  ch_.push_back(std::move(item));
  markerQueued_ = true;
  const bool wakeWriter = noteArrivalLocked(true);
  lk.unlock();
  if (wakeWriter) writerBell_.wakeOne();
  return done;
}

void HandOffQueue::close() {
  std::unique_lock lk(mu_);
  closed_.store(true, std::memory_order_relaxed);
  const bool wakeWriter = writerAsleep_;
  writerAsleep_ = false;
  if (wakeWriter) writerBell_.ring();
  lk.unlock();
  if (wakeWriter) writerBell_.wakeOne();
}

bool HandOffQueue::lingerForMoreLocked() const {
  // Well below the half-full queue that wakes a lingering writer task.
  const size_t few = std::min(64u, capacity_ / 4);
  return capacity_ > 0 && streaming_ && !markerQueued_ && !closed_ && ch_.size() < few;
}

void HandOffQueue::awaitItemsLocked(std::unique_lock<std::mutex>& lk, const std::function<void()>& idle) {
  // A stream through a queue with room: the writer task comes back by itself after a moment.
  constexpr std::chrono::microseconds kLinger{100};
  using Clock = std::chrono::steady_clock;

  // From here on a line is handed to the writer task as it is queued.
  writerWaiting_ = true;
  arrivalNoted_ = false;
  const bool linger = capacity_ > 0 && streaming_;
  const bool queued = !ch_.empty();
  const uint64_t seen = pushed_.load(std::memory_order_relaxed);
  lk.unlock();
  const int64_t since = nowNs();
  const bool caught = capacity_ == 0 && writerLookOut_.watch([&] {
    return pushed_.load(std::memory_order_relaxed) != seen || closed_.load(std::memory_order_relaxed);
  });
  // The destination's batch stays open while lines come back to back.
  if (!caught) idle();
  lockBriefly(lk);
  if (linger && (ch_.empty() || lingerForMoreLocked()) && !markerQueued_ && !closed_) {
    writerLingering_ = true;
    writerAsleep_ = true;
    const auto until = Clock::now() + kLinger;
    // Woken early by whoever cleared `writerAsleep_` (a marker, a half-full queue, the close).
    while (writerAsleep_) {
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) break;
      const uint32_t word = writerBell_.value();
      lk.unlock();
      writerBell_.sleep(word, left);
      lockBriefly(lk);
    }
    writerLingering_ = false;
  }
  while (ch_.empty() && !drainedLocked()) {
    writerAsleep_ = true;
    // Woken only by whoever cleared `writerAsleep_`; otherwise it says so again.
    sleepLocked(lk, writerBell_, [&] { return !writerAsleep_; });
  }
  writerAsleep_ = false;
  writerWaiting_ = false;
  const int64_t arrived = arrivalNoted_ ? arrivedAt_.load(std::memory_order_relaxed) : nowNs();
  if (capacity_ == 0) writerLookOut_.learn(since, arrived);
  streaming_ = queued || arrived - since < std::chrono::nanoseconds(kLinger).count();
}

bool HandOffQueue::take(std::vector<QueueItemPtr>& batch, std::vector<QueueItemPtr>& spare,
                        const std::function<void()>& idle) {
  std::unique_lock lk(mu_, std::defer_lock);
  lockBriefly(lk);
  // Used items come back in one swap, so the hand-overs never wait for them one by one.
  if (pool_.size() < spare.size()) pool_.swap(spare);
  if ((ch_.empty() && !drainedLocked()) || lingerForMoreLocked()) awaitItemsLocked(lk, idle);
  if (ch_.empty()) return false;
  batch.swap(ch_);
  markerQueued_ = false;
  if (capacity_ == 0) takenAt_.store(nowNs(), std::memory_order_relaxed);
  taken_.store(pushed_.load(std::memory_order_relaxed), std::memory_order_release);
  const bool wakePutters = asleepPutters_ > 0;
  if (wakePutters) roomBell_.ring();
  lk.unlock();
  // Every line of the batch was taken and all of its room is free: every sleeper has news.
  if (wakePutters) roomBell_.wakeAll();
  return true;
}

}  // namespace loglib
