/*
 * Turns the result of a setup step into console lines and log entries. The failure forms differ
 * only in the reason lines they build; each packs them into an Outcome for report, which prints,
 * logs and hands the error back. Apart from the log scope it inherits, a Step keeps no state, so
 * nothing here stops a second outcome from being reported.
 */
#include "installer/step.h"

#include <tuple>

#include "installer/setuplog.h"
#include "utilz/text.h"

namespace installer {

void printWhereTheLogIs() {
  // The reason lines say what, the log says how far the run got.
  if (std::string path = logFilePath(); !path.empty()) println(colorText, "⊙ Details are in the setup's log:", path);
}

Step::Step(const ScopeInfo& info) : LogScope(info) {
  if (!info.line.empty()) printStepLine(info.line);
}

utilz::Error Step::report(const Outcome& o) const {
  // The comment goes through "%s" so that a percent sign in it is not taken for a format
  // directive.
  auto logged = [&](loglib::Severity severity) {
    auto e = entry(severity);
    if (o.extra) o.extra(*e);
    if (o.err) std::ignore = e->Error(o.err);
    if (!o.comment.empty()) std::ignore = e->Comment("%s", o.comment);
    e->Write();
  };
  switch (o.kind) {
    case Outcome::Kind::Done:
    case Outcome::Kind::Skipped:
      println(colorDone, o.kind == Outcome::Kind::Done ? "✓ DONE" : "✓ SKIPPED");
      if (!o.comment.empty()) logged(loglib::SeverityInfo);
      return {};
    case Outcome::Kind::Tolerated:
      println(colorError, "✗ SKIPPED");
      for (const std::string& l : o.lines) println(colorText, l);
      logged(loglib::SeverityWarn);
      // The error stays in the log only: the caller gets an empty one, so a check of the result
      // does not end the run.
      return {};
    case Outcome::Kind::Failed:
      // Without a comment, `err` and `extra` are not logged here either.
      if (!o.comment.empty()) logged(loglib::SeverityError);
      println(colorError, "✗ ERROR");
      for (const std::string& l : o.lines) println(colorReason, l);
      return o.err;
  }
  return {};
}

void Step::detailsFollow() const { println(colorDone, "▷"); }

void Step::notice(std::string_view text) const {
  for (const std::string& l : consoleNoticeLines(text, utilz::TerminalWidth(stdout))) println(colorLabel, l);
}

namespace {

// The line print of `text` and `err` joined by a blank, as one reason line.
std::string withError(std::string_view text, const utilz::Error& err) { return std::string(text) + " " + textOf(err); }

}  // namespace

utilz::Error Step::failed(const utilz::Error& err, std::string_view comment, const Fields& extra) const {
  // Outcome is filled by position, so reordering its members would break this call and those
  // below.
  return report({Outcome::Kind::Failed, err, std::string(comment), {withError("⊙", err)}, extra});
}

utilz::Error Step::abort(const utilz::Error& err, std::initializer_list<std::string_view> reasons) const {
  return report({Outcome::Kind::Failed, err, {}, {reasons.begin(), reasons.end()}});
}

utilz::Error Step::failTo(const utilz::Error& err, std::string_view comment, std::string_view failedTo,
                          const Fields& extra, std::initializer_list<std::string_view> hints) const {
  std::vector<std::string> lines{withError(failedTo, err)};
  lines.insert(lines.end(), hints.begin(), hints.end());
  return report({Outcome::Kind::Failed, err, std::string(comment), std::move(lines), extra});
}

utilz::Error Step::failOn(const utilz::Error& err, std::string_view comment, std::string_view what,
                          std::initializer_list<std::string_view> hints, const Fields& extra) const {
  // With one hint this gives three lines: `what`, the reason, the hint.
  std::vector<std::string> lines{std::string(what), withError("⊙ Reason:", err)};
  lines.insert(lines.end(), hints.begin(), hints.end());
  return report({Outcome::Kind::Failed, err, std::string(comment), std::move(lines), extra});
}

}  // namespace installer
