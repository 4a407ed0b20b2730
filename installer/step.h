#pragma once
// The step skeleton every step follows: its log scope, its step line, and its outcome, one value
// that one printer (Step::report) shows on the console and writes to the log. A failed step
// returns its error to its caller, already reported; the callers pass it on, unchanged, up to the
// driver, which alone ends the run (after every destructor ran: temporary files are removed and
// every open scope writes its exit entry).
//
// A typical step:
//
//   utilz::Error startVelmoDBService() {
//     Step step({.fn = "startVelmoDBService",
//                .comment = "Starting VelmoDB system service",
//                .line = "Starting the \"VelmoDB\" system service"});
//     if (auto err = sysStartService("ov-velmod")) {
//       return step.failOn(err, "Unable to start VelmoDB service", "⊙ Unable to start service ov-velmod",
//                          {"⊙ Please start it manually and try again"});
//     }
//     step.done("VelmoDB service started successfully");
//     return {};
//   }  // the "+exit" entry is written here, on either way out

#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "installer/console.h"
#include "installer/log_scope.h"
#include "loglib/logger.h"
#include "utilz/error.h"
#include "utilz/format.h"

namespace installer {

// How a step (or one further line of it) ended.
struct Outcome {
  enum class Kind {
    Done,       // "✓ DONE" in colorDone; an Info entry with `comment` when there is one
    Skipped,    // "✓ SKIPPED" in colorDone; an Info entry with `comment`, why there was nothing to do
    Tolerated,  // "✗ SKIPPED" in colorError, `lines` in colorText; a Warning entry (`extra`, `err`, `comment`)
    Failed,     // an Error entry (`extra`, `err`, `comment`) unless `comment` is empty (the caller wrote
                // it), then "✗ ERROR" in colorError and `lines` in colorReason
  };
  Kind kind = Kind::Done;
  utilz::Error err{};
  std::string comment{};
  std::vector<std::string> lines{};
  Fields extra{};
};

// One step: its log scope ("+entry" now, the exit entry on every way out), its step line, and
// its outcomes on the console and in the log.
class Step : public LogScope {
 public:
  explicit Step(const ScopeInfo& info);

  // The one printer of outcomes. Returns the outcome's error for a failure, none otherwise: a
  // failed step returns it, and its callers pass it on.
  utilz::Error report(const Outcome& outcome) const;

  // Success, with an Info entry of the filled format.
  template <class... A>
  void done(std::string_view fmt, const A&... args) const {
    std::ignore = report({.kind = Outcome::Kind::Done, .comment = utilz::Sprintf(fmt, args...)});
  }
  // "✓ DONE" alone: the further step line it completes is no outcome of its own in the log.
  void done() const { std::ignore = report({.kind = Outcome::Kind::Done}); }
  // Nothing to do, with an Info entry saying why.
  template <class... A>
  void skipped(std::string_view fmt, const A&... args) const {
    std::ignore = report({.kind = Outcome::Kind::Skipped, .comment = utilz::Sprintf(fmt, args...)});
  }
  // A tolerated failure, `explanation` (a "⊙ " line) under it. The step then goes on or returns.
  void skippedAfter(const utilz::Error& err, std::string_view comment, std::string_view explanation,
                    const Fields& extra = {}) const {
    std::ignore = report({Outcome::Kind::Tolerated, err, std::string(comment), {std::string(explanation)}, extra});
  }

  // A further step line of this step ("» <what>... "), completed by its own outcome.
  void line(std::string_view what) const { printStepLine(what); }
  // `text` as indented detail lines ("  ⋮ ") wrapped to the terminal's width, in colorLabel.
  void notice(std::string_view text) const;
  // "▷" in colorDone with a line end: indented detail lines follow below the step line.
  void detailsFollow() const;

  // The failure forms: each reports a Failed outcome and returns `err`.
  // "⊙ <err>" under "✗ ERROR"; the Error entry is written only with a `comment` (else the caller wrote it).
  [[nodiscard]] utilz::Error failed(const utilz::Error& err, std::string_view comment = {},
                                    const Fields& extra = {}) const;
  // `reasons` under "✗ ERROR"; the caller wrote the Error entry.
  [[nodiscard]] utilz::Error abort(const utilz::Error& err, std::initializer_list<std::string_view> reasons) const;
  // "<failedTo> <err>" (e.g. "⊙ Failed to install VelmoDB service: <err>"), then each hint line.
  [[nodiscard]] utilz::Error failTo(const utilz::Error& err, std::string_view comment, std::string_view failedTo,
                                    const Fields& extra = {}, std::initializer_list<std::string_view> hints = {}) const;
  // `what` (e.g. "⊙ Unable to start service ov-velmod"), "⊙ Reason: <err>", then each hint line.
  [[nodiscard]] utilz::Error failOn(const utilz::Error& err, std::string_view comment, std::string_view what,
                                    std::initializer_list<std::string_view> hints = {},
                                    const Fields& extra = {}) const;
};

// The last console line of a failed run, printed by the driver once the failure came back to
// it: where the setup's log is ("⊙ Details are in the setup's log: <path>"), when there is one.
void printWhereTheLogIs();

}  // namespace installer
