#pragma once
// A function's log scope: the "+entry" entry when it begins, the exit entry on every way out
// except `fail`, and the entries in between with the scope's service and function already set.
// Steps open one at Info together with their step line; the lower layers (service control, file
// copies) open one at Trace and print nothing.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loglib/logger.h"
#include "utilz/exec.h"

namespace installer {

// Adds fields to a log entry and hands the entry on, as a setter does:
// `[](loglib::LogEntry& e) -> auto& { return e.Str("unit", unit); }`.
using Fields = std::function<loglib::LogEntry&(loglib::LogEntry&)>;

// The exit code and captured output of a program run, as `Num("resCode")` and `Str("resOut")`.
Fields runFields(const utilz::ExecResult& res);

// Adds the fields `more` after those of `first`.
Fields operator+(Fields first, Fields more);

// How a scope opens and closes; for a step (Step), also its step line.
struct ScopeInfo {
  std::string_view fn{};       // the log function name
  std::string_view comment{};  // the "+entry" comment; none when empty
  std::string_view line{};     // a step's line ("Starting the ..."); nothing is printed when empty
  std::vector<std::pair<std::string, std::string>> strs{};  // Str fields of the "+entry" entry
  Fields more{};  // further "+entry" fields (lists, numbers, durations), after `strs`
  std::string_view svc = "installer";
  loglib::Severity severity = loglib::SeverityInfo;  // of "+entry" and the exit entry
  std::string_view exitTag = "+exit";                // "-exit" on the update path
};

// Writes the "+entry" entry when built and the exit entry when it goes out of scope.
class LogScope {
 public:
  explicit LogScope(const ScopeInfo& info);
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

  const std::string& fn() const { return fn_; }

  // An entry of this scope at `severity` with its service and function already set.
  loglib::EntryPtr entry(loglib::Severity severity) const;

  // A Debug note on a sub-action.
  template <class... A>
  void note(std::string_view fmt, const A&... args) const {
    entry(loglib::SeverityDebug)->Comment(fmt, args...).Write();
  }
  // An Info entry with a comment.
  template <class... A>
  void info(std::string_view fmt, const A&... args) const {
    entry(loglib::SeverityInfo)->Comment(fmt, args...).Write();
  }

 private:
  std::string fn_;
  std::string svc_;
  std::string exitTag_;
  loglib::Severity severity_;
};

}  // namespace installer
