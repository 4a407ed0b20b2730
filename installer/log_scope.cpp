#include "installer/log_scope.h"

#include <tuple>

#include "installer/setuplog.h"

namespace installer {

Fields runFields(const utilz::ExecResult& res) {
  return [code = res.exitCode, out = res.output, dropped = res.outputDropped](loglib::LogEntry& e) -> auto& {
    loglib::LogEntry& line = e.Num("resCode", code).Str("resOut", out);
    // The output was cut at the runner's bound: say how much of it the log lacks.
    return dropped > 0 ? line.Num("resOutDropped", dropped) : line;
  };
}

Fields operator+(Fields first, Fields more) {
  return [first = std::move(first), more = std::move(more)](loglib::LogEntry& e) -> auto& {
    if (first) first(e);
    if (more) more(e);
    return e;
  };
}

LogScope::LogScope(const ScopeInfo& info)
    : fn_(info.fn), svc_(info.svc), exitTag_(info.exitTag), severity_(info.severity) {
  auto e = entry(severity_);
  // An empty format adds no comment.
  loglib::LogEntry& line = e->Tag("+entry").Comment(info.comment.empty() ? "" : "%s", info.comment);
  for (const auto& [key, value] : info.strs) std::ignore = line.Str(key, value);  // written below
  if (info.more) info.more(line);
  line.Write();
}

LogScope::~LogScope() { entry(severity_)->Tag(exitTag_).Write(); }

loglib::EntryPtr LogScope::entry(loglib::Severity severity) const {
  auto e = log().Sev(severity);
  std::ignore = e->Svc(svc_).Fn(fn_);  // the caller adds its fields and writes it
  return e;
}

}  // namespace installer
