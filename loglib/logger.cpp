#include "loglib/logger.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <cerrno>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "loglib/async_writer.h"
#include "loglib/chain.h"
#include "loglib/console.h"
#include "loglib/file_writer.h"
#include "loglib/line.h"
#include "loglib/retention.h"
#include "loglib/syslog_writer.h"
#include "loglib/w3c.h"

namespace loglib {

struct Settings {
  std::string logName;
  int bufferSize = 0;
  Severity severity = SeverityInfo;
  Destination dest = DstStderr;
  bool colorOutput = false;
  std::string logDir;
  uint32_t fileMode = 0;
  uint32_t dirMode = 0;
  int maxFilesToKeep = 0;
  int64_t maxSizeInBytes = 0;
  int64_t maxTotalBytes = 0;
  std::chrono::nanoseconds maxAge{0};
  bool gzipOnRotation = false;
  bool useLocalTime = false;
  bool debugToStderr = false;
  bool formatW3C = false;
  bool rotateDaily = false;
  std::string network, address, tag, marker;
  int facility = 0;
  std::shared_ptr<ByteWriter> customWriter;
  std::shared_ptr<ByteWriter> customMultiWriter;
  std::string singleFilePath;
  std::string chainSecret;  // raw digest bytes
  bool chainRequired = false;
  ChainKeyFunc chainKeyForFile;
  ChainAnchorSink chainAnchorSink;
  std::chrono::milliseconds stallLimit = kStallLimit;
  std::function<int64_t(bool localTime)> dayKeySource;
};

namespace {

constexpr size_t kMaxPooledBuffer = 65536;
constexpr size_t kMaxPooledPerThread = 64;

// ---- options ----------------------------------------------------------------------------

bool signingRequested(const Settings& s) { return !s.chainSecret.empty() || static_cast<bool>(s.chainKeyForFile); }

utilz::Error validateOpts(Settings& s) {
  if (s.severity == SeverityNone) return utilz::Error("severity level must be set, and cannot be set to SeverityNone");
  if (s.severity < SeverityTrace || s.severity > SeverityError)
    return utilz::Error("severity level must be set to one of the predefined values");
  if (s.dest < DstDiscard || s.dest > DstSingleFile)
    return utilz::Error("log destination must be set to one of the predefined values");
  if (s.bufferSize < 0) s.bufferSize = 5000;
  if (s.dest == DstFile) {
    if (s.logDir.empty()) return utilz::Error("log directory must be set when logging to file");
    if (s.maxFilesToKeep < 0) s.maxFilesToKeep = 365;
    if (s.maxSizeInBytes < 0) s.maxSizeInBytes = 8388608;
  }
  if (s.dest == DstSyslog) {
    if (s.network.empty()) return utilz::Error("network must be set when logging to syslog");
    if (s.address.empty()) return utilz::Error("address must be set when logging to syslog");
  }
  if ((s.dest == DstCustom || s.dest == DstCustomRaw) && !s.customWriter)
    return utilz::Error("the OptIOWriter setter must be used when logging to custom writer");
  if (s.dest == DstSingleFile && s.singleFilePath.empty())
    return utilz::Error("file path must be set when using DstSingleFile; use OptSingleFile");
  if (signingRequested(s)) {
    if (s.dest == DstSyslog) return utilz::Error("chain signature is not supported with DstSyslog");
    if (s.formatW3C) return utilz::Error("chain signature is not supported with W3C format");
  }
  return {};
}

// ---- writers of the pipeline ----------------------------------------------------------------

// Each line goes to `first`, then to `second`; closing closes only `first`.
class FanOutWriter : public LineWriter, public Interrupter {
 public:
  FanOutWriter(std::shared_ptr<LineWriter> first, std::shared_ptr<LineWriter> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  utilz::Error writeLine(Level level, std::string_view line) override {
    utilz::Error a = first_->writeLine(level, line);
    utilz::Error b = second_->writeLine(level, line);
    return a ? a : b;
  }
  // Batches reach both sides, so that a buffering destination behind a fan-out still writes its
  // lines out when the writer task pauses.
  void beginBatch() override {
    first_->beginBatch();
    second_->beginBatch();
  }
  utilz::Error endBatch() override {
    utilz::Error a = first_->endBatch();
    utilz::Error b = second_->endBatch();
    return a ? a : b;
  }
  bool closable() const override { return first_->closable(); }
  utilz::Error close() override { return first_->close(); }
  void Interrupt() override {
    if (auto* i = dynamic_cast<Interrupter*>(first_.get())) i->Interrupt();
    if (auto* i = dynamic_cast<Interrupter*>(second_.get())) i->Interrupt();
  }

 private:
  std::shared_ptr<LineWriter> first_, second_;
};

// Lets an abandoned pipeline interrupt a caller's writer that knows how to give up.
template <class W>
class Interruptible : public W, public Interrupter {
 public:
  template <class... A>
  Interruptible(std::shared_ptr<ByteWriter> target, A&&... a) : W(target, std::forward<A>(a)...), target_(target) {}
  void Interrupt() override {
    if (auto* i = dynamic_cast<Interrupter*>(target_.get())) i->Interrupt();
  }

 private:
  std::shared_ptr<ByteWriter> target_;
};

std::shared_ptr<ByteWriter> standardStream(int fd) {
  static const auto out = std::make_shared<borrowedWriter>(std::make_shared<FdWriter>(1));
  static const auto err = std::make_shared<borrowedWriter>(std::make_shared<FdWriter>(2));
  return fd == 1 ? out : err;
}

// Creates `dir` and its missing parents with `mode`.
utilz::Error mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return utilz::sysError("mkdir", dir, ENOTDIR);
  }
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), mode) == 0) continue;
    const int e = errno;
    if (e == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return utilz::sysError("mkdir", part, e == EEXIST ? ENOTDIR : e);
  }
  return {};
}

// ---- shared state -----------------------------------------------------------------------

struct DayState {
  std::atomic<int64_t> currentDay{0};
  std::atomic<FileWriter*> fileWriterRef{nullptr};
};

// What an entry needs after its creation: the head of the pipeline it was made for.
struct Pipeline {
  std::shared_ptr<AsyncWriter> queue;
  std::shared_ptr<FileWriter> fileWriter;  // the daily-rotated writer, when rotateDaily
  std::shared_ptr<signingWriter> signer;   // the signing writer in front of the destination
  std::shared_ptr<DayState> day;
  std::function<int64_t(bool localTime)> dayKeySource;  // empty: the system clock

  // The text after the time stamp, by severity 1-5: level and service.
  std::string heads[6];

  int64_t today(bool localTime) const {
    return dayKeySource ? dayKeySource(localTime) : dailyRotateKey(localTime ? Clock::Local : Clock::Utc);
  }
};

struct Core {
  std::shared_mutex mu;
  Settings s;
  std::shared_ptr<Pipeline> plog;
  bool closed = false;
  std::shared_ptr<DayState> day = std::make_shared<DayState>();
};

Level levelOf(Severity sev) {
  switch (sev) {
    case SeverityTrace:
      return Level::Trace;
    case SeverityDebug:
      return Level::Debug;
    case SeverityWarn:
      return Level::Warn;
    case SeverityError:
      return Level::Error;
    default:
      return Level::Info;
  }
}

RetentionSettings retentionSettings(const Settings& s) {
  RetentionSettings r;
  r.logDir = s.logDir;
  r.maxFilesToKeep = s.maxFilesToKeep;
  r.maxTotalBytes = s.maxTotalBytes;
  r.maxAge = s.maxAge;
  r.gzipOnRotation = s.gzipOnRotation;
  r.useLocalTime = s.useLocalTime;
  return r;
}

// ---- entries --------------------------------------------------------------------------------

class logEntryFastDrop final : public LogEntry {
 public:
  LogEntry& Svc(std::string_view) override { return *this; }
  LogEntry& Fn(std::string_view) override { return *this; }
  LogEntry& Str(std::string_view, std::string_view) override { return *this; }
  LogEntry& Strs(std::string_view, std::span<const std::string>) override { return *this; }
  LogEntry& Bool(std::string_view, bool) override { return *this; }
  LogEntry& Dur(std::string_view, std::chrono::nanoseconds) override { return *this; }
  LogEntry& Error(const utilz::Error&) override { return *this; }
  LogEntry& Tag(std::string_view) override { return *this; }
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

EntryPtr droppedEntry() {
  static logEntryFastDrop* const dropped = new logEntryFastDrop;  // never freed: may outlive statics
  return EntryPtr(dropped);
}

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
  void begin(std::shared_ptr<Pipeline> pipe, Level level, std::string_view head, bool rotateDaily,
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
  }

  LogEntry& Svc(std::string_view name) override { return Str("subsystem", name); }
  LogEntry& Fn(std::string_view name) override { return Str("fn", name); }
  LogEntry& Str(std::string_view key, std::string_view value) override {
    return guarded([&] {
      char* p = keyed(key, jsonStringRoom(value.size()));
      n_ = static_cast<size_t>(writeJSONString(p, value) - line_.data());
    });
  }
  LogEntry& Strs(std::string_view key, std::span<const std::string> list) override {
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
  LogEntry& Bool(std::string_view key, bool value) override {
    return guarded([&] {
      const std::string_view v = value ? "true" : "false";
      char* p = keyed(key, v.size());
      std::memcpy(p, v.data(), v.size());
      n_ += v.size();
    });
  }
  LogEntry& Dur(std::string_view key, std::chrono::nanoseconds d) override {
    return guarded([&] {
      std::string tmp;
      appendDurationMs(tmp, d);
      put(key, tmp);
    });
  }
  LogEntry& Error(const utilz::Error& err) override {
    if (!err) return *this;
    return Str("error", err.message());
  }
  LogEntry& Tag(std::string_view tag) override {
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
  Level level_ = Level::Info;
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

// ---- the logger ---------------------------------------------------------------------------

struct BuiltDestination {
  std::shared_ptr<LineWriter> writer;
  std::shared_ptr<FileWriter> fileWriter;
  std::shared_ptr<signingWriter> signer;
};

// The signing writer over `inner`, when the settings ask for signing.
std::shared_ptr<signingWriter> newSigner(const Settings& s, std::shared_ptr<LineWriter> inner,
                                         InnerOwnership ownership) {
  if (!signingRequested(s)) return nullptr;
  SignerSettings ss;
  ss.secret = s.chainSecret;
  ss.serviceName = s.logName;
  ss.useLocalTime = s.useLocalTime;
  ss.keyForFile = s.chainKeyForFile;
  ss.anchorSink = s.chainAnchorSink;
  return std::make_shared<signingWriter>(std::move(inner), ownership, std::move(ss));
}

// A stream destination: signed JSON lines when signing, else the console rendering.
void streamDestination(BuiltDestination& b, const Settings& s, std::shared_ptr<ByteWriter> out,
                       CloseTarget closeTarget) {
  if ((b.signer = newSigner(s, std::make_shared<Interruptible<RawWriter>>(out), InnerOwnership::Borrowed))) {
    // Every signed output begins with its chain-opening line; a failure shows as a gap.
    std::ignore = b.signer->writeSOAToInner();
    b.writer = b.signer;
    return;
  }
  b.writer = std::make_shared<Interruptible<ConsoleWriter>>(std::move(out), s.colorOutput, closeTarget);
}

utilz::Result<BuiltDestination> buildDestination(const Settings& s, const std::weak_ptr<Core>& weakCore) {
  BuiltDestination b;
  switch (s.dest) {
    case DstDiscard:
      b.writer = std::make_shared<ConsoleWriter>(std::make_shared<DiscardWriter>(), s.colorOutput, CloseTarget::Never);
      break;
    case DstStdout:
    case DstStderr:
      streamDestination(b, s, standardStream(s.dest == DstStdout ? 1 : 2), CloseTarget::Never);
      break;
    case DstCustom:
      streamDestination(b, s, s.customWriter, CloseTarget::WhenClosable);
      break;
    case DstCustomRaw:
      if ((b.signer = newSigner(s, std::make_shared<Interruptible<RawWriter>>(s.customWriter),
                                InnerOwnership::Borrowed))) {
        std::ignore = b.signer->writeSOAToInner();
        b.writer = b.signer;
      } else {
        b.writer = std::make_shared<Interruptible<RawWriter>>(s.customWriter);
      }
      break;
    case DstSyslog:
      b.writer = std::make_shared<syslogWriter>(s.network, s.address, s.tag, s.marker, s.facility);
      break;
    case DstSingleFile: {
      FileWriterConfig cfg;
      cfg.linkPath = s.singleFilePath;
      cfg.fileMode = 0600;
      cfg.maxSize = 0;
      cfg.backups = 0;
      cfg.localTime = false;
      b.writer = std::make_shared<FileWriter>(std::move(cfg));
      break;
    }
    case DstFile: {
      std::string dir = s.logDir;
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      const mode_t dirMode = (s.dirMode & 0777) != 0 ? static_cast<mode_t>(s.dirMode & 0777) : 0755;
      if (utilz::Error err = mkdirAll(dir, dirMode))
        return utilz::Errorf("loglib: create log directory %s: %w", s.logDir, err);
      FileWriterConfig cfg;
      cfg.linkPath = (dir == "/" ? std::string() : dir) + "/" + s.logName + (s.formatW3C ? ".log" : ".jsonl");
      cfg.fileMode = (s.fileMode & 0777) != 0 ? (s.fileMode & 0777) : 0644;
      cfg.maxSize = s.maxSizeInBytes;
      cfg.backups = s.maxFilesToKeep;
      cfg.localTime = s.useLocalTime;
      // The retention reads the logger's settings when it runs, not when the file was opened;
      // the settings of this configuration serve once the logger is gone.
      const RetentionSettings fallback = retentionSettings(s);
      cfg.retentionHook = [weakCore, fallback](const std::string& linkPath, int,
                                               const std::vector<std::string>& files) {
        RetentionSettings rs = fallback;
        if (auto core = weakCore.lock()) {
          std::shared_lock lk(core->mu);
          rs = retentionSettings(core->s);
          if (core->plog && core->plog->signer) rs.chain = core->plog->signer->position();
        }
        fileCleaner(rs, linkPath, files);
      };
      if (s.formatW3C) {
        cfg.headerHook = [name = s.logName](const NewFileInfo&) {
          return w3cHeader(name, std::chrono::system_clock::now());
        };
      }
      auto fw = std::make_shared<FileWriter>(std::move(cfg));
      b.writer = fw;
      if (s.formatW3C) b.writer = std::make_shared<W3CWriter>(fw);
      if ((b.signer = newSigner(s, fw, InnerOwnership::Owned))) {
        // Each new file after this one marks the signer as rotated. The hook is in place before
        // the first line so that a size limit below one line still rotates the chain with it.
        fw->setHeaderHook([w = std::weak_ptr<signingWriter>(b.signer)](const NewFileInfo&) {
          if (auto sw = w.lock()) sw->fileOpened();
          return std::string();
        });
        std::ignore = b.signer->writeSOAToInner();
        b.writer = b.signer;
      }
      if (s.rotateDaily) b.fileWriter = fw;
      if (s.debugToStderr) {
        auto console = std::make_shared<ConsoleWriter>(standardStream(2), s.colorOutput, CloseTarget::Never);
        b.writer = std::make_shared<FanOutWriter>(b.writer, console);
      }
      break;
    }
    default:
      return utilz::Error("log destination must be set to one of the predefined values");
  }
  return b;
}

// The entry that tells the log that the previous destination was abandoned with lines queued.
std::string droppedLinesLine(const Settings& s, uint64_t dropped) {
  std::string line = "{\"time\":\"";
  appendLineTime(line, std::chrono::system_clock::now(), s.useLocalTime);
  line += "\",\"level\":\"warn\",\"service\":";
  appendJSONString(line, s.logName);
  line += ",\"subsystem\":\"loglib\",\"droppedLines\":";
  appendUint(line, dropped);
  line += ",\"comment\":";
  appendJSONString(line,
                   "the previous log destination stopped accepting lines and was abandoned with lines still queued; "
                   "those lines were dropped");
  line += "}\n";
  return line;
}

class logger final : public Logger {
 public:
  explicit logger(std::string name) : core_(std::make_shared<Core>()) { core_->s.logName = std::move(name); }
  ~logger() override { Close(); }

  void Close() override {
    try {
      std::unique_lock lk(core_->mu);
      if (core_->closed) return;
      core_->closed = true;
      if (core_->plog) std::ignore = core_->plog->queue->retire(core_->s.stallLimit);
    } catch (...) {
      // Closing must not throw into the caller (a failed thread start, out of memory).
    }
  }
  void Flush() override { Close(); }
  EntryPtr Trc() override { return newLogEntry(SeverityTrace); }
  EntryPtr Dbg() override { return newLogEntry(SeverityDebug); }
  EntryPtr Inf() override { return newLogEntry(SeverityInfo); }
  EntryPtr Wrn() override { return newLogEntry(SeverityWarn); }
  EntryPtr Err() override { return newLogEntry(SeverityError); }
  EntryPtr Sev(Severity s) override { return newLogEntry(s); }
  utilz::Error Reconfigure(const std::vector<LoggerOption>& opts) override;

  bool ChainSignatureActive() override {
    std::shared_lock lk(core_->mu);
    return core_->plog && core_->plog->signer;
  }
  void RequestAnchor() override {
    std::shared_ptr<signingWriter> signer;
    {
      std::shared_lock lk(core_->mu);
      if (core_->plog) signer = core_->plog->signer;
    }
    if (signer) signer->RequestAnchor();
  }

 private:
  EntryPtr newLogEntry(Severity sev) {
    try {
      std::shared_lock lk(core_->mu);
      const Settings& s = core_->s;
      if (sev < s.severity || !core_->plog) return droppedEntry();
      const int idx = sev >= SeverityTrace && sev <= SeverityError ? sev : SeverityInfo;
      EntryPtr held(takeEntry());
      auto* e = static_cast<logEntry*>(held.get());
      e->begin(core_->plog, levelOf(sev), core_->plog->heads[idx], s.rotateDaily, s.useLocalTime);
      return held;
    } catch (...) {
      return droppedEntry();
    }
  }

  std::shared_ptr<Core> core_;
};

utilz::Error logger::Reconfigure(const std::vector<LoggerOption>& opts) {
  try {
    std::unique_lock lk(core_->mu);
    Core& c = *core_;
    Settings cand = c.s;
    // A caller that keeps a custom writer passes it again on every call.
    cand.customWriter.reset();
    cand.customMultiWriter.reset();
    for (const LoggerOption& opt : opts)
      if (opt) opt(cand);
    if (signingRequested(cand) && !cand.chainRequired && (cand.dest == DstSyslog || cand.formatW3C)) {
      cand.chainSecret.clear();
      cand.chainKeyForFile = nullptr;
    }
    if (utilz::Error err = validateOpts(cand)) return err;

    // A closed logger's queue is already retired: nothing to flush, nothing to report.
    std::shared_ptr<AsyncWriter> old = (c.plog && !c.closed) ? c.plog->queue : nullptr;
    const bool flushed = old ? old->flushUnlessStalled(c.s.stallLimit) : true;

    auto built = buildDestination(cand, core_);
    if (!built) return built.error();

    auto pipe = std::make_shared<Pipeline>();
    pipe->day = c.day;
    pipe->fileWriter = built->fileWriter;
    pipe->signer = built->signer;
    pipe->dayKeySource = cand.dayKeySource;
    for (int sev = SeverityTrace; sev <= SeverityError; ++sev) {
      std::string& h = pipe->heads[sev];
      h = "\",\"level\":\"";
      h += levelName(levelOf(static_cast<Severity>(sev)));
      h += "\",\"service\":";
      appendJSONString(h, cand.logName);
    }
    std::shared_ptr<LineWriter> head = built->writer;
    if (cand.customMultiWriter)
      head = std::make_shared<FanOutWriter>(head, std::make_shared<RawWriter>(cand.customMultiWriter));
    const unsigned capacity = static_cast<unsigned>(cand.bufferSize);
    pipe->queue = std::make_shared<AsyncWriter>(std::move(head), capacity);

    const std::chrono::milliseconds oldLimit = c.s.stallLimit;
    c.s = std::move(cand);
    c.day->currentDay.store(pipe->fileWriter ? pipe->today(c.s.useLocalTime) : 0);
    c.day->fileWriterRef.store(pipe->fileWriter.get(), std::memory_order_release);
    c.plog = pipe;
    c.closed = false;

    if (old) {
      const uint64_t dropped = old->closeWatched(oldLimit, flushed);
      if (dropped > 0 && SeverityWarn >= c.s.severity)
        std::ignore = pipe->queue->WriteEntry(Level::Warn, droppedLinesLine(c.s, dropped));
    }
    return {};
  } catch (const std::exception& e) {
    return utilz::Errorf("loglib: reconfigure: %s", e.what());
  }
}

// Drops everything and cannot be reconfigured: the stand-in before a real logger exists.
class nopLogger final : public Logger {
 public:
  void Close() override {}
  void Flush() override {}
  EntryPtr Trc() override { return droppedEntry(); }
  EntryPtr Dbg() override { return droppedEntry(); }
  EntryPtr Inf() override { return droppedEntry(); }
  EntryPtr Wrn() override { return droppedEntry(); }
  EntryPtr Err() override { return droppedEntry(); }
  EntryPtr Sev(Severity) override { return droppedEntry(); }
  utilz::Error Reconfigure(const std::vector<LoggerOption>&) override {
    return utilz::Error("loglib: the discarding logger cannot be reconfigured");
  }
};

}  // namespace

// ---- options ------------------------------------------------------------------------------

LoggerOption OptSeverity(Severity s) {
  return [s](Settings& c) { c.severity = s; };
}
LoggerOption OptDestination(Destination d) {
  return [d](Settings& c) { c.dest = d; };
}
LoggerOption OptColorOutput(bool on) {
  return [on](Settings& c) { c.colorOutput = on; };
}
LoggerOption OptFileOptions(const FileOptions& fo) {
  return [fo](Settings& c) {
    c.logDir = fo.LogDir;
    c.maxFilesToKeep = fo.MaxFilesToKeep;
    c.maxSizeInBytes = fo.MaxSizeInBytes;
    c.maxTotalBytes = fo.MaxTotalBytes;
    c.maxAge = fo.MaxAge;
    c.gzipOnRotation = fo.GzipOnRotation;
    c.useLocalTime = fo.UseLocalTime;
    c.debugToStderr = fo.DebugToStderr;
    c.rotateDaily = fo.RotateDaily;
    c.fileMode = fo.FileMode;
    c.dirMode = fo.DirMode;
  };
}
LoggerOption OptBufferSize(int n) {
  return [n](Settings& c) { c.bufferSize = n; };
}
LoggerOption OptFormatW3C(bool on) {
  return [on](Settings& c) { c.formatW3C = on; };
}
LoggerOption OptSyslogOptions(const SyslogOptions& so) {
  return [so](Settings& c) {
    c.network = so.Network;
    c.address = so.Address;
    c.tag = so.Tag;
    c.marker = so.Marker;
    c.facility = so.Facility >= 0 && so.Facility <= 23 ? so.Facility : 0;
  };
}
LoggerOption OptRawWriter(std::shared_ptr<ByteWriter> w) {
  return [w](Settings& c) { c.customWriter = w; };
}
LoggerOption OptIOWriter(std::shared_ptr<ByteWriter> w) {
  return [w](Settings& c) { c.customWriter = w; };
}
LoggerOption OptSingleFile(std::string path) {
  return [path](Settings& c) { c.singleFilePath = path; };
}
LoggerOption OptMultiWriter(std::shared_ptr<ByteWriter> w) {
  return [w](Settings& c) { c.customMultiWriter = w; };
}
LoggerOption OptChainSignature(std::string_view secret) {
  std::string digest;
  if (!secret.empty()) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), md);
    digest.assign(reinterpret_cast<const char*>(md), sizeof md);
  }
  return [digest](Settings& c) { c.chainSecret = digest; };
}
LoggerOption OptChainRequired(bool on) {
  return [on](Settings& c) { c.chainRequired = on; };
}
LoggerOption OptChainKeyForFile(ChainKeyFunc fn) {
  return [fn](Settings& c) { c.chainKeyForFile = fn; };
}
LoggerOption OptChainAnchorSink(ChainAnchorSink sink) {
  return [sink](Settings& c) { c.chainAnchorSink = sink; };
}
LoggerOption OptDayKeySource(std::function<int64_t(bool localTime)> source) {
  return [source](Settings& c) { c.dayKeySource = source; };
}
LoggerOption OptStallLimit(std::chrono::milliseconds limit) {
  return [limit](Settings& c) { c.stallLimit = limit; };
}

std::string sanitizeSoftwareName(std::string_view name) {
  std::string out;
  for (char ch : name) {
    const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                      ch == '.' || ch == '_';
    if (keep) out += ch;
  }
  if (out.empty()) out = "log";
  return out;
}

utilz::Result<std::shared_ptr<Logger>> New(std::string_view name, const std::vector<LoggerOption>& opts) {
  auto lg = std::make_shared<logger>(sanitizeSoftwareName(name));
  if (utilz::Error err = lg->Reconfigure(opts)) return err;
  return std::shared_ptr<Logger>(std::move(lg));
}

std::shared_ptr<Logger> NopLogger() {
  static const std::shared_ptr<Logger> nop = std::make_shared<nopLogger>();
  return nop;
}

}  // namespace loglib
