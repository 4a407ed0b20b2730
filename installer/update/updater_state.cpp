/*
 * Turns what the product's updater leaves in dataDir/bin into values and texts the setup can use.
 * The state file is read within a size limit, parsed as JSON and decoded into an executorState,
 * whose reason, version and backup file describeExecutorOutcome then weaves into the message for
 * an exit code. The lock is asked separately and says nothing about the state, so a caller that
 * wants the final state has to see updaterRunning return false before it reads the file. Nothing
 * here writes to either file.
 */
#include "installer/update/updater_state.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <map>

#include <nlohmann/json.hpp>

#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/format.h"
#include "utilz/text.h"

namespace installer {
namespace {

using utilz::Error;

// Decodes the state object; false when a member has an unexpected type.
bool decodeState(const nlohmann::json& j, executorState& s) {
  if (!j.is_object()) return false;
  // The keys are in lower case because each member name is lowered before the lookup:
  // "fromVersion" and "FromVersion" both reach s.FromVersion. A key added here in mixed case would
  // never match.
  const std::map<std::string, std::string*> texts = {
      {"phase", &s.Phase},       {"step", &s.Step},   {"fromversion", &s.FromVersion}, {"toversion", &s.ToVersion},
      {"error", &s.Error},       {"backupfile", &s.BackupFile}, {"rollbackrefused", &s.RollbackRefused}};
  for (const auto& [key, value] : j.items()) {
    const std::string k = utilz::Lower(key);
    // A null member counts as absent: the field keeps its value and the state still decodes.
    if (value.is_null()) continue;
    if (auto it = texts.find(k); it != texts.end()) {
      if (!value.is_string()) return false;
      *it->second = value.get<std::string>();
    } else if (k == "inprogress") {
      if (!value.is_boolean()) return false;
      s.InProgress = value.get<bool>();
    } else if (k == "exitcode") {
      // A number written as 3.0 is a floating-point value to the parser and rejects the whole
      // state, as the string "3" does.
      if (!value.is_number_integer()) return false;
      s.ExitCode = value.get<int64_t>();
    } else if (k == "warnings") {
      if (!value.is_array()) return false;
      // "warnings" and "Warnings" are two members of one object; clearing keeps the list of the
      // one visited last instead of joining both.
      s.Warnings.clear();
      for (const auto& w : value) {
        if (!w.is_string()) return false;
        s.Warnings.push_back(w.get<std::string>());
      }
    }
  }
  return true;
}

}  // namespace

std::string executorStatePath(std::string_view dataDir) { return std::string(dataDir) + "/bin/update-state.json"; }

utilz::Result<executorState> loadExecutorState(std::string_view dataDir) {
  const std::string path = executorStatePath(dataDir);
  // The updater is another program: its file is read only when it is of a sane size.
  auto text = utilz::ReadFileBounded(path, kMaxExecutorStateSize);
  if (!text) return text.error();
  executorState state;
  // With exceptions turned off, malformed text gives a discarded value, which has to be tested
  // before decoding. A state that decodeState filled only in part is dropped with the error.
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !decodeState(j, state)) return utilz::Errorf("%s is not a state file of the updater", path);
  return state;
}

executorState readExecutorState(std::string_view dataDir) {
  auto state = loadExecutorState(dataDir);
  return state ? *state : executorState{};
}

utilz::Result<std::string> describeExecutorOutcome(int exitCode, const executorState& state, std::string_view packaged) {
  const std::string trimmed(utilz::TrimSpace(state.Error));
  const std::string reason = trimmed.empty() ? "no reason was recorded" : trimmed;
  // The substitute has to fit the sentence of exit code 4: "the previous version 1.2 was restored"
  // becomes "the previous version before this update was restored".
  const std::string from = state.FromVersion.empty() ? "before this update" : state.FromVersion;
  // The leading space lets this follow a finished sentence directly; without a backup file nothing
  // is appended.
  const std::string backup = state.BackupFile.empty() ? "" : " Backup file: " + state.BackupFile;
  std::string msg;
  switch (exitCode) {
    case 0: return utilz::Sprintf("Update completed successfully. Running version %s.", packaged);
    case 1: msg = "The updater refused its parameters: " + reason; break;
    case 2: msg = "The update was refused before anything was changed: " + reason; break;
    case 3:
      msg = "The services could not be stopped for the update and were started again on the previous version: " + reason;
      break;
    case 4:
      msg = utilz::Sprintf(
          "The update failed its health check and the previous version %s was restored. Nothing further is needed; the "
          "log has the reason: %s",
          from, reason);
      break;
    case 5:
      msg = utilz::Sprintf(
                "The update failed its health check and the node was left on %s, because the VelmoDB data layout changed "
                "and restoring the previous binaries would be unsafe. Reason: %s. A pre update backup is in the data "
                "directory. Contact Orvanta support before taking any further action.",
                packaged, reason) +
            backup;
      break;
    case 6:
      msg = "The update failed and the previous version could not be restored either. Manual attention is required; a "
            "pre update backup is in the data directory. Reason: " +
            reason + backup;
      break;
    case 7: msg = "Another update is running on this node. Wait for it to finish, then run this setup again."; break;
    // Any other code is still an error that shows the number: code 9 with a blank reason gives
    // "The updater exited with code 9: no reason was recorded".
    default: msg = utilz::Sprintf("The updater exited with code %d: %s", exitCode, reason); break;
  }
  return Error(msg);
}

bool updaterRunning(std::string_view dataDir) {
  const std::string path = std::string(dataDir) + "/bin/update.lock";
  // Without O_CREAT the question never creates the lock file. O_NOFOLLOW refuses a symbolic link
  // in its place, and O_NONBLOCK keeps the open from waiting should the path be a FIFO.
  const utilz::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  // A shared lock that is granted at once means no updater holds it; it goes with the descriptor.
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace installer
