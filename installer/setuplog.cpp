#include "installer/setuplog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/trust.h"

namespace installer {
namespace {

using utilz::Fd;

constexpr const char* kProbeDir = "orvanta-installer-test";
constexpr const char* kProbeFile = "test.tmp";

// Runs as root in world-writable folders: the probe folder's name is predictable, so anything
// already standing there may have been planted. Work relative to descriptors, never follow a
// link, and never open a file this run did not just create.
bool probeCandidate(const std::string& candidate) {
  if (utilz::MkdirAll(candidate, 0755)) return false;
  const Fd dir(::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  bool created = ::mkdirat(dir.get(), kProbeDir, 0755) == 0;
  if (!created && errno != EEXIST) return false;
  // Whatever stands at the name and is not a folder of ours that only we can write is left alone.
  auto opened = utilz::OpenTrustedAt(dir.get(), kProbeDir,
                                     {.kind = utilz::TrustKind::Dir, .owner = utilz::TrustOwner::Me, .closed = 022});
  if (!opened) return false;
  const Fd probe = std::move(*opened);
  // A probe file left by a run killed during its probe would rule the folder out for good. The
  // folder is ours and nobody else can write it, so the name cannot change under us; only a
  // regular file of our own goes, never the target of a link.
  struct stat stale {};
  bool cleared = false;
  if (!created && ::fstatat(probe.get(), kProbeFile, &stale, AT_SYMLINK_NOFOLLOW) == 0 &&
      !utilz::CheckTrusted(kProbeFile, stale, {.owner = utilz::TrustOwner::Me, .closed = 0}))
    cleared = ::unlinkat(probe.get(), kProbeFile, 0) == 0;
  Fd file(::openat(probe.get(), kProbeFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  const bool ok = static_cast<bool>(file);
  if (ok) {
    file = Fd();
    ::unlinkat(probe.get(), kProbeFile, 0);
  }
  // Only an empty folder goes; a probe folder of another run that is still in use stays.
  if (created || cleared) ::unlinkat(dir.get(), kProbeDir, AT_REMOVEDIR);
  return ok;
}

std::string envOrTmp(const char* value) { return value && *value ? value : "/tmp"; }

std::string workingDir() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return !ec ? cwd.string() : std::string();
}

std::string pickDir(bool withHome) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = firstWritableDir(tempDirCandidates(tmpdir, std::getenv("HOME"), withHome));
  if (!dir.empty()) return dir;
  if (std::string cwd = workingDir(); !cwd.empty()) return cwd;
  return envOrTmp(tmpdir);
}

std::string localStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

struct ProcessLogger {
  std::mutex mu;
  std::shared_ptr<loglib::Logger> current;
  std::string path;
  // References handed out by log() must stay valid when a later initLogger replaces the logger.
  std::vector<std::shared_ptr<loglib::Logger>> replaced;
};

ProcessLogger& processLogger() {
  static ProcessLogger* p = new ProcessLogger;  // never destroyed: log() may run during exit
  return *p;
}

}  // namespace

std::vector<std::string> tempDirCandidates(const char* tmpdir, const char* home, bool withHome) {
  std::vector<std::string> c = {envOrTmp(tmpdir), "/tmp", "/var/tmp"};
  if (withHome && home && *home) c.push_back((std::filesystem::path(home) / ".local" / "share" / "orvanta").string());
  return c;
}

std::string firstWritableDir(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    if (!c.empty() && probeCandidate(c)) return c;
  }
  return {};
}

std::string getLogDirectory() { return pickDir(true); }

std::string getReliableTempDir() { return pickDir(false); }

utilz::Error initLogger(std::string_view name) {
  loglib::FileOptions fo;
  fo.MaxFilesToKeep = 10;
  fo.MaxSizeInBytes = 10485760;
  fo.MaxTotalBytes = 0;
  fo.MaxAge = std::chrono::nanoseconds(0);
  fo.GzipOnRotation = false;
  fo.UseLocalTime = true;
  fo.DebugToStderr = false;
  fo.RotateDaily = false;
  fo.FileMode = 0;
  fo.DirMode = 0;
  // The file is created now: a folder where it cannot be (its names taken, its space gone) gives
  // way to the next one, and the run never names a log that does not exist.
  fo.OpenAtStart = true;
  std::string logName(name);
  logName += '-';
  logName += localStamp();

  // The folders in the order of getLogDirectory, each one that passes the probe tried in turn.
  const char* tmpdir = std::getenv("TMPDIR");
  std::vector<std::string> dirs = tempDirCandidates(tmpdir, std::getenv("HOME"), true);
  dirs.push_back(workingDir());
  std::vector<std::string> tried;
  utilz::Result<std::shared_ptr<loglib::Logger>> lg = utilz::Error("no file can be created in any of them");
  for (const std::string& dir : dirs) {
    if (dir.empty() || std::find(tried.begin(), tried.end(), dir) != tried.end()) continue;
    tried.push_back(dir);
    if (!probeCandidate(dir)) continue;
    fo.LogDir = dir;
    lg = loglib::New(logName, {loglib::OptSeverity(loglib::SeverityTrace), loglib::OptDestination(loglib::DstFile),
                               loglib::OptColorOutput(true), loglib::OptFileOptions(fo)});
    if (lg) break;
  }

  ProcessLogger& p = processLogger();
  std::lock_guard lk(p.mu);
  if (p.current) p.replaced.push_back(std::move(p.current));
  p.current.reset();
  p.path.clear();
  if (!lg) {
    std::string list;
    for (const std::string& dir : tried) list += (list.empty() ? "" : ", ") + dir;
    return utilz::Errorf("no folder can hold the setup's log (tried %s): %w", list, lg.error());
  }
  p.current = std::move(lg.value());
  p.path = p.current->FilePath();
  return {};
}

std::string logFilePath() {
  ProcessLogger& p = processLogger();
  std::lock_guard lk(p.mu);
  return p.path;
}

loglib::Logger& log() {
  ProcessLogger& p = processLogger();
  std::lock_guard lk(p.mu);
  if (p.current) return *p.current;
  return *loglib::NopLogger();
}

}  // namespace installer
