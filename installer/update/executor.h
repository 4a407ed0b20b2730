#pragma once
// The hand-over of a staged set to the product's own updater (`ov-webrest apply-update`): the
// notices before it, its line protocol on stdout, its state file, and the one outcome with a
// message for the operator that the setup makes of exit code, result line and state file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/console.h"
#include "installer/log_scope.h"
#include "utilz/error.h"

namespace installer {

// One protocol line of the updater. Fields that do not belong to the kind are empty or zero.
struct executorEvent {
  std::string Kind;  // "progress" or "result"
  std::string Step;
  int64_t Percent = 0;
  std::string Text;
  std::string Phase;
  int64_t Exit = 0;
  std::string Message;
};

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
};

// "progress<TAB>step<TAB>percent<TAB>text" or "result<TAB>phase<TAB>exit<TAB>message": exactly
// four fields (further tabs belong to the last), the third a decimal integer; line ends at the
// end are dropped, nothing is trimmed, letter case matters. Anything else is no protocol line.
std::optional<executorEvent> parseExecutorLine(std::string_view line);

// dataDir/bin/update-state.json.
std::string executorStatePath(std::string_view dataDir);
// The state file of `dataDir`; an empty state when it is missing, unreadable or not a JSON object
// of the expected member types (member names match regardless of letter case).
executorState readExecutorState(std::string_view dataDir);

struct ExecutorOutcome {
  bool success = false;
  std::string message;
  utilz::Error err;  // none on success, else an error whose message is `message`
};

// The message for the updater's exit code `exitCode`, with the reason, restored version and
// backup file taken from `state`.
ExecutorOutcome describeExecutorOutcome(int exitCode, const executorState& state, std::string_view packaged);

// `text` wrapped for a terminal of `width` columns (none when `width` < 1), each line behind
// the detail prefix "  ⋮ ".
std::vector<std::string> consoleNoticeLines(std::string_view text, int width);

// The console side of the update run, all on standard output.
struct updateReporter {
  // "» <text>... " in colorText, no line end.
  void phase(std::string_view text) const;
  // "✗ ERROR" in colorError, then "⊙ <message>" in colorReason.
  void phaseFailed(const utilz::Error& err) const;
  // `text` as detail lines wrapped to the terminal's width, in colorLabel.
  void notice(std::string_view text) const;
  // "  ⋮ [ 10%] <text>" in colorLabel.
  void executorProgress(const executorEvent& event) const;
};

// The updater's run for the set `setDir`, from the installed version `installed` (empty when
// unknown): notices, the "Running the updater" phase with the updater's progress, and the
// outcome. `scope` is the step whose log entries these are.
ExecutorOutcome runUpdateExecutor(const LogScope& scope, const std::string& setDir, const std::string& installed);

}  // namespace installer
