#include "installer/log_scope.h"

#include "installer/setuplog.h"

namespace installer {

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

LogScope::LogScope(const ScopeInfo& info)
    : fn_(info.fn), svc_(info.svc), exitTag_(info.exitTag), severity_(info.severity) {
  auto e = entry(severity_);
  e->Tag("+entry");
  if (!info.comment.empty()) e->Comment("%s", info.comment);
  for (const auto& [key, value] : info.strs) e->Str(key, value);
  if (info.more) info.more(*e);
  e->Write();
}

LogScope::~LogScope() { entry(severity_)->Tag(exitTag_).Write(); }

loglib::EntryPtr LogScope::entry(loglib::Severity severity) const {
  auto e = log().Sev(severity);
  e->Svc(svc_).Fn(fn_);
  return e;
}

}  // namespace installer
