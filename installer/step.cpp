#include "installer/step.h"

#include <unistd.h>

#include <cstdio>

#include "installer/setuplog.h"

namespace installer {

// ---- Ending a run ------------------------------------------------------------------------

void fail(const utilz::Error& /*err*/) {
  std::fflush(stdout);
  std::fflush(stderr);
  log().Flush();
  // No destructors and no atexit handlers: the open steps must not write their "+exit".
  _exit(1);
}

// ---- The step skeleton -------------------------------------------------------------------

Fields runFields(const utilz::ExecResult& res) {
  return [code = res.exitCode, out = res.output](loglib::LogEntry& e) {
    e.Num("resCode", code).Str("resOut", out);
  };
}

Fields operator+(Fields first, Fields more) {
  return [first = std::move(first), more = std::move(more)](loglib::LogEntry& e) {
    if (first) first(e);
    if (more) more(e);
  };
}

Step::Step(StepInfo info)
    : fn_(info.fn), svc_(info.svc), exitTag_(info.exitTag), severity_(info.severity) {
  auto e = entry(severity_);
  e->Tag("+entry");
  if (!info.comment.empty()) e->Comment("%s", info.comment);
  for (const auto& [key, value] : info.strs) e->Str(key, value);
  if (info.more) info.more(*e);
  e->Write();
  if (!info.line.empty()) printStepLine(info.line);
}

Step::~Step() { entry(severity_)->Tag(exitTag_).Write(); }

loglib::EntryPtr Step::entry(loglib::Severity severity) const {
  auto e = log().Sev(severity);
  e->Svc(svc_).Fn(fn_);
  return e;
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

void Step::failTo(const utilz::Error& err, std::string_view comment, std::string_view failedTo,
                  const Fields& extra) const {
  error(err, comment, extra);
  println(colorReason, failedTo, err);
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
