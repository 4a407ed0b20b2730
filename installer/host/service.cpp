/*
 * Wraps systemctl and the unit folder in small operations that hand back a result. Questions about
 * a unit's state go to systemctl, while questions about which units exist are answered from the
 * names in the folder. Larger operations are built from smaller ones: starting a unit polls until
 * it is active, the active-worker list filters the folder listing, and removing a unit stops,
 * disables, deletes and reloads in that order. No state is kept between calls, so an answer
 * describes the moment of the query and may be outdated when it is used.
 */
#include "installer/host/service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "installer/paths.h"
#include "installer/log_scope.h"
#include "utilz/exec.h"
#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/format.h"
#include "utilz/text.h"

namespace installer {
namespace {

using Clock = std::chrono::steady_clock;

// The Trace log scope of an operation.
ScopeInfo opScope(std::string_view fn) { return {.fn = fn, .severity = loglib::SeverityTrace}; }

// The Trace log scope of an operation on the unit `name`.
ScopeInfo opScope(std::string_view fn, std::string_view name, Fields more = {}) {
  return {.fn = fn, .strs = {{"serviceName", std::string(name)}}, .more = std::move(more),
          .severity = loglib::SeverityTrace};
}

// systemctl adds ".service" to a name without a suffix, so both bare unit names and file names
// from the folder work here.
utilz::ExecResult systemctl(std::string_view verb, std::string_view name) {
  return utilz::ExecuteCommandEx(kSystemctlTimeout, "systemctl", {std::string(verb), std::string(name)});
}

std::string_view workerPrefix(Layout layout) {
  return layout == Layout::Legacy ? kLegacyUnitWorkerPrefix : kUnitWorkerPrefix;
}

// Names in the unit directory that begin with `prefix`, sorted by byte value. The folder not
// being there or not being readable means no units; only a failing read of an open folder is
// an error.
utilz::Result<std::vector<std::string>> matchUnitFiles(std::string_view prefix) {
  std::vector<std::string> names;
  const std::string dirPath(kUnitDir);
  auto dir = utilz::OpenDir(dirPath);
  if (!dir) return names;
  auto entries = utilz::ListDirAt(dir->get(), dirPath);
  if (!entries) return entries.error();
  for (utilz::DirEntry& e : *entries)
    if (e.name.starts_with(prefix)) names.push_back(std::move(e.name));
  // A directory is read in no particular order; sorting gives callers the same sequence on every
  // run.
  std::sort(names.begin(), names.end());
  return names;
}

// Deletes `path`; one that is not there counts as deleted.
utilz::Error removeIfPresent(std::string_view path) {
  const std::string p(path);
  // errno is read straight after the failed call, before anything else can overwrite it.
  if (::remove(p.c_str()) != 0 && errno != ENOENT) return utilz::sysError("remove", p, errno);
  return {};
}

}  // namespace

bool sysIsServiceActive(std::string_view name) {
  LogScope scope(opScope(__func__, name));
  scope.entry(loglib::SeverityDebug)->Str("serviceName", name).Comment("Checking if service is active").Write();

  utilz::ExecResult r = systemctl("is-active", name);
  // A failed query and a unit that is not running both end as false, so a caller cannot tell them
  // apart here; sysUnitState keeps the difference.
  if (r.err) {
    scope.entry(loglib::SeverityError)
        ->Str("serviceName", name)
        .Error(r.err)
        .Comment("Error checking if service is active")
        .Write();
    return false;
  }
  if (r.exitCode == 0) {
    scope.entry(loglib::SeverityDebug)->Str("serviceName", name).Comment("Service is active").Write();
    return true;
  }
  return false;
}

utilz::Result<std::string> sysUnitState(const std::string& unit) {
  const utilz::ExecResult r = utilz::ExecuteCommandEx(kSystemctlTimeout, "systemctl", {"is-active", unit});
  // Tests the exit code, not r.err: is-active exits non-zero for an inactive or failed unit, and
  // that is an answer, not an error. A negative code means there was no answer at all.
  if (r.exitCode < 0) return utilz::Errorf("systemctl is-active %s: %w", unit, r.err);
  const std::string_view out = utilz::TrimSpace(r.output);
  // Keeps the first word of the first line: "inactive\n" gives "inactive". Without a separator,
  // find_first_of returns npos and substr takes the whole text.
  const std::string_view word = out.substr(0, out.find_first_of(" \t\r\n"));
  if (!word.empty()) return std::string(word);
  return std::string(r.exitCode == 0 ? "active" : "unknown");
}

utilz::Result<std::vector<std::string>> sysGetAllWorkers(Layout layout) {
  LogScope scope(opScope(__func__));
  scope.entry(loglib::SeverityDebug)->Comment("Getting list of workers").Write();

  auto matches = matchUnitFiles(workerPrefix(layout));
  if (!matches) {
    scope.entry(loglib::SeverityError)->Error(matches.error()).Comment("Error getting worker list").Write();
    return matches.error();
  }
  scope.entry(loglib::SeverityDebug)->Num("count", matches->size()).Comment("Found workers").Write();
  for (const auto& w : *matches) scope.entry(loglib::SeverityTrace)->Str("worker", w).Comment("Found worker").Write();
  scope.entry(loglib::SeverityDebug)->Num("count", matches->size()).Comment("Total workers found").Write();
  return matches;
}

utilz::Result<std::vector<std::string>> sysGetActiveWorkers(Layout layout) {
  LogScope scope(opScope(__func__));
  scope.entry(loglib::SeverityDebug)->Comment("Getting active workers").Write();

  auto matches = matchUnitFiles(workerPrefix(layout));
  if (!matches) {
    scope.entry(loglib::SeverityError)->Error(matches.error()).Comment("Error getting active workers").Write();
    return matches.error();
  }
  std::vector<std::string> active;
  for (const auto& w : *matches) {
    // Each name costs one systemctl run, one after the other. A worker whose query fails is left
    // out of the list, and the call still succeeds.
    if (!sysIsServiceActive(w)) continue;
    active.push_back(w);
    scope.entry(loglib::SeverityTrace)->Str("worker", w).Comment("Found active worker").Write();
  }
  scope.entry(loglib::SeverityDebug)->Num("count", active.size()).Comment("Found active workers").Write();
  return active;
}

utilz::Error sysWaitForService(std::string_view name, std::chrono::milliseconds limit) {
  LogScope scope(opScope(__func__, name, [limit](loglib::LogEntry& e) -> auto& { return e.Dur("timeout", limit); }));

  // A steady clock, so a change of the system time during the wait neither shortens nor extends
  // it.
  const auto start = Clock::now();
  // The limit is tested before each pause only, so the last query may begin just inside it.
  while (Clock::now() - start <= limit) {
    // Pausing first means that even a unit that is already active costs one interval. The pass
    // that starts at the limit adds a pause and a query: with a limit of 30 s and a query that
    // uses up its own 30 s, the call lasts about 60.5 s.
    std::this_thread::sleep_for(kServicePollInterval);
    utilz::ExecResult r = systemctl("is-active", name);
    // A query that fails or times out counts as "not yet", so a passing systemctl problem does not
    // end the wait early.
    if (!r.err && r.exitCode == 0) {
      scope.entry(loglib::SeverityDebug)->Str("serviceName", name).Comment("Service is now active").Write();
      return {};
    }
  }
  scope.entry(loglib::SeverityError)->Str("serviceName", name).Comment("Timeout waiting for service to start").Write();
  return utilz::Error("timeout waiting for service to start");
}

utilz::Error sysStartService(std::string_view name) {
  LogScope scope(opScope(__func__, name));
  scope.entry(loglib::SeverityDebug)->Str("serviceName", name).Comment("Starting service").Write();

  utilz::ExecResult r = systemctl("start", name);
  if (r.err) {
    scope.entry(loglib::SeverityError)->Str("serviceName", name).Error(r.err).Comment("Error starting service").Write();
    return r.err;
  }
  scope.entry(loglib::SeverityDebug)->Str("serviceName", name).Comment("Waiting for service to start").Write();
  // A start command that succeeded is not taken as proof: the result is success once is-active
  // confirms it. On a timeout the unit is left as it is, not stopped.
  return sysWaitForService(name, kServiceStartWait);
}

namespace {

// The common shape of stop and disable: one systemctl verb, its log comments.
struct UnitAction {
  // All five fields have the same type and are filled by position, so the compiler does not notice
  // two swapped texts. The function name is passed in because __func__ inside runUnitAction would
  // log the helper instead of the operation.
  std::string_view fn, verb, doing, failed, done;
};

utilz::Error runUnitAction(const UnitAction& a, std::string_view name) {
  LogScope scope(opScope(a.fn, name));
  // The text goes in as an argument of "%s", so a percent sign in it would not be read as a
  // format.
  scope.entry(loglib::SeverityDebug)->Str("serviceName", name).Comment("%s", a.doing).Write();

  utilz::ExecResult r = systemctl(a.verb, name);
  if (r.err) {
    scope.entry(loglib::SeverityError)->Str("serviceName", name).Error(r.err).Comment("%s", a.failed).Write();
    return r.err;
  }
  scope.entry(loglib::SeverityDebug)->Str("serviceName", name).Comment("%s", a.done).Write();
  return {};
}

}  // namespace

utilz::Error sysStopService(std::string_view name) {
  static constexpr UnitAction kStop{"sysStopService", "stop", "Stopping service", "Error stopping service",
                                    "Service stopped successfully"};
  return runUnitAction(kStop, name);
}

utilz::Error sysDisableService(std::string_view name) {
  static constexpr UnitAction kDisable{"sysDisableService", "disable", "Disabling service", "Error disabling service",
                                       "Service disabled successfully"};
  return runUnitAction(kDisable, name);
}

bool sysServiceExists(std::string_view name) {
  LogScope scope(opScope(__func__, name));

  std::string path(kUnitDir);
  path += '/';
  path += name;
  // The suffix is added without a test, so `name` must come without it: "x.service" would look for
  // "x.service.service". sysRemoveUnit, in contrast, takes both forms.
  path += ".service";
  const bool exists = utilz::FileExists(path);
  scope.entry(loglib::SeverityDebug)->Str("serviceName", name).Bool("exists", exists).Write();
  return exists;
}

bool sysIsUnitFolder(std::string_view name) {
  std::string path(kUnitDir);
  path += '/';
  // The name is used as it stands, suffix included, which suits entries taken from a worker
  // listing.
  path += name;
  return utilz::DirExists(path);
}

utilz::Error sysChmodPlusX(const std::string& path) {
  LogScope scope({.fn = __func__, .strs = {{"file", path}}, .severity = loglib::SeverityTrace});
  // chmod sets the mode without regard to the process umask, so the result does not depend on how
  // the setup was started.
  if (::chmod(path.c_str(), 0755) != 0) return utilz::sysError("chmod", path, errno);
  return {};
}

utilz::Error sysRemoveUninstaller() {
  LogScope scope(opScope(__func__));
  scope.entry(loglib::SeverityDebug)->Comment("Directly removing uninstaller on Linux").Write();

  // The returned errors carry the system's text only, not the system error itself.
  if (utilz::Error err = removeIfPresent(kUninstallerPath)) {
    scope.entry(loglib::SeverityError)->Error(err).Comment("Failed to remove uninstaller binary").Write();
    return utilz::Error(utilz::Sprintf("failed to remove uninstaller binary: %v", err));
  }
  // Reached once the binary is gone. If this deletion fails, the whole call can be repeated,
  // because the missing binary then counts as deleted.
  if (utilz::Error err = removeIfPresent(kUninstallerSigPath)) {
    scope.entry(loglib::SeverityError)->Error(err).Comment("Failed to remove uninstaller signature").Write();
    return utilz::Error(utilz::Sprintf("failed to remove uninstaller signature: %v", err));
  }
  scope.entry(loglib::SeverityDebug)->Comment("Uninstaller removed successfully").Write();
  return {};
}

utilz::Error sysRemoveUnit(std::string_view name) {
  LogScope scope(opScope(__func__, name));
  std::string unit(name);
  // Names from a worker listing carry the suffix already and other names may not: "x" and
  // "x.service" both become "x.service", which is also the file name deleted below.
  if (!unit.ends_with(".service")) unit += ".service";
  // Stopped and disabled first, so nothing of it runs or starts at boot once its file is gone.
  if (sysIsServiceActive(unit))
    if (utilz::Error err = sysStopService(unit)) return err;
  // Must come before the deletion: systemctl disable works from the unit file to find the links
  // that start the unit at boot.
  if (utilz::Error err = sysDisableService(unit)) return err;
  if (utilz::Error err = removeIfPresent(std::string(kUnitDir) + "/" + unit)) return err;
  // Must follow the deletion: systemd keeps its loaded copy of the unit until it reads the folder
  // again. If this step fails, the file is already gone.
  if (utilz::ExecResult r = utilz::ExecuteCommandEx(kSystemctlTimeout, "systemctl", {"daemon-reload"}); r.err) return r.err;
  // A failed state would keep the unit listed after its file is gone.
  std::ignore = systemctl("reset-failed", unit);
  scope.entry(loglib::SeverityDebug)->Str("serviceName", unit).Comment("Service removed").Write();
  return {};
}

}  // namespace installer
