#pragma once
// What the product's updater leaves behind for others to read: its state file, its lock, and the
// message for the operator that an exit code and a state make.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/result.h"

namespace installer {

// The updater's state file update-state.json; the setup only reads it.
struct executorState {
  std::string Phase;
  std::string Step;
  std::string FromVersion;
  std::string ToVersion;
  int64_t ExitCode = 0;
  std::string Error;
  std::vector<std::string> Warnings;
  std::string BackupFile;
  std::string RollbackRefused;
  bool InProgress = false;  // "inProgress", may be absent: the updater stopped before its end
};

// Larger than this, the state file is not the updater's.
inline constexpr size_t kMaxExecutorStateSize = 1u << 20;

// dataDir/bin/update-state.json.
std::string executorStatePath(std::string_view dataDir);
// The state file of `dataDir` (member names match regardless of letter case). Errors: a file that
// cannot be read, or is not a JSON object of the expected member types.
utilz::Result<executorState> loadExecutorState(std::string_view dataDir);
// The same, with an empty state for any of those errors.
executorState readExecutorState(std::string_view dataDir);

// The message for the updater's exit code `exitCode`, with the reason, restored version and
// backup file taken from `state`: the message on success, else an error whose message it is.
utilz::Result<std::string> describeExecutorOutcome(int exitCode, const executorState& state, std::string_view packaged);

// True while an updater holds its lock dataDir/bin/update.lock (asked without waiting).
bool updaterRunning(std::string_view dataDir);

}  // namespace installer
