#include "installer/step.h"

#include <unistd.h>

#include <cstdio>

#include "installer/setuplog.h"
#include "utilz/text.h"

namespace installer {

// ---- Ending a run ------------------------------------------------------------------------

void fail(const utilz::Error& /*err*/) {
  // Where the details are: the reason lines say what, the log says how far the run got.
  if (std::string path = logFilePath(); !path.empty()) println(colorText, "⊙ Details are in the setup's log:", path);
  std::fflush(stdout);
  std::fflush(stderr);
  log().Close();
  // No destructors and no atexit handlers: the open steps must not write their "+exit".
  _exit(1);
}

// ---- The step skeleton -------------------------------------------------------------------

Step::Step(const ScopeInfo& info) : LogScope(info) {
  if (!info.line.empty()) printStepLine(info.line);
}

void Step::skippedAfter(const utilz::Error& err, std::string_view comment, std::string_view explanation,
                        const Fields& extra) const {
  println(colorError, "✗ SKIPPED");
  println(colorText, explanation);
  auto e = entry(loglib::SeverityWarn);
  if (extra) extra(*e);
  e->Error(err).Comment("%s", comment).Write();
}

void Step::detailsFollow() const { println(colorDone, "▷"); }

void Step::error(const utilz::Error& err, std::string_view comment, const Fields& extra) const {
  auto e = entry(loglib::SeverityError);
  if (extra) extra(*e);
  e->Error(err).Comment("%s", comment).Write();
  println(colorError, "✗ ERROR");
}

void Step::notice(std::string_view text) const {
  for (const std::string& l : consoleNoticeLines(text, utilz::TerminalWidth(stdout))) println(colorLabel, l);
}

void Step::failed(const utilz::Error& err) const {
  println(colorError, "✗ ERROR");
  println(colorReason, "⊙", err);
}

void Step::failed(const utilz::Error& err, std::string_view comment, const Fields& extra) const {
  error(err, comment, extra);
  println(colorReason, "⊙", err);
}

void Step::abort(const utilz::Error& err, std::initializer_list<std::string_view> reasons) const {
  println(colorError, "✗ ERROR");
  for (std::string_view reason : reasons) println(colorReason, reason);
  fail(err);
}

void Step::failTo(const utilz::Error& err, std::string_view comment, std::string_view failedTo, const Fields& extra,
                  std::initializer_list<std::string_view> hints) const {
  error(err, comment, extra);
  println(colorReason, failedTo, err);
  for (std::string_view hint : hints) println(colorReason, hint);
  fail(err);
}

void Step::failOn(const utilz::Error& err, std::string_view comment, std::string_view what,
                  std::initializer_list<std::string_view> hints, const Fields& extra) const {
  error(err, comment, extra);
  println(colorReason, what);
  println(colorReason, "⊙ Reason:", err);
  for (std::string_view hint : hints) println(colorReason, hint);
  fail(err);
}

}  // namespace installer
