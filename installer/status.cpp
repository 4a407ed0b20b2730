/*
 * Gathers the state of the installed product into one report, judges it and shows the outcome as
 * text, JSON or Prometheus metrics. DoStatus runs the stages in order: collectStatus detects,
 * probes and compares files, judgeStatus turns that report into problems, an exit code and the
 * next action, and the chosen renderer gets both. A source that fails does not end the run; it
 * leaves an error text or an entry among the unreadable paths. The file comparison prefers the
 * receipt, then the descriptor of a staged set, then the setup's own payload.
 */
#include "installer/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <tuple>

#include "installer/console.h"
#include "installer/detect.h"
#include "installer/host/service.h"
#include "installer/paths.h"
#include "installer/product.h"
#include "installer/progress.h"
#include "installer/receipt.h"
#include "installer/selfcheck.h"
#include "installer/setuplog.h"
#include "installer/update/guard.h"
#include "installer/update/updater_state.h"
#include "utilz/files.h"
#include "utilz/format.h"
#include "utilz/relz/relz.h"
#include "utilz/relz/setinfo.h"
#include "utilz/text.h"
#include "utilz/trust.h"

namespace installer {
namespace {

using json = nlohmann::ordered_json;

// The units that must run on an installation; a worker may be stopped on purpose.
constexpr std::string_view kRequiredUnits[] = {kUnitVelmod, kUnitWebRest};

std::string joinPath(std::string_view dir, std::string_view name) { return std::string(dir) + "/" + std::string(name); }

// True when this user may not look at `path` (links followed).
bool hiddenFromUs(const std::string& path) {
  // Only a refusal counts: a missing path fails with another errno and is not hidden. Looking at a
  // file needs search permission on its folders, not read permission on the file, so a file that
  // is merely unreadable is not hidden either.
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == EACCES;
}

// What keeps this user from `path`: the outermost folder on the way that it may not enter, else
// `path` itself (a file it may not read).
std::string closedPart(const std::string& path) {
  // The search starts at index 1 to pass over the root's slash. For /a/b/c it tries /a, then /a/b,
  // and falls through to the whole path when both may be entered.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::access(dir.c_str(), X_OK) != 0) return dir;
  }
  return path;
}

// A reader of the JSON meets one form for "not known", null, and never has to treat an empty
// string as a special case.
json orNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// The sizes and hashes that a staged set's descriptor records for its programs, by name. None
// unless every program has both.
std::optional<std::map<std::string, std::pair<uint64_t, std::string>>> recordedDigests(const std::string& setDir) {
  auto info = utilz::relz::ReadSetInfo(setDir);
  if (!info) return std::nullopt;
  std::map<std::string, std::pair<uint64_t, std::string>> out;
  // A component that lacks a field is passed over here and caught by the loop below if it is one
  // of the programs. The digest is lowered because hashesTo compares it as text with hexDigest,
  // which writes lower case.
  for (const utilz::relz::Component& c : info->Components)
    if (!c.Name.empty() && c.Size && !c.Sha256.empty()) out[c.Name] = {*c.Size, utilz::Lower(c.Sha256)};
  // A partial record would leave a program with nothing to compare against. Refusing it as a whole
  // lets checkProgramFiles turn to the payload instead.
  for (std::string_view program : kProgramNames)
    if (!out.contains(std::string(program))) return std::nullopt;
  return out;
}

// What one installed program is compared with: a size, and whether a file of that size has the
// right content (asked only when the sizes agree).
struct Reference {
  uint64_t size = 0;
  // An error is kept apart from false, so that a file this user may not read can be told from one
  // with other content.
  std::function<utilz::Result<bool>(const std::string& path)> sameContent;
};

// The content of `path` against the SHA-256 digest `hex` that a set descriptor recorded.
utilz::Result<bool> hashesTo(const std::string& path, const std::string& hex) {
  auto digest = sha256File(path);
  if (!digest) return digest.error();
  return hexDigest(*digest) == hex;
}

// Why /health failed, naming it once.
std::string healthFailure(const HealthCheck& h) {
  // An error that already begins with the URL is used as it stands; a bare "timed out" becomes the
  // URL, a colon and "timed out".
  return h.error.starts_with(h.url) ? h.error : h.url + ": " + h.error;
}

// The one sentence for an upgrade that stopped half-way.
constexpr std::string_view kUpgradeUnfinished = "An upgrade stopped half-way; `install` finishes it";
constexpr std::string_view kNewUnfinished = "A new installation stopped half-way; `install` finishes it";

// The words of FileSource and Unfinished, in their order; empty is null in the JSON.
constexpr std::string_view kFileSourceWords[] = {"", "set.json", "payload", "receipt"};
// The table is indexed by the enumerator's value, so with four words Receipt must have the value
// 3. Adding a word, or an enumerator before Receipt, without its counterpart stops the build here.
static_assert(std::size(kFileSourceWords) == static_cast<size_t>(FileSource::Receipt) + 1);
std::string_view fileSourceWord(FileSource source) { return kFileSourceWords[static_cast<int>(source)]; }

constexpr std::string_view kUnfinishedWords[] = {"", "upgrade", "update", "new"};
// The same guard as for the file sources: New must be the value 3, the index of the last word.
static_assert(std::size(kUnfinishedWords) == static_cast<size_t>(Unfinished::New) + 1);

}  // namespace

std::string_view unfinishedWord(Unfinished u) { return kUnfinishedWords[static_cast<int>(u)]; }

// Settles first what to compare with, the staged set of the installed version or else a payload of
// that same version, and then checks each program by rising cost: its presence, its size, its
// content. A result whose source is None means that nothing was compared, so its empty lists say
// nothing about the files.
FileCheck checkProgramFiles(const std::string& binDir, const std::string& dataDir, const std::string& installedVersion,
                            const PayloadView* payload, std::string_view payloadVersion) {
  FileCheck check;
  // Without a version no staged set can be named and no payload can be matched.
  if (installedVersion.empty()) return check;
  std::map<std::string, Reference> refs;
  if (auto recorded = recordedDigests(utilz::relz::SetPath(dataDir, kSetName, installedVersion))) {
    check.source = FileSource::SetJson;
    for (const auto& [name, sizeHash] : *recorded) {
      // The lambda needs its own copy of the digest: `recorded` ends with this if statement, while
      // the lambda is first called in the comparison loop below.
      const std::string hex = sizeHash.second;
      refs[name] = Reference{sizeHash.first, [hex](const std::string& path) { return hashesTo(path, hex); }};
    }
  } else if (payload != nullptr && installedVersion == payloadVersion) {
    // A payload can speak only for its own version; programs of another version would differ from
    // it without being damaged.
    check.source = FileSource::Payload;
    for (std::string_view program : kProgramNames) {
      auto file = payload->open(program);
      // The fresh FileCheck also drops the source set above, so the caller sees None and gives a
      // reason instead of reporting programs as unchanged.
      if (!file) return FileCheck{};  // a payload without the program cannot tell anything
      refs[std::string(program)] =
          Reference{file->size(), [f = *file](const std::string& path) { return f.sameContentAs(path); }};
    }
  } else {
    return check;
  }
  check.setVersion = installedVersion;

  for (std::string_view program : kProgramNames) {
    const std::string path = joinPath(binDir, program);
    // The lookup never creates an empty reference, because both branches above either filled in
    // every one of kProgramNames or were not taken.
    const Reference& ref = refs[std::string(program)];
    struct stat st {};
    // Links are followed here. Any failure other than a refusal counts as missing, for instance a
    // folder on the way that does not exist.
    if (::stat(path.c_str(), &st) != 0) {
      (errno == EACCES ? check.unreadable : check.missing).push_back(path);
      continue;
    }
    // The size settles most of the cost: a file of 10 bytes against a reference of 12 is modified
    // without being read.
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != ref.size) {
      check.modified.push_back(path);
      continue;
    }
    utilz::Result<bool> same = ref.sameContent(path);
    // Only a refused read is put down to this user's rights. Any other read error is listed as
    // modified, together with differing content, so that a file that cannot be verified never
    // passes for unchanged.
    if (!same && same.error().hasSysCode(EACCES)) check.unreadable.push_back(path);
    else if (!same || !*same) check.modified.push_back(path);
  }
  return check;
}

// Uses the receipt when it can be read and falls back to checkProgramFiles otherwise, which covers
// the programs alone. A receipt that fails to read means different things by user: for root it is
// an error, kept in receiptError even when the fallback finds a reference; for anyone else it is
// expected and only becomes part of the reason.
FileCheck checkInstalledFiles(const std::string& installedVersion, const PayloadView* payload,
                              std::string_view payloadVersion, VerifiedFiles* verified, CheckDepth depth) {
  const bool root = ::geteuid() == 0;
  auto receipt = readReceipt();
  // Two layers are tested: the result says whether reading worked, the optional inside it whether
  // there is a receipt at all.
  if (receipt && *receipt) {
    const ReceiptCheck c = checkReceipt(**receipt, verified, depth);
    return FileCheck{.source = FileSource::Receipt, .setVersion = (*receipt)->setupVersion, .modified = c.modified,
                     .missing = c.missing, .unreadable = c.unreadable, .configChanged = c.configChanged};
  }
  std::string why = "no receipt";
  std::string receiptError;
  if (!receipt && root) receiptError = receipt.error().message();
  else if (!receipt) why = "the receipt can be read only by root";

  FileCheck check = checkProgramFiles(std::string(kBinDir), std::string(kDataDir), installedVersion, payload, payloadVersion);
  check.receiptError = std::move(receiptError);
  // The reason is filled only when nothing could be compared. A plain user with version 2.1
  // installed and no usable set reads "the receipt can be read only by root, and no staged set of
  // version 2.1 records sizes and hashes".
  if (check.source == FileSource::None) {
    check.reason = !check.receiptError.empty() ? check.receiptError
                   : installedVersion.empty()
                       ? why + ", and the installed version is unknown"
                       : why + ", and no staged set of version " + installedVersion + " records sizes and hashes";
  }
  return check;
}

// Goes through all the folders with one running best and returns its path, or an empty string when
// no log qualifies. A folder that cannot be opened or listed is skipped. The same folder given
// twice does no harm, since a path never beats itself.
std::string newestSetupLog(const std::vector<std::string>& folders) {
  // The folders searched include world-writable ones such as /tmp, so the name of a file proves
  // nothing. A log counts only when one of these users owns it and neither group nor others can
  // write it.
  std::vector<uid_t> owners = {0, ::getuid()};
  // Run through sudo, the setup hands its log to the user who ran sudo.
  if (const char* sudoUid = std::getenv("SUDO_UID"); sudoUid != nullptr) {
    int64_t uid = 0;
    // The variable is plain text from the environment; a value that is not a number, or is
    // negative, adds no owner.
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
      const utilz::TrustRule rule{.kind = utilz::TrustKind::File, .owner = utilz::TrustOwner::AnyOf, .closed = 022,
                                  .anyOf = owners};
      if (!st || utilz::CheckTrusted(e.name, *st, rule)) continue;
      const struct timespec t = st->st_mtim;
      const std::string path = joinPath(folder, e.name);
      // Seconds decide first, then nanoseconds, then the path. With the path as the last word, two
      // logs of the same instant give the same answer in whatever order the folder lists them.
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

// Asks one source after another and fills the report as it goes. The detection has to come first:
// whether /health is probed and the files are compared depends on `installed`, and the reference
// for the files on the installed version.
StatusReport collectStatus(std::chrono::milliseconds healthLimit, CheckDepth depth) {
  StatusReport r;
  r.setupVersion = std::string(setupVersion);
  // Names the outermost closed folder instead of the path itself, and names it once, so several
  // paths behind the same closed folder give a single entry.
  auto hidden = [&r](const std::string& path) {
    std::string closed = closedPart(path);
    if (std::find(r.unreadable.begin(), r.unreadable.end(), closed) == r.unreadable.end())
      r.unreadable.push_back(std::move(closed));
  };

  const Installation found = detectInstallation();
  r.installed = found.installed;
  r.installedVersion = found.version;
  r.versionError = found.versionError;
  if (hiddenFromUs(std::string(kBinDir))) hidden(std::string(kBinDir));
  // Default options carry no flag, so the type shown follows from the state of the machine and not
  // from a request to repair or to force an installation.
  r.installType = getInstallType(Options{});
  // One state is reported at most, in this order: an unfinished upgrade hides an unfinished new
  // installation, and either hides an update that was not reported yet.
  if (upgradeUnfinished()) r.unfinished = Unfinished::Upgrade;
  else if (newInstallationUnfinished()) r.unfinished = Unfinished::New;
  else if (updateUnreported()) r.unfinished = Unfinished::Update;
  // The record is tested but its folder is named: a closed folder can still be looked at from
  // outside, and only a path within it is refused.
  if (hiddenFromUs(std::string(kUpgradeRecord))) hidden(std::string(kUpgradeDir));
  if (hiddenFromUs(std::string(kInstallRecord))) hidden(std::string(kInstallDir));
  if (hiddenFromUs(std::string(kUpdateRecord))) hidden(std::string(kUpdateDir));

  // The error is kept beside the list because an empty list alone would read as "no services";
  // judgeStatus then reports the error and skips its checks of the single services.
  if (auto units = productUnitStates()) r.units = std::move(*units);
  else r.unitsError = units.error().message();

  // Without an installation `health` stays unset, which the JSON shows as null and the text leaves
  // out, instead of a failed probe of a service nobody installed.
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
  if (auto sets = utilz::relz::StagedSets(kDataDir, kSetName)) r.stagedSets = std::move(*sets);
  else hidden(storeDir);

  const std::string rollbackDir = joinPath(storeDir, "rollback");
  if (auto dir = utilz::OpenDir(rollbackDir)) {
    auto entries = utilz::ListDirAt(dir->get(), rollbackDir);
    // An empty folder is an empty slot. One that holds something, but whose program cannot tell
    // its version, is shown as "unknown", so that it is not taken for empty.
    if (entries && !entries->empty()) {
      auto v = installedVersion(joinPath(rollbackDir, kProgramWebRest));
      r.rollbackSlot = v ? *v : "unknown";
    }
  } else if (dir.error().hasSysCode(EACCES)) {
    hidden(rollbackDir);
  }

  const std::string statePath = executorStatePath(kDataDir);
  // Opening the file serves only to tell the cases apart. When it opens, the result of
  // loadExecutorState is kept whole, its error included; when it is refused, the path is listed as
  // hidden; otherwise, as when the file is missing, `updater` stays unset.
  if (auto fd = utilz::OpenRegularFile(statePath)) {
    r.updater = loadExecutorState(kDataDir);
  } else if (fd.error().hasSysCode(EACCES)) {
    hidden(statePath);
  }

  const char* tmpdir = std::getenv("TMPDIR");
  const char* home = std::getenv("HOME");
  r.log = newestSetupLog(tempDirCandidates(tmpdir, home, /*withHome=*/true));

  if (r.installed) {
    std::optional<PayloadView> payload;
    // The payload is opened only when it could serve as a reference, since checkProgramFiles
    // accepts it for its own version alone. If it does not open, the comparison goes on without
    // it.
    if (r.installedVersion == r.setupVersion) {
      if (auto view = openPayloadView()) payload = std::move(*view);
    }
    // Only root keeps what it verified, in its own folder beside the receipt.
    const bool root = ::geteuid() == 0;
    VerifiedFiles verified = root ? readVerified() : VerifiedFiles{};
    r.files = checkInstalledFiles(r.installedVersion, payload ? &*payload : nullptr, r.setupVersion,
                                  root ? &verified : nullptr, depth);
    // Only the comparison with the receipt uses the remembered digests, and they are written back
    // only when one was added or replaced. Passing every path that the map holds keeps all its
    // entries.
    if (r.files.source == FileSource::Receipt && verified.changed) {
      std::vector<std::string> paths;
      for (const auto& [path, entry] : verified.byPath) paths.push_back(path);
      // A cache that cannot be written costs only time on the next call.
      std::ignore = writeVerified(verified, paths);
    }
    if (hiddenFromUs(std::string(kReceiptPath))) hidden(std::string(kReceiptDir));
  }
  return r;
}

// Each finding adds one sentence to `problems`, and the exit code follows from whether that list
// is empty. Whatever must not make an installation unhealthy therefore has to stay out of the
// list.
StatusVerdict judgeStatus(const StatusReport& r) {
  StatusVerdict v;
  const Installation found{r.installed, r.installedVersion, r.versionError};
  // A missing product is not a fault: no problem is listed, the exit code stays the one a
  // StatusVerdict starts with, and only the action is worked out.
  if (!r.installed) {
    v.action = installAction(r.installType, found, r.setupVersion, /*healthy=*/false);
    return v;
  }
  std::vector<std::string>& out = v.problems;
  // An update left to its updater may well have ended fine: only the services and /health tell.
  if (r.unfinished == Unfinished::Upgrade) out.emplace_back(kUpgradeUnfinished);
  if (r.unfinished == Unfinished::New) out.emplace_back(kNewUnfinished);
  if (!r.unitsError.empty()) {
    out.push_back("The services' states could not be read: " + r.unitsError);
  } else {
    for (std::string_view required : kRequiredUnits) {
      // A unit that is absent and one that is present but not running get different sentences. Any
      // state other than "active" counts against it, and the sentence quotes that state.
      auto it = std::find_if(r.units.begin(), r.units.end(), [&](const UnitState& u) { return u.name == required; });
      if (it == r.units.end()) out.push_back(utilz::Sprintf("The service %s is not installed", required));
      else if (it->state != "active")
        out.push_back(utilz::Sprintf("The service %s is not active (%s)", it->name, it->state));
    }
    // Workers are judged more mildly than the required units: one that is stopped passes, one that
    // has failed does not.
    for (const UnitState& u : r.units)
      if (u.name.starts_with(kUnitWorkerPrefix) && u.state == "failed")
        out.push_back(utilz::Sprintf("The service %s has failed", u.name));
  }
  if (r.health && !r.health->ok) out.push_back(healthFailure(*r.health));
  // Changed configuration gets no sentence here, so a file that the operator edited on purpose
  // leaves the verdict healthy.
  for (const std::string& p : r.files.modified) out.push_back("Modified: " + p);
  for (const std::string& p : r.files.missing) out.push_back("Missing: " + p);
  // Root reads every file; what it cannot read is as good as damaged.
  if (r.files.source == FileSource::Receipt)
    for (const std::string& p : r.files.unreadable) out.push_back("Not readable: " + p);
  // This is a problem even when the fallback found every program unchanged, because the receipt
  // also covers files that the fallback does not check.
  if (!r.files.receiptError.empty()) out.push_back("The receipt of the installation cannot be used: " + r.files.receiptError);
  // Nothing records the programs, and they cannot even tell what they are.
  if (r.files.source == FileSource::None && r.installedVersion.empty() && r.files.receiptError.empty())
    out.push_back("The installed version cannot be read, and nothing records the programs: " + r.versionError);
  // The exit code and the action rest on the same test, so the advice given cannot contradict the
  // verdict.
  v.exitCode = out.empty() ? kStatusHealthy : kStatusUnhealthy;
  v.action = installAction(r.installType, found, r.setupVersion, out.empty());
  return v;
}

// Every top-level key is written in every case, with null or an empty array where nothing is
// known, so a reader need not ask whether a key exists. The ordered JSON type keeps the keys in
// the order written here.
json statusJson(const StatusReport& r, const StatusVerdict& v) {
  json units = json::array();
  for (const UnitState& u : r.units) units.push_back(json{{"name", u.name}, {"state", u.state}});
  json health = nullptr;
  if (r.health) {
    health = json{{"url", r.health->url},
                  {"ok", r.health->ok},
                  {"ms", r.health->ms ? json(*r.health->ms) : json(nullptr)},
                  {"error", orNull(r.health->error)}};
  }
  // Three cases: no state gives null, a readable state gives its fields, and a state that could
  // not be read gives the same seven keys with the message under "error".
  json updater = nullptr;
  if (r.updater && *r.updater) {
    const executorState& u = **r.updater;
    // While an update is in progress "exit" is null, so that a zero in ExitCode is not read as
    // success.
    updater = json{{"phase", orNull(u.Phase)}, {"exit", u.InProgress ? json() : json(u.ExitCode)},
                   {"inProgress", u.InProgress}, {"error", orNull(u.Error)}, {"step", orNull(u.Step)},
                   {"fromVersion", orNull(u.FromVersion)}, {"toVersion", orNull(u.ToVersion)}};
  } else if (r.updater) {
    updater = json{{"phase", nullptr}, {"exit", nullptr}, {"inProgress", false}, {"error", r.updater->error().message()},
                   {"step", nullptr}, {"fromVersion", nullptr}, {"toVersion", nullptr}};
  }
  return json{
      {"setupVersion", r.setupVersion},
      {"installed", r.installed},
      {"installedVersion", orNull(r.installedVersion)},
      {"versionError", orNull(r.versionError)},
      {"installType", std::string(installTypeWord(r.installType))},
      {"action", std::string(installActionWord(v.action))},
      {"unfinished", orNull(std::string(unfinishedWord(r.unfinished)))},
      {"units", units},
      {"unitsError", orNull(r.unitsError)},
      {"health", health},
      {"stagedSets", r.stagedSets},
      {"rollbackSlot", orNull(r.rollbackSlot)},
      {"updater", updater},
      {"log", orNull(r.log)},
      {"files", json{{"source", orNull(std::string(fileSourceWord(r.files.source)))},
                     {"modified", r.files.modified},
                     {"missing", r.files.missing},
                     {"unreadable", r.files.unreadable},
                     {"configChanged", r.files.configChanged},
                     {"reason", orNull(r.files.reason)}}},
      {"unreadable", r.unreadable},
      {"problems", v.problems},
      {"healthy", v.exitCode == kStatusHealthy},
      {"exitCode", v.exitCode},
  };
}

namespace {

// Text that comes from elsewhere (files, program output, unit states) never steers the terminal.
std::string outside(std::string_view text) { return utilz::EscapeControls(text); }

// Prints its text as it is, so it is meant for literals of this code; text from elsewhere goes
// through `value` or `outside`.
void label(std::string_view text) { print(colorLabel, text); }
void value(std::string_view text) { println(colorValue, outside(text)); }

void printFiles(const FileCheck& f) {
  // The heading is wider for a receipt, which covers configuration, unit files and more besides
  // the programs.
  label(f.source == FileSource::Receipt ? "» Installed files: " : "» Program files: ");
  if (f.source == FileSource::None) {
    // A receipt that cannot be used stands out in the error colour; merely having nothing to
    // compare with does not.
    println(f.receiptError.empty() ? colorText : colorError, "not checked: " + outside(f.reason));
    return;
  }
  // The last branch can only be the payload, since None has returned above.
  const std::string against = f.source == FileSource::Receipt   ? "the receipt of setup " + outside(f.setVersion)
                              : f.source == FileSource::SetJson ? "the staged set " + outside(f.setVersion) + " (set.json)"
                                                                : "this setup's payload";
  // All four lists must be empty: a file that could not be read is enough to withhold "unchanged".
  if (f.modified.empty() && f.missing.empty() && f.unreadable.empty() && f.configChanged.empty()) {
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
  item("⊙ configuration changed: ", f.configChanged, colorText);
}

}  // namespace

// Prints the findings in a fixed order and the verdict last. A problem can therefore show twice,
// once where it was found and once in the closing list that explains the exit code.
void printStatus(const StatusReport& r, const StatusVerdict& v) {
  label("» Setup version: ");
  value(r.setupVersion);
  label("» Installed version: ");
  if (!r.installed) println(colorText, "not installed");
  else if (!r.installedVersion.empty()) value(r.installedVersion);
  else println(colorText, "unknown (older than " + std::string(kPresumedOlderThan) + "): " + outside(r.versionError));
  label("» Install type: ");
  println(colorDone, installTypeName(r.installType));
  if (r.unfinished == Unfinished::Upgrade) println(colorText, "⊙ " + std::string(kUpgradeUnfinished) + ".");
  if (r.unfinished == Unfinished::New) println(colorText, "⊙ " + std::string(kNewUnfinished) + ".");
  if (r.unfinished == Unfinished::Update)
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
      // The mark tells active from everything else, so a worker stopped on purpose gets the cross
      // as well; whether it counts is decided in judgeStatus.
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
    std::string text;
    bool fine = false;
    // The outer layer, tested above, says whether there is a state at all; this one says whether
    // it could be read.
    if (!*r.updater) {
      text = outside(r.updater->error().message());
    } else {
      const executorState& u = **r.updater;
      text = u.InProgress ? utilz::Sprintf("phase %s, in progress", outside(u.Phase))
                          : utilz::Sprintf("phase %s, exit code %d", outside(u.Phase), u.ExitCode);
      if (!u.Error.empty()) text += ", error: " + outside(u.Error);
      // This chooses the colour only. A running update looks fine while it has recorded no error;
      // an ended one is judged by its exit code alone, even if an error text stands beside it.
      fine = u.InProgress ? u.Error.empty() : u.ExitCode == 0;
    }
    println(fine ? colorValue : colorError, text);
  }
  label("» Newest setup log: ");
  if (r.log.empty()) println(colorText, "none found");
  else value(r.log);
  if (r.installed) printFiles(r.files);
  for (const std::string& path : r.unreadable)
    println(colorText, "⊙ Not readable for this user (run as root to see it): " + outside(path));
  newline();

  // The closing sentence on health is for an installed product, so the output ends here without
  // one.
  if (!r.installed) {
    println(colorText, "⊙ Orvanta Server! is not installed.");
    return;
  }
  // The leading space belongs to the version, so an unknown version leaves no double space in the
  // sentences below.
  const std::string version = r.installedVersion.empty() ? "" : " " + outside(r.installedVersion);
  if (v.problems.empty()) {
    println(colorSuccess, "✓ Orvanta Server!" + version + " is installed and healthy.");
    return;
  }
  println(colorError, "✗ Orvanta Server!" + version + " is installed but not healthy:");
  for (const std::string& p : v.problems) println(colorReason, "⊙ " + outside(p));
}

// Report and verdict are made once, before the format plays any part, so the output formats
// describe the same moment and the exit code does not depend on the choice.
int DoStatus(StatusFormat format, CheckDepth depth) {
  const StatusReport report = collectStatus(kStatusHealthLimit, depth);
  const StatusVerdict verdict = judgeStatus(report);
  // Paths and messages may hold bytes that are not valid UTF-8. The replace handler writes a
  // replacement character for them, where the library's default would throw and end the command
  // without output.
  if (format == StatusFormat::Json)
    writeConsole(statusJson(report, verdict).dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  else if (format == StatusFormat::Prometheus)
    writeConsole(statusPrometheus(report, verdict));
  else
    printStatus(report, verdict);
  return verdict.exitCode;
}

}  // namespace installer
