#pragma once
// `status`: what `install` would find on this machine and how the product is, read without
// changing anything. No run lock, no self-check of the setup, no log file: it only reads. Root
// sees everything; another user sees what it may read, and is told what it could not.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/detect.h"
#include "installer/host/health.h"
#include "installer/host/payload.h"
#include "installer/product.h"
#include "installer/receipt.h"
#include "installer/run.h"
#include "installer/update/updater_state.h"
#include "utilz/result.h"

namespace installer {

// Exit codes, those of an init script's status action.
inline constexpr int kStatusHealthy = 0;
inline constexpr int kStatusUnhealthy = 3;
inline constexpr int kStatusNotInstalled = 4;

// How long /health may take when it does not answer at once.
inline constexpr std::chrono::milliseconds kStatusHealthLimit{2000};

// The answer of web/REST's /health.
struct HealthCheck {
  std::string url;
  bool ok = false;
  std::optional<int64_t> ms;  // how long the answer took; none without one
  std::string error;          // why it did not answer; empty when it did
};

// A run that stopped before its end and that the next `install` takes up.
enum class Unfinished {
  None,
  Upgrade,  // a stopped upgrade is remembered
  Update,   // a stopped run left an update to the updater and no run has reported how it ended
  New,      // a new installation was begun and not finished
};

// The word of an unfinished run ("upgrade", "update", "new"); empty for none.
std::string_view unfinishedWord(Unfinished u);

// What the installed files were compared with.
enum class FileSource {
  None,     // nothing could tell
  SetJson,  // the sizes and hashes of the staged set's set.json
  Payload,  // this setup's payload
  Receipt,  // the receipt of the run that laid the product down (root only)
};

// The installed files against the receipt, or, without one, the programs against the set they
// came from.
struct FileCheck {
  FileSource source = FileSource::None;
  // The version whose sizes and hashes were compared: of the set, or of the setup that wrote the receipt.
  std::string setVersion;
  std::vector<std::string> modified, missing, unreadable;  // paths of the installed files
  // Configuration that differs from the receipt or is gone: the operator's to change, so only told.
  std::vector<std::string> configChanged{};
  // Why nothing was compared (the source is None); empty otherwise.
  std::string reason{};
  // Why a receipt that is there could not be used (damaged, or not root's alone); a problem.
  std::string receiptError{};
};

struct StatusReport {
  std::string setupVersion;
  bool installed = false;         // both installed programs there, as `install` tells an update
  std::string installedVersion;   // empty when not installed or when the program cannot tell it
  std::string versionError;       // why the installed program could not tell its version
  InstallType installType = InstallNew;  // what `install` without flags would do
  Unfinished unfinished = Unfinished::None;
  std::vector<UnitState> units;
  std::string unitsError;         // why the units' states could not be read
  std::optional<HealthCheck> health;  // none when not installed
  std::vector<std::string> stagedSets;  // lowest first
  std::string rollbackSlot;       // the version kept for a rollback; empty when there is none
  // The updater's last state file as its reader gives it (the state, or why it cannot be read);
  // none when there is no file.
  std::optional<utilz::Result<executorState>> updater;
  std::string log;                // the newest setup log; empty when none was found
  FileCheck files;
  std::vector<std::string> unreadable;  // what this user may not read, so the report leaves out
};

// Looks at the machine: reads files, lists folders, asks systemctl and the installed programs
// (their `version`), and /health with at most `healthLimit` of waiting. Changes nothing, except
// that root remembers the digests of the files it compared with the receipt (kVerifiedPath), so
// that the next call reads only files that changed; with CheckDepth::Full every file is read.
StatusReport collectStatus(std::chrono::milliseconds healthLimit = kStatusHealthLimit,
                           CheckDepth depth = CheckDepth::Remembered);

// What the findings mean, judged once.
struct StatusVerdict {
  // Why an installed product is not healthy, one sentence each; empty when it is healthy (and
  // when it is not installed): ov-velmod or ov-webrest not active, a worker that failed (a worker
  // that was stopped is not down), unit states that could not be read, /health without an
  // answer, a file of the receipt (other than configuration) modified, missing or unreadable, a
  // receipt that cannot be used, a program modified or missing (without a receipt), an unknown
  // version with nothing to compare the programs with, an upgrade that stopped half-way.
  std::vector<std::string> problems;
  // 0 installed and healthy, 3 installed but not healthy, 4 not installed.
  int exitCode = kStatusNotInstalled;
  // What `install` without flags would do here, or why it would refuse.
  InstallAction action = InstallAction::New;
};
StatusVerdict judgeStatus(const StatusReport& report);

// The report as the one JSON object of `status --json`; member names are stable (README).
nlohmann::ordered_json statusJson(const StatusReport& report, const StatusVerdict& verdict);
// The report in the Prometheus text exposition format (`status --prometheus`), for node_exporter's
// textfile collector; metric names are stable (README).
std::string statusPrometheus(const StatusReport& report, const StatusVerdict& verdict);
// The report for people, on standard output.
void printStatus(const StatusReport& report, const StatusVerdict& verdict);

// The installed programs in `binDir` compared with the sizes and hashes that the staged set of
// `installedVersion` under `dataDir` records in its set.json, or, when it records none, with the
// payload `payload` when `installedVersion` is `payloadVersion`; otherwise nothing is compared
// (an empty source).
FileCheck checkProgramFiles(const std::string& binDir, const std::string& dataDir, const std::string& installedVersion,
                            const PayloadView* payload, std::string_view payloadVersion);

// The newest setup log (by modification time) among the regular files named
// "ov-setup-gui-*.jsonl" in `folders`, counting only those of root, of this user or of the user
// who ran sudo that group and others cannot write; empty when there is none.
std::string newestSetupLog(const std::vector<std::string>& folders);

// The installed files compared with the receipt when this user can read it (root), else the
// programs as checkProgramFiles compares them, with the reason when nothing could be compared.
// As root, `verified` (may be null) serves and takes the digests (see collectStatus).
FileCheck checkInstalledFiles(const std::string& installedVersion, const PayloadView* payload,
                              std::string_view payloadVersion, VerifiedFiles* verified, CheckDepth depth);

// `status`: collects, prints (as JSON or for people) and returns the exit code.
int DoStatus(StatusFormat format, CheckDepth depth = CheckDepth::Remembered);

}  // namespace installer
