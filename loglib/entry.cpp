#include "loglib/entry.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <vector>

#include "loglib/async_writer.h"
#include "loglib/file_writer.h"
#include "loglib/line.h"
#include "loglib/pipeline.h"

namespace loglib {
namespace {

constexpr size_t kMaxPooledBuffer = 65536;
constexpr size_t kMaxPooledPerThread = 64;
// The longest line an entry keeps whole, its closing "}" not counted: room is left within
// kMaxLineBytes for the note of dropped bytes and for the code a signer adds.
constexpr size_t kMaxEntryBytes = kMaxLineBytes - 128;

class logEntryFastDrop final : public LogEntry {
 public:
  LogEntry& svc(std::string_view) override { return *this; }
  LogEntry& fn(std::string_view) override { return *this; }
  LogEntry& str(std::string_view, std::string_view) override { return *this; }
  LogEntry& strs(std::string_view, std::span<const std::string>) override { return *this; }
  LogEntry& boolean(std::string_view, bool) override { return *this; }
  LogEntry& dur(std::string_view, std::chrono::nanoseconds) override { return *this; }
  LogEntry& error(const utilz::Error&) override { return *this; }
  LogEntry& tag(std::string_view) override { return *this; }
  void Write() override {}
  bool active() const override { return false; }

 protected:
  LogEntry& numInt(std::string_view, int64_t) override { return *this; }
  LogEntry& numUint(std::string_view, uint64_t) override { return *this; }
  LogEntry& numF32(std::string_view, float) override { return *this; }
  LogEntry& numF64(std::string_view, double) override { return *this; }
  LogEntry& numNaN(std::string_view) override { return *this; }
  LogEntry& commentArgs(std::string_view, std::initializer_list<utilz::FmtArg>) override { return *this; }

 private:
  // One stateless instance serves every dropped entry of every thread.
  void release() noexcept override {}
};


class logEntry;

// Keys are a few bytes long: copied with overlapping word moves instead of a call to memcpy.
inline void copyShort(char* dst, const char* src, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
}

// Per-thread cache of finished entries with their line buffers. `tlsEntriesGone` outlives the
// cache (trivially destructible), so an entry released during thread teardown is freed instead
// of going into a dead cache.
thread_local bool tlsEntriesGone = false;
struct EntryCache {
  std::vector<logEntry*> free;
  ~EntryCache();
};
thread_local EntryCache tlsEntries;

// The line is written straight into `line_`, whose size is the room available; `n_` bytes of it
// are the line so far. Each setter makes room for its worst case once, then writes without
// further checks.
class logEntry final : public LogEntry {
 public:
  logEntry() { line_.resize(kInitialLine); }

  // Starts the line: time, level and service. `head` is the text after the time stamp.
  void begin(std::shared_ptr<Pipeline> pipe, Severity level, std::string_view head, bool rotateDaily,
             bool useLocalTime) {
    pipe_ = std::move(pipe);
    level_ = level;
    rotateDaily_ = rotateDaily;
    useLocalTime_ = useLocalTime;
    broken_ = written_ = false;
    n_ = 0;
    constexpr std::string_view open = "{\"time\":\"";
    char* p = room(open.size() + kLineTimeSize + head.size());
    std::memcpy(p, open.data(), open.size());
    writeLineTime(p + open.size(), std::chrono::system_clock::now(), useLocalTime_);
    std::memcpy(p + open.size() + kLineTimeSize, head.data(), head.size());
    n_ += open.size() + kLineTimeSize + head.size();
    fit_ = n_;
  }

  LogEntry& svc(std::string_view name) override { return Str("subsystem", name); }
  LogEntry& fn(std::string_view name) override { return Str("fn", name); }
  LogEntry& str(std::string_view key, std::string_view value) override {
    return guarded([&] {
      char* p = keyed(key, jsonStringRoom(value.size()));
      n_ = static_cast<size_t>(writeJSONString(p, value) - line_.data());
    });
  }
  LogEntry& strs(std::string_view key, std::span<const std::string> list) override {
    if (list.empty()) return *this;
    return guarded([&] {
      size_t need = 2 + list.size();
      for (const std::string& v : list) need += jsonStringRoom(v.size());
      char* p = keyed(key, need);
      *p++ = '[';
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) *p++ = ',';
        p = writeJSONString(p, list[i]);
      }
      *p++ = ']';
      n_ = static_cast<size_t>(p - line_.data());
    });
  }
  LogEntry& boolean(std::string_view key, bool value) override {
    return guarded([&] {
      const std::string_view v = value ? "true" : "false";
      char* p = keyed(key, v.size());
      std::memcpy(p, v.data(), v.size());
      n_ += v.size();
    });
  }
  LogEntry& dur(std::string_view key, std::chrono::nanoseconds d) override {
    return guarded([&] {
      std::string tmp;
      appendDurationMs(tmp, d);
      put(key, tmp);
    });
  }
  LogEntry& error(const utilz::Error& err) override {
    if (!err) return *this;
    return Str("error", err.message());
  }
  LogEntry& tag(std::string_view tag) override {
    if (tag.empty()) return *this;
    return Str("tag", tag);
  }
  void Write() override;
  bool active() const override { return true; }

 protected:
  LogEntry& numInt(std::string_view key, int64_t v) override {
    return guarded([&] {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      put(key, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    });
  }
  LogEntry& numUint(std::string_view key, uint64_t v) override {
    return guarded([&] {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      put(key, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    });
  }
  LogEntry& numF32(std::string_view key, float v) override {
    return guarded([&] {
      std::string tmp;
      appendFloat32(tmp, v);
      put(key, tmp);
    });
  }
  LogEntry& numF64(std::string_view key, double v) override {
    return guarded([&] {
      std::string tmp;
      appendFloat64(tmp, v);
      put(key, tmp);
    });
  }
  LogEntry& numNaN(std::string_view key) override { return Str(key, "NAN"); }
  LogEntry& commentArgs(std::string_view fmt, std::initializer_list<utilz::FmtArg> args) override {
    return guarded([&] {
      if (commentDirect(fmt, args)) return;
      thread_local std::string scratch;
      scratch.clear();
      utilz::appendFormat(scratch, fmt, args);
      char* p = keyed("comment", jsonStringRoom(scratch.size()));
      n_ = static_cast<size_t>(writeJSONString(p, scratch) - line_.data());
      if (scratch.capacity() > kMaxPooledBuffer) std::string().swap(scratch);
    });
  }

 private:
  static constexpr size_t kInitialLine = 512;

  void release() noexcept override {
    pipe_.reset();
    if (line_.size() > kMaxPooledBuffer) {
      // A line that grew this large is rare: give its memory back rather than keep it pooled.
      delete this;
      return;
    }
    if (tlsEntriesGone || tlsEntries.free.size() >= kMaxPooledPerThread) {
      delete this;
      return;
    }
    try {
      tlsEntries.free.push_back(this);
    } catch (...) {
      delete this;
    }
  }

  // The comment formatted straight into the line and escaped on the way, for formats whose verbs
  // are all plain %s, %v, %d and %t (no flags, width or precision) with an argument each, which
  // is what the system's comments use. Anything else returns false with the line unchanged, and
  // the general formatter does the work.
  bool commentDirect(std::string_view fmt, std::initializer_list<utilz::FmtArg> args) {
    using Kind = utilz::FmtArg::Kind;
    size_t need = fmt.size();
    for (const utilz::FmtArg& a : args) need += a.kind() == Kind::Str ? a.str().size() : 24;
    const size_t mark = n_;
    char* p = keyed("comment", jsonStringRoom(need));
    *p++ = '"';
    auto next = args.begin();
    size_t i = 0;
    for (;;) {
      const size_t pct = fmt.find('%', i);
      p = writeJSONEscaped(p, fmt.substr(i, pct == std::string_view::npos ? std::string_view::npos : pct - i));
      if (pct == std::string_view::npos) break;
      if (pct + 1 >= fmt.size()) return undo(mark);
      const char verb = fmt[pct + 1];
      i = pct + 2;
      if (verb == '%') {
        *p++ = '%';
        continue;
      }
      if (next == args.end()) return undo(mark);
      const utilz::FmtArg& a = *next++;
      const bool textual = verb == 's' || verb == 'v';
      if (a.kind() == Kind::Str && (textual || verb == 'd')) {
        p = writeJSONEscaped(p, a.str());
      } else if (a.kind() == Kind::Int && (textual || verb == 'd')) {
        p = std::to_chars(p, p + 24, a.int64()).ptr;
      } else if (a.kind() == Kind::Uint && (textual || verb == 'd')) {
        p = std::to_chars(p, p + 24, a.uint64()).ptr;
      } else if (a.kind() == Kind::Bool && (textual || verb == 't')) {
        const std::string_view b = a.boolean() ? "true" : "false";
        std::memcpy(p, b.data(), b.size());
        p += b.size();
      } else {
        return undo(mark);
      }
    }
    *p++ = '"';
    n_ = static_cast<size_t>(p - line_.data());
    return true;
  }
  bool undo(size_t mark) {
    n_ = mark;
    return false;
  }

  // Room for `k` more bytes at the end of the line; grows the buffer when needed (may throw).
  char* room(size_t k) {
    if (line_.size() - n_ < k) line_.resize(std::max(line_.size() * 2, n_ + k));
    return line_.data() + n_;
  }
  // Writes `,"key":` with room for `value` more bytes after it; returns where the value goes.
  char* keyed(std::string_view key, size_t value) {
    if (n_ <= kMaxEntryBytes) fit_ = n_;  // the fields so far end here
    char* p = room(4 + key.size() + value);
    p[0] = ',';
    p[1] = '"';
    copyShort(p + 2, key.data(), key.size());
    p[2 + key.size()] = '"';
    p[3 + key.size()] = ':';
    n_ += 4 + key.size();
    return p + 4 + key.size();
  }
  // `,"key":` and a value written as it is.
  void put(std::string_view key, std::string_view value) {
    char* p = keyed(key, value.size());
    std::memcpy(p, value.data(), value.size());
    n_ += value.size();
  }
  // Logging never throws into its caller: a failed setter (out of memory) spoils the entry.
  template <class F>
  LogEntry& guarded(F&& f) {
    if (broken_ || written_) return *this;
    try {
      f();
    } catch (...) {
      broken_ = true;
    }
    return *this;
  }

  std::shared_ptr<Pipeline> pipe_;
  std::string line_;
  size_t n_ = 0;
  size_t fit_ = 0;  // the end of the last field that ends within kMaxEntryBytes
  Severity level_ = SeverityInfo;
  bool rotateDaily_ = false;
  bool useLocalTime_ = false;
  bool broken_ = false;
  bool written_ = false;
};

EntryCache::~EntryCache() {
  tlsEntriesGone = true;
  for (logEntry* e : free) delete e;
}

// An entry from this thread's cache, or a new one.
logEntry* takeEntry() {
  if (!tlsEntriesGone && !tlsEntries.free.empty()) {
    logEntry* e = tlsEntries.free.back();
    tlsEntries.free.pop_back();
    return e;
  }
  return new logEntry;
}

}  // namespace

EntryPtr droppedEntry() {
  static logEntryFastDrop* const dropped = new logEntryFastDrop;  // never freed: may outlive statics
  return EntryPtr(dropped);
}

EntryPtr startEntry(std::shared_ptr<Pipeline> pipe, Severity sev, bool rotateDaily, bool useLocalTime) {
  const Severity level = sev >= SeverityTrace && sev <= SeverityError ? sev : SeverityInfo;
  const std::string& head = pipe->heads[level];
  EntryPtr held(takeEntry());
  static_cast<logEntry*>(held.get())->begin(std::move(pipe), level, head, rotateDaily, useLocalTime);
  return held;
}

void logEntry::Write() {
  if (written_ || broken_) return;
  written_ = true;
  try {
    const Pipeline& p = *pipe_;
    if (rotateDaily_ && p.fileWriter && p.day->fileWriterRef.load(std::memory_order_acquire) == p.fileWriter.get()) {
      const int64_t today = p.today(useLocalTime_);
      int64_t seen = p.day->currentDay.load(std::memory_order_acquire);
      // Only the writer whose swap succeeds starts the new file: one rotation per day change.
      if (seen != today && p.day->currentDay.compare_exchange_strong(seen, today)) {
        std::ignore = p.fileWriter->rotate();  // on failure the old file stays in use
      }
    }
    if (n_ > kMaxEntryBytes) {
      // Longer than a line may be: the fields that fit stay, and the line says what it lost.
      const size_t dropped = n_ - fit_;
      n_ = fit_;
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(dropped));
      put("truncated", std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    }
    char* end = room(2);
    end[0] = '}';
    end[1] = '\n';
    n_ += 2;
    // Pipeline errors (closed or full queue, failed destination) never reach the caller.
    std::ignore = p.queue->WriteEntry(level_, std::string_view(line_.data(), n_));
  } catch (...) {
    // Out of memory while finishing the line: the entry is lost, the caller goes on.
  }
}

}  // namespace loglib
