#pragma once
// Log entries: the chain of field setters that builds one JSON line, and the dropped entry that
// stands in below the logger's threshold.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "loglib/options.h"
#include "utilz/error.h"
#include "utilz/format.h"

namespace loglib {

class LogEntry;
// Hands a finished entry back to where it came from (entries are reused, not freed each time).
struct EntryDeleter {
  void operator()(LogEntry* e) const noexcept;
};

// An entry under construction: one JSON line {"time","level","service", then the fields in the
// order the setters were called (a key may repeat)}. Keys are written as given, unescaped.
// Setters chain; Write() hands the line to the pipeline. A chain that does not end in Write() is
// lost, so a setter's result must be used: the compiler catches a forgotten Write(). An entry
// below the logger's threshold is a dropped entry: every call does nothing. Nothing here throws
// into the caller.
class LogEntry {
 public:
  virtual ~LogEntry() = default;

  // "subsystem": name.
  [[nodiscard]] LogEntry& Svc(std::string_view name) { return svc(name); }
  // "fn": name.
  [[nodiscard]] LogEntry& Fn(std::string_view name) { return fn(name); }
  // key: value as a string, also when it is empty.
  [[nodiscard]] LogEntry& Str(std::string_view key, std::string_view value) { return str(key, value); }
  // key: an array of strings; nothing is added for an empty list.
  [[nodiscard]] LogEntry& Strs(std::string_view key, std::span<const std::string> list) { return strs(key, list); }
  [[nodiscard]] LogEntry& Bool(std::string_view key, bool value) { return boolean(key, value); }
  // key: milliseconds, with six digits of sub-millisecond remainder when it is not zero.
  [[nodiscard]] LogEntry& Dur(std::string_view key, std::chrono::nanoseconds d) { return dur(key, d); }
  // "error": the message; nothing is added when there is no error.
  [[nodiscard]] LogEntry& Error(const utilz::Error& err) { return error(err); }
  // "tag": tag; nothing is added for an empty tag.
  [[nodiscard]] LogEntry& Tag(std::string_view value) { return tag(value); }
  // Completes the line and hands it over; later calls do nothing. A line that would be longer
  // than kMaxLineBytes keeps only its fields that end within the limit and gets a last field
  // "truncated" with the number of bytes dropped. Pipeline errors (a closed or retired pipeline,
  // a failed destination) are not reported: the line is lost.
  virtual void Write() = 0;

  // Integers and floats as numbers; any other type (bool included) as the string "NAN".
  template <class T>
  [[nodiscard]] LogEntry& Num(std::string_view key, const T& v) {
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
  [[nodiscard]] LogEntry& Comment(std::string_view fmt, const A&... args) {
    if (!active() || fmt.empty()) return *this;
    return commentArgs(fmt, {utilz::FmtArg(args)...});
  }

  // False for a dropped entry.
  virtual bool active() const = 0;

 protected:
  virtual LogEntry& svc(std::string_view name) = 0;
  virtual LogEntry& fn(std::string_view name) = 0;
  virtual LogEntry& str(std::string_view key, std::string_view value) = 0;
  virtual LogEntry& strs(std::string_view key, std::span<const std::string> list) = 0;
  virtual LogEntry& boolean(std::string_view key, bool value) = 0;
  virtual LogEntry& dur(std::string_view key, std::chrono::nanoseconds d) = 0;
  virtual LogEntry& error(const utilz::Error& err) = 0;
  virtual LogEntry& tag(std::string_view value) = 0;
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

struct Pipeline;

// The entry of every call below the threshold: one stateless instance, nothing to free.
EntryPtr droppedEntry();

// A new entry for `pipe` at `sev` (outside trace..error: written at info), its line started with
// the time on the chosen clock, the level and the service. The entry takes its line buffer from
// this thread's cache of finished entries. With `rotateDaily` its Write() starts the day's new
// file when the day has changed. Throws only when memory runs out.
EntryPtr startEntry(std::shared_ptr<Pipeline> pipe, Severity sev, bool rotateDaily, bool useLocalTime);

}  // namespace loglib
