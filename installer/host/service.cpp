#include "installer/host/service.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "installer/paths.h"
#include "installer/setuplog.h"
#include "utilz/exec.h"
#include "utilz/format.h"

namespace installer {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kSvc = "installer";

// Writes the Trace "+exit" entry on every way out of an operation.
class TraceExit {
 public:
  explicit TraceExit(std::string_view fn) : fn_(fn) {}
  ~TraceExit() { log().Trc()->Svc(kSvc).Fn(fn_).Tag("+exit").Write(); }
  TraceExit(const TraceExit&) = delete;
  TraceExit& operator=(const TraceExit&) = delete;

 private:
  std::string_view fn_;
};

loglib::EntryPtr traceEntry(std::string_view fn) {
  auto e = log().Trc();
  e->Svc(kSvc).Fn(fn).Tag("+entry");
  return e;
}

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
  DIR* dir = ::opendir(dirPath.c_str());
  if (!dir) return names;
  while (true) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (!ent) break;
    std::string_view n = ent->d_name;
    if (n.starts_with(prefix)) names.emplace_back(n);
  }
  int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return utilz::sysError("read directory", dirPath, readErr);
  std::sort(names.begin(), names.end());
  return names;
}

// Deletes `path`; one that is not there counts as deleted.
utilz::Error removeIfPresent(std::string_view path) {
  const std::string p(path);
  if (::remove(p.c_str()) != 0 && errno != ENOENT) return utilz::sysError("remove", p, errno);
  return {};
}

}  // namespace

bool sysIsServiceActive(std::string_view name) {
  traceEntry(__func__)->Str("serviceName", name).Write();
  TraceExit exit(__func__);
  log().Dbg()->Svc(kSvc).Fn(__func__).Str("serviceName", name).Comment("Checking if service is active").Write();

  utilz::ExecResult r = systemctl("is-active", name);
  if (r.err) {
    log()
        .Err()
        ->Svc(kSvc)
        .Fn(__func__)
        .Str("serviceName", name)
        .Error(r.err)
        .Comment("Error checking if service is active")
        .Write();
    return false;
  }
  if (r.exitCode == 0) {
    log().Dbg()->Svc(kSvc).Fn(__func__).Str("serviceName", name).Comment("Service is active").Write();
    return true;
  }
  return false;
}

utilz::Result<std::vector<std::string>> sysGetAllWorkers(Layout layout) {
  traceEntry(__func__)->Write();
  TraceExit exit(__func__);
  log().Dbg()->Svc(kSvc).Fn(__func__).Comment("Getting list of workers").Write();

  auto matches = matchUnitFiles(workerPrefix(layout));
  if (!matches) {
    log().Err()->Svc(kSvc).Fn(__func__).Error(matches.error()).Comment("Error getting worker list").Write();
    return matches.error();
  }
  log().Dbg()->Svc(kSvc).Fn(__func__).Num("count", matches->size()).Comment("Found workers").Write();
  for (const auto& w : *matches) log().Trc()->Svc(kSvc).Fn(__func__).Str("worker", w).Comment("Found worker").Write();
  log().Dbg()->Svc(kSvc).Fn(__func__).Num("count", matches->size()).Comment("Total workers found").Write();
  return matches;
}

utilz::Result<std::vector<std::string>> sysGetActiveWorkers(Layout layout) {
  traceEntry(__func__)->Write();
  TraceExit exit(__func__);
  log().Dbg()->Svc(kSvc).Fn(__func__).Comment("Getting active workers").Write();

  auto matches = matchUnitFiles(workerPrefix(layout));
  if (!matches) {
    log().Err()->Svc(kSvc).Fn(__func__).Error(matches.error()).Comment("Error getting active workers").Write();
    return matches.error();
  }
  std::vector<std::string> active;
  for (const auto& w : *matches) {
    if (!sysIsServiceActive(w)) continue;
    active.push_back(w);
    log().Trc()->Svc(kSvc).Fn(__func__).Str("worker", w).Comment("Found active worker").Write();
  }
  log().Dbg()->Svc(kSvc).Fn(__func__).Num("count", active.size()).Comment("Found active workers").Write();
  return active;
}

utilz::Error sysWaitForService(std::string_view name, std::chrono::milliseconds limit) {
  traceEntry(__func__)->Str("serviceName", name).Dur("timeout", limit).Write();
  TraceExit exit(__func__);

  const auto start = Clock::now();
  // The limit is tested before each pause only, so the last query may begin just inside it.
  while (Clock::now() - start <= limit) {
    std::this_thread::sleep_for(kServicePollInterval);
    utilz::ExecResult r = systemctl("is-active", name);
    if (!r.err && r.exitCode == 0) {
      log().Dbg()->Svc(kSvc).Fn(__func__).Str("serviceName", name).Comment("Service is now active").Write();
      return {};
    }
  }
  log().Err()->Svc(kSvc).Fn(__func__).Str("serviceName", name).Comment("Timeout waiting for service to start").Write();
  return utilz::Error("timeout waiting for service to start");
}

utilz::Error sysStartService(std::string_view name) {
  traceEntry(__func__)->Str("serviceName", name).Write();
  TraceExit exit(__func__);
  log().Dbg()->Svc(kSvc).Fn(__func__).Str("serviceName", name).Comment("Starting service").Write();

  utilz::ExecResult r = systemctl("start", name);
  if (r.err) {
    log().Err()->Svc(kSvc).Fn(__func__).Str("serviceName", name).Error(r.err).Comment("Error starting service").Write();
    return r.err;
  }
  log().Dbg()->Svc(kSvc).Fn(__func__).Str("serviceName", name).Comment("Waiting for service to start").Write();
  return sysWaitForService(name, kServiceStartWait);
}

namespace {

// The common shape of stop and disable: one systemctl verb, its log comments.
struct UnitAction {
  std::string_view fn, verb, doing, failed, done;
};

utilz::Error runUnitAction(const UnitAction& a, std::string_view name) {
  traceEntry(a.fn)->Str("serviceName", name).Write();
  TraceExit exit(a.fn);
  log().Dbg()->Svc(kSvc).Fn(a.fn).Str("serviceName", name).Comment("%s", a.doing).Write();

  utilz::ExecResult r = systemctl(a.verb, name);
  if (r.err) {
    log().Err()->Svc(kSvc).Fn(a.fn).Str("serviceName", name).Error(r.err).Comment("%s", a.failed).Write();
    return r.err;
  }
  log().Dbg()->Svc(kSvc).Fn(a.fn).Str("serviceName", name).Comment("%s", a.done).Write();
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
  traceEntry(__func__)->Str("serviceName", name).Write();
  TraceExit exit(__func__);

  std::string path(kUnitDir);
  path += '/';
  path += name;
  path += ".service";
  const bool exists = utilz::FileExists(path);
  log().Dbg()->Svc(kSvc).Fn(__func__).Str("serviceName", name).Bool("exists", exists).Write();
  return exists;
}

utilz::Error sysChmodPlusX(const std::string& path) {
  traceEntry(__func__)->Str("file", path).Write();
  TraceExit exit(__func__);
  if (::chmod(path.c_str(), 0755) != 0) return utilz::sysError("chmod", path, errno);
  return {};
}

utilz::Error sysRemoveUninstaller() {
  traceEntry(__func__)->Write();
  TraceExit exit(__func__);
  log().Dbg()->Svc(kSvc).Fn(__func__).Comment("Directly removing uninstaller on Linux").Write();

  // The returned errors carry the system's text only, not the system error itself.
  if (utilz::Error err = removeIfPresent(kUninstallerPath)) {
    log().Err()->Svc(kSvc).Fn(__func__).Error(err).Comment("Failed to remove uninstaller binary").Write();
    return utilz::Error(utilz::Sprintf("failed to remove uninstaller binary: %v", err));
  }
  if (utilz::Error err = removeIfPresent(kUninstallerSigPath)) {
    log().Err()->Svc(kSvc).Fn(__func__).Error(err).Comment("Failed to remove uninstaller signature").Write();
    return utilz::Error(utilz::Sprintf("failed to remove uninstaller signature: %v", err));
  }
  log().Dbg()->Svc(kSvc).Fn(__func__).Comment("Uninstaller removed successfully").Write();
  return {};
}

}  // namespace installer
