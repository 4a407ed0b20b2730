/*
 * Applies one action to a list of worker units in order; the caller's callbacks do the work, the
 * step does the reporting.
 */
#include "installer/each_worker.h"

#include "installer/host/service.h"
#include "utilz/format.h"

namespace installer {

utilz::Error eachWorker(const Step& step, const std::vector<std::string>& units, const WorkerAction& a) {
  for (const std::string& unit : units) {
    if (a.leaveFolders && sysIsUnitFolder(unit)) {
      step.entry(loglib::SeverityDebug)->Str("worker", unit).Comment("Leaving drop-in folder of worker service alone").Write();
      continue;
    }
    step.entry(loglib::SeverityDebug)->Str("worker", unit).Comment(a.debugComment).Write();
    // Asked before the detail line is printed, so a skipped unit leaves no line waiting for its
    // "DONE".
    if (a.skip && a.skip(unit)) continue;
    a.detail(unit);
    // Units before the failed one stay changed, later ones are not tried.
    if (utilz::Error err = a.act(unit)) {
      const std::string unableTo = utilz::Sprintf(a.unableTo, unit);
      auto worker = [unit](loglib::LogEntry& e) -> auto& { return e.Str("worker", unit); };
      if (a.hint.empty()) return step.failOn(err, a.failComment, unableTo, {}, worker);
      return step.failOn(err, a.failComment, unableTo, {a.hint}, worker);
    }
    step.done();
  }
  // Also reached with an empty list or when every unit was passed over.
  return {};
}

}  // namespace installer
