#pragma once
// The sequences that the driver hands over to. Each is one table of steps (the function name of
// the step's log entries, its console line, what runs), read both by the sequence when it runs
// and by its plan, which lists what a run would do without doing it. A failed step was reported
// where it failed; its error comes back to the driver, which ends the run.

#include <array>
#include <string_view>
#include <vector>

#include "installer/run.h"
#include "utilz/error.h"
#include "utilz/result.h"

namespace installer {

// One row of a sequence's table. `State` is what the sequence carries from step to step.
template <class State>
struct SequenceStep {
  std::string_view fn;    // the function name of the step's log entries ("+entry" first)
  std::string_view line;  // its step line; what it does for a step without one of its own
  utilz::Error (*run)(State&);
  bool (*when)(const Options&) = nullptr;  // entered only when this says so; always without it
};

// A step as a plan lists it.
struct PlannedStep {
  std::string_view fn, line;
};

// The rows of `table` whose condition holds for `options`, in order.
template <class State, size_t N>
std::vector<PlannedStep> planOf(const std::array<SequenceStep<State>, N>& table, const Options& options) {
  std::vector<PlannedStep> plan;
  for (const auto& s : table)
    if (!s.when || s.when(options)) plan.push_back({s.fn, s.line});
  return plan;
}

// Runs the rows of `table` whose condition holds, in order, up to the first failure.
template <class State, size_t N>
utilz::Error runSteps(const std::array<SequenceStep<State>, N>& table, State& state, const Options& options) {
  for (const auto& s : table) {
    if (s.when && !s.when(options)) continue;
    if (utilz::Error err = s.run(state)) return err;
  }
  return {};
}

// A new installation from the payload.
utilz::Error doNewInstallation(const Run& run);
// An update or a repair (the run's type tells which) of the installed product.
utilz::Error doUpdateOrRepairInstallation(const Run& run);
// An upgrade from the legacy installation.
utilz::Error doUpgradeInstallation(const Run& run);
// Removes the product's services, folders and the uninstaller copy.
utilz::Error doUninstall();

// The steps each sequence would enter, in order, for `options`. An upgrade lists only the steps
// that its progress record does not name as done (an error when the record cannot be read).
// They read and change nothing else.
std::vector<PlannedStep> planNewInstallation(const Options& options);
std::vector<PlannedStep> planUpdateOrRepairInstallation(const Options& options);
utilz::Result<std::vector<PlannedStep>> planUpgradeInstallation(const Options& options);

}  // namespace installer
