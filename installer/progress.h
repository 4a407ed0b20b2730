#pragma once
// What the setup remembers between runs, in records of root closed to others, each replaced
// whole. An upgrade from the legacy installation: a run stopped half-way (killed, Ctrl-C, power
// loss) leaves the record, and the next run resumes from it instead of taking the half-upgraded
// machine for an update. An update: a run stopped while the product's updater ran on leaves the
// record, and the next run reports that update's outcome before anything else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"
#include "utilz/fd.h"
#include "utilz/result.h"

namespace installer {

struct UpgradeProgress {
  std::vector<std::string> done;              // the steps done, by their log function names
  std::vector<std::string> oldActiveWorkers;  // the legacy workers that ran when it began
  std::string exportFolder;                   // where the legacy databases are dumped
  std::vector<std::string> imported;          // the databases imported so far
  std::vector<std::string> virtualSites;      // the sites among the exported databases

  bool has(std::string_view step) const;
  bool importedAlready(std::string_view db) const;
};

// True when an unfinished upgrade left its record (kUpgradeRecord).
bool upgradeUnfinished();

// The record of an unfinished upgrade; none when there is none. A record that is not a regular
// file of root closed to others, or not the JSON this setup writes, is an error.
utilz::Result<std::optional<UpgradeProgress>> readUpgradeProgress();

// Replaces the record as a whole (0600), creating its folder (root's, 0700) when missing.
utilz::Error writeUpgradeProgress(const UpgradeProgress& progress);

// A new export folder inside the record's folder, named export-XXXXXX, root's and 0700: only
// root can enter its parent, so no one else can plant or replace anything in it.
utilz::Result<std::string> makeExportFolder();

// Removes the record's folder with the export folders in it: the upgrade is complete.
utilz::Error forgetUpgradeProgress();

// A new installation under way (kInstallRecord): which setup began it and when.
struct NewInstallation {
  std::string version;
  int64_t startedAt = 0;  // seconds since the epoch
};

// True when a new installation was begun and not finished.
bool newInstallationUnfinished();
// Writes the record (0600), creating its folder (root's, 0700) when missing.
utilz::Error writeNewInstallation(const NewInstallation& begun);
// Removes the record and its folder: the new installation is complete.
utilz::Error forgetNewInstallation();

// An update whose updater this setup started (kUpdateRecord): written before the updater
// starts, removed once the setup has seen how the updater ended.
struct PendingUpdate {
  std::string toVersion;
  std::string fromVersion;           // empty when the installed version was unknown
  std::vector<std::string> mustRun;  // the units that must run once the update is over
  int64_t startedAt = 0;             // seconds since the epoch, just before the updater started
};

// True when a stopped run left an update to its updater and no run has reported how it ended.
bool updateUnreported();

// The record of an update whose end no run has seen; none when there is none. The same checks
// as for the upgrade's record.
utilz::Result<std::optional<PendingUpdate>> readPendingUpdate();
// Replaces the record as a whole (0600), creating its folder (root's, 0700) when missing.
utilz::Error writePendingUpdate(const PendingUpdate& update);
// Removes the record and its folder; no record is no error.
utilz::Error forgetPendingUpdate();

}  // namespace installer
