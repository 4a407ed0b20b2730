#include "installer/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "installer/console.h"
#include "installer/driver.h"
#include "installer/host/service.h"
#include "installer/paths.h"
#include "installer/progress.h"
#include "installer/selfcheck.h"
#include "installer/setuplog.h"
#include "installer/update/guard.h"
#include "installer/update/updater_state.h"
#include "utilz/files.h"
#include "utilz/format.h"
#include "utilz/relz/relz.h"
#include "utilz/text.h"

namespace installer {
namespace {

using json = nlohmann::ordered_json;

// The units that must run on an installation; a worker may be stopped on purpose.
constexpr std::string_view kRequiredUnits[] = {kUnitVelmod, kUnitWebRest};

std::string joinPath(std::string_view dir, std::string_view name) { return std::string(dir) + "/" + std::string(name); }

// True when this user may not look at `path` (links followed).
bool hiddenFromUs(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == EACCES;
}

// What keeps this user from `path`: the outermost folder on the way that it may not enter, else
// `path` itself (a file it may not read).
std::string closedPart(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::access(dir.c_str(), X_OK) != 0) return dir;
  }
  return path;
}

std::string_view installTypeWord(InstallType type) {
  switch (type) {
    case InstallUpdate:
    case InstallRepair: return "update";
    case InstallUpgrade: return "upgrade";
    default: return "new";
  }
}

json orNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// The sizes and hashes that a staged set's descriptor records for its programs, by name: the
// members "size" and "sha256" of each component. None unless every program has both.
std::optional<std::map<std::string, std::pair<uint64_t, std::string>>> recordedDigests(const std::string& setJson) {
  std::ifstream in(setJson, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const json j = json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("components") || !j["components"].is_array())
    return std::nullopt;
  std::map<std::string, std::pair<uint64_t, std::string>> out;
  for (const json& c : j["components"]) {
    if (!c.is_object() || !c.contains("name") || !c["name"].is_string()) continue;
    if (!c.contains("size") || !c["size"].is_number_unsigned() || !c.contains("sha256") || !c["sha256"].is_string())
      continue;
    out[c["name"].get<std::string>()] = {c["size"].get<uint64_t>(), utilz::Lower(c["sha256"].get<std::string>())};
  }
  for (std::string_view program : kProgramNames)
    if (!out.contains(std::string(program))) return std::nullopt;
  return out;
}

// What one installed program is compared with: a size, and whether a file of that size has the
// right content (asked only when the sizes agree).
struct Reference {
  uint64_t size = 0;
  std::function<utilz::Result<bool>(const std::string& path)> sameContent;
};

// The content of `path` against the SHA-256 digest `hex` that a set descriptor recorded.
utilz::Result<bool> hashesTo(const std::string& path, const std::string& hex) {
  auto digest = sha256File(path);
  if (!digest) return digest.error();
  return hexDigest(*digest) == hex;
}

// The content of `path` against the payload's file, compared byte for byte: no digest of either
// is needed, and a difference ends the reading.
utilz::Result<bool> sameAsPayload(const std::string& path, const PayloadFile& file) {
  auto fd = utilz::OpenRegularFile(path);
  if (!fd) return fd.error();
  constexpr size_t kChunk = 1u << 20;
  std::unique_ptr<char[]> mine(new char[kChunk]), theirs(new char[kChunk]);
  for (uint64_t offset = 0; offset < file.size();) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, file.size() - offset));
    const utilz::IoResult got = utilz::ReadFull(fd->get(), mine.get(), want);
    if (got.err) return utilz::sysError("read", path, got.err);
    auto ref = file.pread(theirs.get(), want, offset);
    if (!ref) return ref.error();
    if (got.done != want || *ref != want || std::memcmp(mine.get(), theirs.get(), want) != 0) return false;
    offset += want;
  }
  return true;
}

// Why /health failed, naming it once.
std::string healthFailure(const HealthCheck& h) {
  return h.error.starts_with(h.url) ? h.error : h.url + ": " + h.error;
}

}  // namespace

FileCheck checkProgramFiles(const std::string& binDir, const std::string& dataDir, const std::string& installedVersion,
                            const PayloadView* payload, std::string_view payloadVersion) {
  FileCheck check;
  if (installedVersion.empty()) return check;
  std::map<std::string, Reference> refs;
  const std::string setJson = utilz::relz::SetFilePath(dataDir, "ov", installedVersion, "set.json", "");
  if (auto recorded = recordedDigests(setJson)) {
    check.source = "set.json";
    for (const auto& [name, sizeHash] : *recorded) {
      const std::string hex = sizeHash.second;
      refs[name] = Reference{sizeHash.first, [hex](const std::string& path) { return hashesTo(path, hex); }};
    }
  } else if (payload != nullptr && installedVersion == payloadVersion) {
    check.source = "payload";
    for (std::string_view program : kProgramNames) {
      auto file = payload->open(program);
      if (!file) return FileCheck{};  // a payload without the program cannot tell anything
      refs[std::string(program)] =
          Reference{file->size(), [f = *file](const std::string& path) { return sameAsPayload(path, f); }};
    }
  } else {
    return check;
  }
  check.setVersion = installedVersion;

  for (std::string_view program : kProgramNames) {
    const std::string path = joinPath(binDir, program);
    const Reference& ref = refs[std::string(program)];
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      (errno == EACCES ? check.unreadable : check.missing).push_back(path);
      continue;
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != ref.size) {
      check.modified.push_back(path);
      continue;
    }
    utilz::Result<bool> same = ref.sameContent(path);
    if (!same && same.error().hasSysCode(EACCES)) check.unreadable.push_back(path);
    else if (!same || !*same) check.modified.push_back(path);
  }
  return check;
}

std::string newestSetupLog(const std::vector<std::string>& folders) {
  std::vector<uid_t> owners = {0, ::getuid()};
  // Run through sudo, the setup hands its log to the user who ran sudo.
  if (const char* sudoUid = std::getenv("SUDO_UID"); sudoUid != nullptr) {
    int64_t uid = 0;
    if (utilz::ParseInt(sudoUid, uid) && uid >= 0) owners.push_back(static_cast<uid_t>(uid));
  }
  std::string newest;
  struct timespec newestTime {};
  for (const std::string& folder : folders) {
    auto dir = utilz::OpenDir(folder);
    if (!dir) continue;
    auto entries = utilz::ListDirAt(dir->get(), folder);
    if (!entries) continue;
    for (const utilz::DirEntry& e : *entries) {
      if (!e.name.starts_with("ov-setup-gui-") || !e.name.ends_with(".jsonl")) continue;
      auto st = utilz::StatAt(dir->get(), e.name);
      // The link of a run stands beside its file; the file itself is named.
      if (!st || !S_ISREG(st->st_mode) || (st->st_mode & 022) != 0) continue;
      if (std::find(owners.begin(), owners.end(), st->st_uid) == owners.end()) continue;
      const struct timespec t = st->st_mtim;
      const std::string path = joinPath(folder, e.name);
      const bool newer = newest.empty() || t.tv_sec > newestTime.tv_sec ||
                         (t.tv_sec == newestTime.tv_sec && (t.tv_nsec > newestTime.tv_nsec ||
                                                            (t.tv_nsec == newestTime.tv_nsec && path > newest)));
      if (newer) {
        newest = path;
        newestTime = t;
      }
    }
  }
  return newest;
}

StatusReport collectStatus(std::chrono::milliseconds healthLimit) {
  StatusReport r;
  r.setupVersion = std::string(setupVersion);
  auto hidden = [&r](const std::string& path) {
    std::string closed = closedPart(path);
    if (std::find(r.unreadable.begin(), r.unreadable.end(), closed) == r.unreadable.end())
      r.unreadable.push_back(std::move(closed));
  };

  const std::string webrest = joinPath(kBinDir, "ov-webrest");
  r.installed = utilz::FileExists(webrest) && utilz::FileExists(joinPath(kBinDir, "ov-wrk"));
  if (hiddenFromUs(std::string(kBinDir))) hidden(std::string(kBinDir));
  r.installType = getInstallType(Options{});
  if (upgradeUnfinished()) r.unfinished = "upgrade";
  else if (updateUnreported()) r.unfinished = "update";
  if (hiddenFromUs(std::string(kUpgradeRecord))) hidden(std::string(kUpgradeDir));
  if (hiddenFromUs(std::string(kUpdateRecord))) hidden(std::string(kUpdateDir));

  if (r.installed) {
    if (auto v = installedVersion(webrest)) r.installedVersion = *v;
    else r.versionError = v.error().message();
  }

  if (auto units = productUnitStates()) r.units = std::move(*units);
  else r.unitsError = units.error().message();

  if (r.installed) {
    HealthCheck h;
    h.url = utilz::Sprintf("https://%s:%d/health", kWebHealthHost, kWebHealthPort);
    if (auto took = probeWebHealth(kDataDir, healthLimit)) {
      h.ok = true;
      h.ms = took->count();
    } else {
      h.error = took.error().message();
    }
    r.health = std::move(h);
  }

  const std::string storeDir = joinPath(kDataDir, "bin");
  if (auto sets = utilz::relz::StagedSets(kDataDir, "ov")) r.stagedSets = std::move(*sets);
  else hidden(storeDir);

  const std::string rollbackDir = joinPath(storeDir, "rollback");
  if (auto dir = utilz::OpenDir(rollbackDir)) {
    auto entries = utilz::ListDirAt(dir->get(), rollbackDir);
    if (entries && !entries->empty()) {
      auto v = installedVersion(joinPath(rollbackDir, "ov-webrest"));
      r.rollbackSlot = v ? *v : "unknown";
    }
  } else if (dir.error().hasSysCode(EACCES)) {
    hidden(rollbackDir);
  }

  const std::string statePath = executorStatePath(kDataDir);
  if (auto fd = utilz::OpenRegularFile(statePath)) {
    UpdaterState& u = r.updater.emplace();
    if (auto s = loadExecutorState(kDataDir)) {
      u.phase = s->Phase, u.step = s->Step, u.fromVersion = s->FromVersion, u.toVersion = s->ToVersion;
      u.error = s->Error, u.inProgress = s->InProgress;
      if (!s->InProgress) u.exit = s->ExitCode;
    } else {
      u.error = s.error().message();
    }
  } else if (fd.error().hasSysCode(EACCES)) {
    hidden(statePath);
  }

  const char* tmpdir = std::getenv("TMPDIR");
  const char* home = std::getenv("HOME");
  r.log = newestSetupLog(tempDirCandidates(tmpdir, home, /*withHome=*/true));

  if (r.installed) {
    std::optional<PayloadView> payload;
    if (r.installedVersion == r.setupVersion) {
      if (auto view = openPayloadView()) payload = std::move(*view);
    }
    r.files = checkProgramFiles(std::string(kBinDir), std::string(kDataDir), r.installedVersion,
                                payload ? &*payload : nullptr, r.setupVersion);
  }
  return r;
}

std::vector<std::string> statusProblems(const StatusReport& r) {
  std::vector<std::string> out;
  if (!r.installed) return out;
  // An update left to its updater may well have ended fine: only the services and /health tell.
  if (r.unfinished == "upgrade") out.push_back("An upgrade stopped half-way; `install` finishes it");
  if (!r.unitsError.empty()) {
    out.push_back("The services' states could not be read: " + r.unitsError);
  } else {
    for (std::string_view required : kRequiredUnits) {
      auto it = std::find_if(r.units.begin(), r.units.end(), [&](const UnitState& u) { return u.name == required; });
      if (it == r.units.end()) out.push_back(utilz::Sprintf("The service %s is not installed", required));
      else if (it->state != "active")
        out.push_back(utilz::Sprintf("The service %s is not active (%s)", it->name, it->state));
    }
    for (const UnitState& u : r.units)
      if (u.name.starts_with(kUnitWorkerPrefix) && u.state == "failed")
        out.push_back(utilz::Sprintf("The service %s has failed", u.name));
  }
  if (r.health && !r.health->ok) out.push_back(healthFailure(*r.health));
  for (const std::string& p : r.files.modified) out.push_back("Modified: " + p);
  for (const std::string& p : r.files.missing) out.push_back("Missing: " + p);
  return out;
}

int statusExitCode(const StatusReport& r) {
  if (!r.installed) return kStatusNotInstalled;
  return statusProblems(r).empty() ? kStatusHealthy : kStatusUnhealthy;
}

json statusJson(const StatusReport& r) {
  json units = json::array();
  for (const UnitState& u : r.units) units.push_back(json{{"name", u.name}, {"state", u.state}});
  json health = nullptr;
  if (r.health) {
    health = json{{"url", r.health->url},
                  {"ok", r.health->ok},
                  {"ms", r.health->ms ? json(*r.health->ms) : json(nullptr)},
                  {"error", orNull(r.health->error)}};
  }
  json updater = nullptr;
  if (r.updater) {
    updater = json{{"phase", orNull(r.updater->phase)}, {"exit", r.updater->exit ? json(*r.updater->exit) : json()},
                   {"inProgress", r.updater->inProgress},
                   {"error", orNull(r.updater->error)}, {"step", orNull(r.updater->step)},
                   {"fromVersion", orNull(r.updater->fromVersion)}, {"toVersion", orNull(r.updater->toVersion)}};
  }
  const std::vector<std::string> problems = statusProblems(r);
  const int code = statusExitCode(r);
  return json{
      {"setupVersion", r.setupVersion},
      {"installed", r.installed},
      {"installedVersion", orNull(r.installedVersion)},
      {"versionError", orNull(r.versionError)},
      {"installType", std::string(installTypeWord(r.installType))},
      {"unfinished", orNull(r.unfinished)},
      {"units", units},
      {"unitsError", orNull(r.unitsError)},
      {"health", health},
      {"stagedSets", r.stagedSets},
      {"rollbackSlot", orNull(r.rollbackSlot)},
      {"updater", updater},
      {"log", orNull(r.log)},
      {"files", json{{"source", orNull(r.files.source)},
                     {"modified", r.files.modified},
                     {"missing", r.files.missing},
                     {"unreadable", r.files.unreadable}}},
      {"unreadable", r.unreadable},
      {"problems", problems},
      {"healthy", code == kStatusHealthy},
      {"exitCode", code},
  };
}

namespace {

// Text that comes from elsewhere (files, program output, unit states) never steers the terminal.
std::string outside(std::string_view text) { return utilz::EscapeControls(text); }

void label(std::string_view text) { print(colorLabel, text); }
void value(std::string_view text) { println(colorValue, outside(text)); }

void printFiles(const FileCheck& f, const StatusReport& r) {
  label("» Program files: ");
  if (f.source.empty()) {
    println(colorText, r.installedVersion.empty()
                           ? "not checked: the installed version is unknown"
                           : "not checked: version " + outside(r.installedVersion) +
                                 " came from another setup and its staged set records no sizes and hashes");
    return;
  }
  const std::string against = f.source == "set.json" ? "the staged set " + outside(f.setVersion) + " (set.json)"
                                                     : "this setup's payload";
  if (f.modified.empty() && f.missing.empty() && f.unreadable.empty()) {
    print(colorDone, "✓ unchanged");
    println(colorLabel, ", compared with " + against);
    return;
  }
  print(colorDone, "▷");
  println(colorLabel, " compared with " + against);
  auto item = [](std::string_view what, const std::vector<std::string>& paths, Style style) {
    for (const std::string& p : paths) {
      print(colorLabel, "  ⋮ ");
      print(style, what);
      println(colorValue, outside(p));
    }
  };
  item("✗ modified: ", f.modified, colorError);
  item("✗ missing: ", f.missing, colorError);
  item("⊙ not readable: ", f.unreadable, colorText);
}

}  // namespace

void printStatus(const StatusReport& r) {
  label("» Setup version: ");
  value(r.setupVersion);
  label("» Installed version: ");
  if (!r.installed) println(colorText, "not installed");
  else if (!r.installedVersion.empty()) value(r.installedVersion);
  else println(colorText, "unknown (older than " + std::string(kPresumedOlderThan) + "): " + outside(r.versionError));
  label("» Install type: ");
  println(colorDone, installTypeName(r.installType));
  if (r.unfinished == "upgrade") println(colorText, "⊙ An upgrade stopped half-way; the next `install` finishes it.");
  if (r.unfinished == "update")
    println(colorText, "⊙ A stopped run left an update to the updater; the next `install` reports how it ended first.");
  newline();

  label("» Services: ");
  if (!r.unitsError.empty()) {
    println(colorError, "✗ " + outside(r.unitsError));
  } else if (r.units.empty()) {
    println(colorText, "none");
  } else {
    println(colorDone, "▷");
    for (const UnitState& u : r.units) {
      printDetail("", outside(u.name), ": ");
      println(u.state == "active" ? colorDone : colorError, (u.state == "active" ? "✓ " : "✗ ") + outside(u.state));
    }
  }
  if (r.health) {
    label("» Health: ");
    if (r.health->ok) {
      print(colorValue, r.health->url);
      println(colorDone, utilz::Sprintf(" ✓ answered in %d ms", r.health->ms.value_or(0)));
    } else {
      println(colorError, "✗ " + outside(healthFailure(*r.health)));
    }
  }

  label("» Staged sets: ");
  if (r.stagedSets.empty()) {
    println(colorText, "none");
  } else {
    std::string sets;
    for (const std::string& v : r.stagedSets) sets += (sets.empty() ? "" : ", ") + v;
    value(sets);
  }
  label("» Rollback slot: ");
  if (r.rollbackSlot.empty()) println(colorText, "empty");
  else value(r.rollbackSlot);
  label("» Last update: ");
  if (!r.updater) {
    println(colorText, "none");
  } else {
    const UpdaterState& u = *r.updater;
    std::string text;
    if (u.exit) text = utilz::Sprintf("phase %s, exit code %d", outside(u.phase), *u.exit);
    else if (u.inProgress) text = utilz::Sprintf("phase %s, in progress", outside(u.phase));
    if (!u.error.empty()) text += (text.empty() ? "" : ", error: ") + outside(u.error);
    println(u.exit == 0 || (u.inProgress && u.error.empty()) ? colorValue : colorError, text);
  }
  label("» Newest setup log: ");
  if (r.log.empty()) println(colorText, "none found");
  else value(r.log);
  if (r.installed) printFiles(r.files, r);
  for (const std::string& path : r.unreadable)
    println(colorText, "⊙ Not readable for this user (run as root to see it): " + outside(path));
  newline();

  if (!r.installed) {
    println(colorText, "⊙ Orvanta Server! is not installed.");
    return;
  }
  const std::string version = r.installedVersion.empty() ? "" : " " + outside(r.installedVersion);
  const std::vector<std::string> problems = statusProblems(r);
  if (problems.empty()) {
    println(colorSuccess, "✓ Orvanta Server!" + version + " is installed and healthy.");
    return;
  }
  println(colorError, "✗ Orvanta Server!" + version + " is installed but not healthy:");
  for (const std::string& p : problems) println(colorReason, "⊙ " + outside(p));
}

int DoStatus(StatusFormat format) {
  const StatusReport report = collectStatus();
  if (format == StatusFormat::Json)
    writeConsole(statusJson(report).dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  else
    printStatus(report);
  return statusExitCode(report);
}

}  // namespace installer
