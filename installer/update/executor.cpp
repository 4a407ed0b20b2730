/*
 * Runs the product's updater as a child process and turns its exit code, its last result line and
 * its state file into one outcome. The run is recorded and the state file stamped before the child
 * starts; while it works, its output lines pass through the parser to the log and the console.
 * Afterwards the record is removed unless the updater was left running or killed, and the state
 * file is read only if its stamp changed. The exit code decides, and the other two sources supply
 * the reason.
 */
#include "installer/update/executor.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "installer/paths.h"
#include "installer/progress.h"
#include "installer/host/programs.h"
#include "utilz/format.h"
#include "utilz/text.h"

namespace installer {
namespace {

using utilz::Error;

// Fills the drain notice and nothing else here: changing it alters the announced time, while no
// argument below carries it to the updater.
constexpr int kDrainMinutes = 10;

// Who the state file is: a file rewritten or replaced since shows another identity.
struct FileStamp {
  // The default value stands for a file that is not there, so two absent files compare as the
  // same.
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  // Follows links, and gives the default stamp on any stat failure, not only for a missing file.
  static FileStamp of(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool same(const FileStamp& o) const {
    // Device and inode reveal a file renamed into place, size and times one rewritten in place.
    // The nanoseconds count as well: two writes within one second share tv_sec and can differ only
    // there.
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

}  // namespace

// Cuts three fields off the front and leaves the rest whole:
// "progress<TAB>copy<TAB>40<TAB>a<TAB>b" gives the step "copy", 40 and the text "a<TAB>b".
// "result<TAB>done<TAB>0<TAB>" is valid with an empty message; without its last tab it is
// rejected.
std::optional<executorEvent> parseExecutorLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::string_view f[4];
  for (int i = 0; i < 3; ++i) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    f[i] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  f[3] = line;
  int64_t number = 0;
  // Checked before the kind, so a bad number rejects either kind of line. The range is not
  // checked: a percent above 100 passes through as it is.
  if (!utilz::ParseInt(f[2], number)) return std::nullopt;
  executorEvent ev;
  if (f[0] == "progress") {
    ev.kind = "progress";
    ev.step = f[1];
    ev.percent = number;
    ev.text = f[3];
    return ev;
  }
  if (f[0] == "result") {
    ev.kind = "result";
    ev.phase = f[1];
    ev.exit = number;
    ev.message = f[3];
    return ev;
  }
  return std::nullopt;
}

utilz::Result<UpdaterOutcome> runUpdateExecutor(const Step& step, const Run& run, const std::string& setDir,
                                                const std::string& installed,
                                                const std::vector<std::string>& mustRun) {
  // E1: what is about to happen, before it happens.
  step.notice(
      "Handing the update to the product's own updater (ov-webrest apply-update). The sequence and the safety checks "
      "are the same ones the server uses when it updates itself: a backup of the configuration database is taken "
      "first, the previous binaries are kept in the rollback slot, and the node is health checked afterwards.");
  step.notice(
      "If this node is a member of a cluster, update one node at a time: wait for this node's health check to pass "
      "before updating the next one.");
  step.notice(utilz::Sprintf(
      "Existing sessions on this node are being drained; open transfers get up to %d minutes to finish, then "
      "remaining sessions are terminated.",
      kDrainMinutes));

  // E2, E3.
  step.line("Running the updater");
  step.detailsFollow();
  // An empty `installed` is passed on as no version at all rather than as an empty text; the
  // record below keeps it empty.
  const ProgramCommand cmd =
      webrestApplyUpdate(setDir, run.version, installed.empty() ? std::nullopt : std::optional<std::string>(installed));
  step.entry(loglib::SeverityInfo)
      ->Str("exe", cmd.exe)
      .Strs("args", cmd.args)
      .Comment("Launching the update executor")
      .Write();

  // Remembered before it starts: a run stopped from here on leaves the outcome to the next run.
  const PendingUpdate pending{.toVersion = std::string(run.version),
                              .fromVersion = installed,
                              .mustRun = mustRun,
                              .startedAt = std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()};
  // Without a record the updater is not started: if this run were then stopped, the next one would
  // have nothing to report from.
  if (Error err = writePendingUpdate(pending)) {
    step.entry(loglib::SeverityError)->Error(err).Comment("Failed to record the updater's run").Write();
    return UpdaterOutcome{step.failed(err)};
  }

  // E4: the updater's progress is shown while it works.
  const std::string statePath = executorStatePath(kDataDir);
  // Has to be taken before the updater starts, otherwise its own writing could not be told from an
  // older file.
  const FileStamp stateBefore = FileStamp::of(statePath);
  std::optional<executorEvent> lastResult;
  auto onLine = [&](std::string_view line) {
    auto ev = parseExecutorLine(line);
    if (!ev) {
      step.entry(loglib::SeverityDebug)->Str("line", line).Comment("Executor output outside the protocol").Write();
      return;
    }
    if (ev->kind == "result") {
      step.entry(loglib::SeverityInfo)
          ->Str("phase", ev->phase)
          .Num("exit", ev->exit)
          .Str("message", ev->message)
          .Comment("Executor result")
          .Write();
      // A later result line replaces an earlier one, so the last one counts. The event holds its
      // own strings and stays valid after the line is gone.
      lastResult = std::move(*ev);
      return;
    }
    step.entry(loglib::SeverityInfo)->Str("step", ev->step).Num("percent", ev->percent).Str("text", ev->text).Write();
    // The log gets the text as received; for the console it is escaped, since control characters
    // from another process could disturb the terminal. The number is padded to three places: 7
    // shows as "[  7%]".
    println(colorLabel, utilz::Sprintf("  ⋮ [%3d%%] %s", ev->percent, utilz::EscapeControls(ev->text)));
  };
  const utilz::ExecResult res = utilz::ExecuteCommandStream(
      std::chrono::duration_cast<std::chrono::milliseconds>(cmd.timeout), onLine, cmd.exe, cmd.args,
      {.session = utilz::ChildSession::Own,
       .stopSignals = {std::begin(kLeaveUpdaterSignals), std::end(kLeaveUpdaterSignals)}});

  // Stopped (Ctrl-C, kill, a closed terminal): the updater ends in the new or the old version by
  // itself; this run only says so. The record stays for the next run.
  if (res.stoppedBy != 0) {
    // sigabbrev_np leaves out the prefix: it gives "INT" for SIGINT.
    const std::string signal = utilz::Sprintf("SIG%s", ::sigabbrev_np(res.stoppedBy));
    step.entry(loglib::SeverityWarn)
        ->Str("signal", signal)
        .Num("updaterPid", res.pid)
        .Str("stateFile", statePath)
        .Comment("Stopped while the updater runs; the updater goes on by itself")
        .Write();
    println(colorError, utilz::Sprintf("⚠ WARNING: Stopped by %s. The updater goes on by itself and ends on the new or "
                                       "the previous version.",
                                       signal));
    println(colorText, "⊙ Its outcome will be in " + statePath + "; the next run of this setup reports it.");
    // An error is returned even if the call itself reported none, so the caller cannot take an
    // unfinished update for a finished one.
    return res.err ? res.err : Error("stopped by " + signal);
  }

  // E5: the updater's stderr goes to the log only.
  if (!utilz::TrimSpace(res.errors).empty())
    step.entry(loglib::SeverityWarn)->Str("stderr", res.errors).Comment("Executor stderr").Write();

  // Ended by itself, or never started: its outcome is seen here. Killed: the next run tells how
  // far it got.
  if (res.exitCode >= 0 || res.pid < 0) {
    // Exit code 1 with pid 4711 removes the record, -1 with pid 4711 keeps it, and -1 with pid -1
    // removes it. A failed removal is only logged, as it does not change how the update ended.
    if (Error err = forgetPendingUpdate())
      step.entry(loglib::SeverityWarn)->Error(err).Comment("Failed to remove the record of the updater's run").Write();
  }

  // E6: it did not start, or it was killed.
  if (res.err && res.exitCode < 0) {
    // An error alone does not lead here: with an exit code of 0 or more the updater did run, and
    // that code is judged below.
    const Error err = utilz::Errorf("the update executor could not be run: %w", res.err);
    step.entry(loglib::SeverityError)->Error(res.err).Comment("Executor did not run").Write();
    return UpdaterOutcome{step.failed(err)};
  }

  // E7: the process exit code decides.
  const int exitCode = res.exitCode;
  if (lastResult && lastResult->exit != exitCode) {
    step.entry(loglib::SeverityWarn)
        ->Num("resultExit", lastResult->exit)
        .Num("processExit", exitCode)
        .Comment("The result line and the process exit code disagree; trusting the process")
        .Write();
  }
  // A state file that this run did not write belongs to an earlier update: its reason, backup
  // and version would describe that one.
  executorState state;
  // With no state file at all, `state` stays empty and no warning is logged.
  if (FileStamp after = FileStamp::of(statePath); after.exists && !after.same(stateBefore)) {
    state = readExecutorState(kDataDir);
  } else if (after.exists) {
    step.entry(loglib::SeverityWarn)
        ->Str("file", statePath)
        .Comment("The state file was not written by this run, ignoring it")
        .Write();
  }
  // The state file's reason has priority; the result line only fills a gap. With no fresh file,
  // "result<TAB>swap<TAB>4<TAB>disk full" makes the reason "disk full".
  if (state.Error.empty() && lastResult && lastResult->exit != 0) state.Error = lastResult->message;
  utilz::Result<std::string> outcome = describeExecutorOutcome(exitCode, state, run.version);
  step.entry(loglib::SeverityInfo)
      ->Num("exit", exitCode)
      .Bool("success", outcome.ok())
      .Str("phase", state.Phase)
      .Str("step", state.Step)
      .Comment("%s", outcome ? *outcome : outcome.error().message())
      .Write();
  // Shown before the outcome is looked at, so warnings reach the operator after a success and
  // after a failure alike.
  for (const std::string& w : state.Warnings) {
    step.entry(loglib::SeverityWarn)->Comment("Executor warning: %s", w).Write();
    step.notice("Warning: " + utilz::EscapeControls(w));
  }
  // E8.
  if (!outcome) return UpdaterOutcome{step.failed(outcome.error())};
  return UpdaterOutcome{std::move(outcome)};
}

}  // namespace installer
