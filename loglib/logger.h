#pragma once
// loglib: named loggers that render entries as JSON lines and hand them to an output pipeline.
//
//   auto lg = loglib::New("my-app", {loglib::OptSeverity(loglib::SeverityTrace)});
//   lg.value()->Inf()->Svc("installer").Fn("step").Tag("+entry").Comment("Copying %s", f).Write();

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "loglib/writer.h"
#include "utilz/error.h"
#include "utilz/format.h"

namespace loglib {

enum Severity : int {
  SeverityNone = 0,
  SeverityTrace = 1,
  SeverityDebug = 2,
  SeverityInfo = 3,
  SeverityWarn = 4,
  SeverityError = 5,
};

enum Destination : int {
  DstDiscard = 0,
  DstStdout = 1,
  DstStderr = 2,
  DstFile = 3,
  DstSyslog = 4,
  DstCustom = 5,
  DstCustomRaw = 6,
  DstSingleFile = 7,
};

struct FileOptions {
  std::string LogDir;
  int MaxFilesToKeep = 0;
  int64_t MaxSizeInBytes = 0;
  int64_t MaxTotalBytes = 0;
  std::chrono::nanoseconds MaxAge{0};
  bool GzipOnRotation = false;
  bool UseLocalTime = false;
  bool DebugToStderr = false;
  bool RotateDaily = false;
  uint32_t FileMode = 0;
  uint32_t DirMode = 0;
};

struct SyslogOptions {
  std::string Network;
  std::string Address;
  std::string Tag;
  std::string Marker;
  int Facility = 0;
};

// The candidate settings that options change (defined with the logger).
struct Settings;
// Changes one or more settings of a logger under construction; applied in order.
using LoggerOption = std::function<void(Settings&)>;

LoggerOption OptSeverity(Severity s);
LoggerOption OptDestination(Destination d);
LoggerOption OptColorOutput(bool on);
LoggerOption OptFileOptions(const FileOptions& fo);
LoggerOption OptBufferSize(int n);
LoggerOption OptFormatW3C(bool on);
LoggerOption OptSyslogOptions(const SyslogOptions& so);
// The writer of DstCustomRaw: JSON lines as they are; the library never closes it.
LoggerOption OptRawWriter(std::shared_ptr<ByteWriter> w);
// The writer of DstCustom: console rendering; retiring the pipeline closes it when closable.
LoggerOption OptIOWriter(std::shared_ptr<ByteWriter> w);
LoggerOption OptSingleFile(std::string path);
// Every line is also written, as raw JSON, to `w`.
LoggerOption OptMultiWriter(std::shared_ptr<ByteWriter> w);
// The SHA-256 digest of `secret` becomes the chain secret; an empty text clears it.
LoggerOption OptChainSignature(std::string_view secret);
// With a chain secret or key function: refuse destinations and formats that cannot be signed
// instead of quietly building an unsigned pipeline.
LoggerOption OptChainRequired(bool on);

// A point the signed chain has reached, for keeping elsewhere.
struct ChainAnchor {
  std::string ChainID;
  uint64_t Seq = 0;        // the file's sequence number in the chain
  uint64_t LineCount = 0;  // lines of the file or stream so far, the opening line included
  std::string ChainMAC;    // the latest code, 64 lowercase hex digits
  std::chrono::system_clock::time_point First, Last;
  bool Final = false;  // the file or stream is finished
};
// Key bytes for a chain identifier and file sequence number; an empty result keeps the key.
using ChainKeyFunc = std::function<std::string(const std::string& chainID, uint64_t seq)>;
using ChainAnchorSink = std::function<void(const ChainAnchor&)>;
// A per-file key function; setting one requests signing like a chain secret does.
LoggerOption OptChainKeyForFile(ChainKeyFunc fn);
LoggerOption OptChainAnchorSink(ChainAnchorSink sink);

// The stall limit of every watch over the pipeline (default 3 s). Tests shorten it.
LoggerOption OptStallLimit(std::chrono::milliseconds limit);
// The day key (year * 10000 + month * 100 + day) of the daily rotation, given whether the
// local clock is in use (default: the system clock). Tests move the day with it.
LoggerOption OptDayKeySource(std::function<int64_t(bool localTime)> source);

class LogEntry;
// Hands a finished entry back to where it came from (entries are reused, not freed each time).
struct EntryDeleter {
  void operator()(LogEntry* e) const noexcept;
};

// An entry under construction: one JSON line {"time","level","service", then the fields in the
// order the setters were called (a key may repeat)}. Keys are written as given, unescaped.
// Setters chain; Write() hands the line to the pipeline. An entry below the logger's threshold
// is a dropped entry: every call does nothing. Nothing here throws into the caller.
class LogEntry {
 public:
  virtual ~LogEntry() = default;

  // "subsystem": name.
  virtual LogEntry& Svc(std::string_view name) = 0;
  // "fn": name.
  virtual LogEntry& Fn(std::string_view name) = 0;
  // key: value as a string, also when it is empty.
  virtual LogEntry& Str(std::string_view key, std::string_view value) = 0;
  // key: an array of strings; nothing is added for an empty list.
  virtual LogEntry& Strs(std::string_view key, std::span<const std::string> list) = 0;
  virtual LogEntry& Bool(std::string_view key, bool value) = 0;
  // key: milliseconds, with six digits of sub-millisecond remainder when it is not zero.
  virtual LogEntry& Dur(std::string_view key, std::chrono::nanoseconds d) = 0;
  // "error": the message; nothing is added when there is no error.
  virtual LogEntry& Error(const utilz::Error& err) = 0;
  // "tag": tag; nothing is added for an empty tag.
  virtual LogEntry& Tag(std::string_view tag) = 0;
  // Completes the line and hands it over; later calls do nothing. Pipeline errors (a closed or
  // retired pipeline, a failed destination) are not reported: the line is lost.
  virtual void Write() = 0;

  // Integers and floats as numbers; any other type (bool included) as the string "NAN".
  template <class T>
  LogEntry& Num(std::string_view key, const T& v) {
    if constexpr (std::same_as<T, bool> || !std::is_arithmetic_v<T>)
      return numNaN(key);
    else if constexpr (std::signed_integral<T>)
      return numInt(key, static_cast<int64_t>(v));
    else if constexpr (std::unsigned_integral<T>)
      return numUint(key, static_cast<uint64_t>(v));
    else if constexpr (std::same_as<T, float>)
      return numF32(key, v);
    else
      return numF64(key, static_cast<double>(v));
  }

  // "comment": the filled format (printf manner, see utilz/format.h); nothing for an empty
  // format. A dropped entry formats nothing.
  template <class... A>
  LogEntry& Comment(std::string_view fmt, const A&... args) {
    if (!active() || fmt.empty()) return *this;
    return commentArgs(fmt, {utilz::FmtArg(args)...});
  }

  // False for a dropped entry.
  virtual bool active() const = 0;

 protected:
  virtual LogEntry& numInt(std::string_view key, int64_t v) = 0;
  virtual LogEntry& numUint(std::string_view key, uint64_t v) = 0;
  virtual LogEntry& numF32(std::string_view key, float v) = 0;
  virtual LogEntry& numF64(std::string_view key, double v) = 0;
  virtual LogEntry& numNaN(std::string_view key) = 0;
  virtual LogEntry& commentArgs(std::string_view fmt, std::initializer_list<utilz::FmtArg> args) = 0;

 private:
  friend struct EntryDeleter;
  // Called by EntryPtr when the entry is done with; entries that are not pooled delete themselves.
  virtual void release() noexcept { delete this; }
};

inline void EntryDeleter::operator()(LogEntry* e) const noexcept { e->release(); }

using EntryPtr = std::unique_ptr<LogEntry, EntryDeleter>;

class Logger {
 public:
  virtual ~Logger() = default;
  // Retires the pipeline (writing out what is queued, closing the destination) and marks the
  // logger closed; entries written afterwards are lost until a successful Reconfigure.
  virtual void Close() = 0;
  virtual EntryPtr Dbg() = 0;
  virtual EntryPtr Err() = 0;
  // The same as Close.
  virtual void Flush() = 0;
  virtual EntryPtr Inf() = 0;
  // Applies the options and rebuilds the pipeline; on an error the logger stays as it was.
  virtual utilz::Error Reconfigure(const std::vector<LoggerOption>& opts) = 0;
  virtual EntryPtr Sev(Severity s) = 0;
  virtual EntryPtr Trc() = 0;
  virtual EntryPtr Wrn() = 0;

  // Whether the current pipeline signs its lines.
  virtual bool ChainSignatureActive() { return false; }
  // Asks the signer, when there is one, for an anchor of the lines since the last one.
  virtual void RequestAnchor() {}
};

// Keeps A-Z, a-z, 0-9, '-', '.' and '_'; an empty result becomes "log".
std::string sanitizeSoftwareName(std::string_view name);

// A new logger named `name` (sanitized), configured by `opts` over the defaults
// (DstStderr, SeverityInfo, no colours).
// Errors: the validation messages and "loglib: create log directory %s: %w".
utilz::Result<std::shared_ptr<Logger>> New(std::string_view name, const std::vector<LoggerOption>& opts = {});

// A logger whose entries are all dropped; Reconfigure refuses to change it.
std::shared_ptr<Logger> NopLogger();

}  // namespace loglib
