#pragma once
// The updater of the web/REST stand-in: `ov-webrest apply-update`.

#include <string>
#include <vector>

namespace ovstub {

// Exit statuses of the updater.
enum UpdateExit : int {
  kUpdateOk = 0,
  kUpdateBadParameters = 1,
  kUpdateRefused = 2,
  kUpdateStopFailed = 3,
  kUpdateRestored = 4,
  kUpdateLeftOnNew = 5,
  kUpdateRestoreFailed = 6,
  kUpdateBusy = 7,
};

// Runs the update described by the arguments that follow "apply-update":
// --staged-dir S --bin-dir B --data-dir D --to-version V [--from-version W] [--source X]
// [--assume-layout-compatible] [--progress]. It writes progress and result lines on stdout
// (tab-separated), keeps D/bin/update-state.json current, and returns the exit status.
int applyUpdate(const std::vector<std::string>& args);

}  // namespace ovstub
