#pragma once
// The command lines of the three packaged programs (ov-webrest, ov-wrk, velmod) and of the
// legacy database program: program, arguments and time-out, each spelled here and nowhere else.
// Steps build a command by name and run it (or, for apply-update, stream it).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/exec.h"

namespace installer {

// One run of a packaged program.
struct ProgramCommand {
  std::string exe;                 // absolute path of the program
  std::vector<std::string> args;   // passed as they are, no shell
  std::chrono::seconds timeout{};  // the runner kills the program after this
  // Indexes into `args` of values that must never reach a log or the console.
  std::vector<size_t> secretArgs;

  // The command line for logs and messages, with secret values replaced by "***".
  std::string display() const;
};

// Runs `cmd` through ExecuteCommandEx.
utilz::ExecResult runProgram(const ProgramCommand& cmd);

// The build-time password of the database account "ovserver".
std::string_view databaseCredential();

// velmod, installed in the product's bin folder.
ProgramCommand velmodSvcInstall();
ProgramCommand velmodCrtEnsure();
ProgramCommand velmodSvcRemove();
// The database program at `binPath` (the staged copy) reports its library version and data
// layout as JSON.
ProgramCommand velmodInfoJson(std::string_view binPath);
// The legacy database program dumps every legacy database into `dumpDir`.
ProgramCommand legacyVelmodDump(std::string_view dumpDir);
// Imports the legacy export `file` as database `db`, replacing one of that name.
ProgramCommand velmodImport(std::string_view file, std::string_view db);

// ov-webrest, installed in the product's bin folder.
ProgramCommand webrestDbcredProvision();
// The backup to initialise from and the first SuperAdmin account; the password is never logged.
struct InitFromBakArgs {
  std::string bakFile, nodeName, saName, saPass, saEmail;

  // The values only make sense together: all five given.
  bool complete() const {
    return !bakFile.empty() && !nodeName.empty() && !saName.empty() && !saPass.empty() && !saEmail.empty();
  }
};
ProgramCommand webrestInitFromBak(const InitFromBakArgs& a);
ProgramCommand webrestSvcInstall();
ProgramCommand webrestSvcRemove();
ProgramCommand webrestPostUpgradeTasks();
ProgramCommand webrestVersion();
// The updater of the staged set in `stagedDir`, moving the installation to `toVersion`;
// `fromVersion` is passed only when the installed version is known.
ProgramCommand webrestApplyUpdate(std::string_view stagedDir, std::string_view toVersion,
                                  const std::optional<std::string>& fromVersion);

// ov-wrk, installed in the product's bin folder; one service per virtual site.
ProgramCommand wrkSvcInstall(std::string_view site);
ProgramCommand wrkSvcRemove(std::string_view site);

// The connection URL of the new database server for the import, credential included.
std::string velmodImportURL();

}  // namespace installer
