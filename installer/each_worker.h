#pragma once
// One action on every worker unit of a list, as the detail lines of a step: stopping, disabling or
// removing them is the same loop with other words.

#include <string>
#include <string_view>
#include <vector>

#include "installer/step.h"
#include "utilz/error.h"

namespace installer {

struct WorkerAction {
  std::string_view debugComment;   // the Debug entry before each unit ("Stopping individual worker service")
  std::string_view failComment;    // the Error entry's comment ("Unable to stop worker service")
  std::string_view unableTo;       // the reason line, filled with the unit ("⊙ Unable to stop service %s")
  std::string_view hint{};         // a hint line under the reason; none when empty
  void (*detail)(const std::string& unit);     // prints the detail line ("  ⋮ Stopping service <unit>... ")
  utilz::Error (*act)(const std::string& unit);
  bool leaveFolders = false;  // drop-in folders ("<unit>.d") are an administrator's overrides: no unit, not ours
  bool (*skip)(const std::string& unit) = nullptr;  // units to pass over after their Debug entry
};

// Runs `a` on each of `units` in order, each detail line completed by "✓ DONE"; the first
// failure is reported (its Error entry carries the unit as "worker") and returned.
utilz::Error eachWorker(const Step& step, const std::vector<std::string>& units, const WorkerAction& a);

}  // namespace installer
