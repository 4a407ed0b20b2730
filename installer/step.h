#pragma once
// The step skeleton every step follows (its log scope, its step line and its outcome forms) and
// `fail`, the only way a run ends early.
//
// A typical step:
//
//   void startVelmoDBService() {
//     Step step({.fn = "startVelmoDBService",
//                .comment = "Starting VelmoDB system service",
//                .line = "Starting the \"VelmoDB\" system service"});
//     if (auto err = sysStartService("ov-velmod")) {
//       step.failOn(err, "Unable to start VelmoDB service", "⊙ Unable to start service ov-velmod",
//                   {"⊙ Please start it manually and try again"});
//     }
//     step.done("VelmoDB service started successfully");
//   }  // the "+exit" entry is written here

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "installer/console.h"
#include "installer/log_scope.h"
#include "loglib/logger.h"
#include "utilz/error.h"

namespace installer {

// ---- Ending a run ------------------------------------------------------------------------

// Ends the run after a failed step: names the setup's log file ("⊙ Details are in the setup's
// log: <path>", when there is one), flushes standard output and the process-wide logger (so the
// step's Error entry reaches the log file) and ends the process with exit code 1 at once. No
// destructor runs, so the "+exit" entries of the open steps are not written. `err` was already
// printed and logged by the step and is not shown again.
[[noreturn]] void fail(const utilz::Error& err);

// ---- The step skeleton -------------------------------------------------------------------

// One step: its log scope ("+entry" now, the exit entry on every way out except `fail`), its
// step line, and the outcome forms on the console and in the log.
class Step : public LogScope {
 public:
  explicit Step(const ScopeInfo& info);

  // Success: "✓ DONE" in colorDone with a line end, and an Info entry with the comment.
  template <class... A>
  void done(std::string_view fmt, const A&... args) const {
    println(colorDone, "✓ DONE");
    info(fmt, args...);
  }

  // "✓ DONE" alone: the further step line it completes is no outcome of its own in the log.
  void done() const { println(colorDone, "✓ DONE"); }

  // A further step line of this step ("» <what>... "), completed by its own outcome.
  void line(std::string_view what) const { printStepLine(what); }

  // `text` as indented detail lines ("  ⋮ ") wrapped to the terminal's width, in colorLabel.
  void notice(std::string_view text) const;

  // Nothing to do: "✓ SKIPPED" in colorDone with a line end, and an Info entry saying why.
  template <class... A>
  void skipped(std::string_view fmt, const A&... args) const {
    println(colorDone, "✓ SKIPPED");
    info(fmt, args...);
  }

  // A tolerated failure: "✗ SKIPPED" in colorError, `explanation` (a "⊙ " line) in colorText,
  // and a Warning entry with the error, `extra` and `comment`. The step then goes on or returns.
  void skippedAfter(const utilz::Error& err, std::string_view comment, std::string_view explanation,
                    const Fields& extra = {}) const;

  // "▷" in colorDone with a line end: indented detail lines follow below the step line.
  void detailsFollow() const;

  // A failure: an Error entry (service, function, `extra`, the error, `comment`) and "✗ ERROR" in
  // colorError with a line end. The caller prints the reason lines and calls `fail`.
  void error(const utilz::Error& err, std::string_view comment, const Fields& extra = {}) const;

  // A failure that the sequence shows once more in its closing lines before it calls `fail`:
  // "✗ ERROR" in colorError and "⊙ <message>" in colorReason. The caller logs it.
  void failed(const utilz::Error& err) const;
  // The same after the Error entry of error().
  void failed(const utilz::Error& err, std::string_view comment, const Fields& extra = {}) const;

  // The console side of a failure whose Error entry the caller wrote: "✗ ERROR" in colorError,
  // each reason line in colorReason, then `fail`.
  [[noreturn]] void abort(const utilz::Error& err, std::initializer_list<std::string_view> reasons) const;

  // error(), then the line print of `failedTo` (e.g. "⊙ Failed to install VelmoDB service:")
  // and the error in colorReason, then each hint line, then `fail`.
  [[noreturn]] void failTo(const utilz::Error& err, std::string_view comment, std::string_view failedTo,
                           const Fields& extra = {}, std::initializer_list<std::string_view> hints = {}) const;

  // error(), then in colorReason `what` (e.g. "⊙ Unable to start service ov-velmod"), the line
  // print of "⊙ Reason:" and the error, and each hint line; then `fail`.
  [[noreturn]] void failOn(const utilz::Error& err, std::string_view comment, std::string_view what,
                           std::initializer_list<std::string_view> hints = {},
                           const Fields& extra = {}) const;

};

}  // namespace installer
