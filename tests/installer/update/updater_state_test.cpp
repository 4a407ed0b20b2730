// The updater's state file and the outcome messages made of its exit code and state.

#include "installer/update/updater_state.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace installer {
namespace {

// Pins the exact operator texts made from the updater's exit codes, and how its state file is read
// back. One test passes an exit code, a state and the target version 8.6.0 to the describing
// function, whose result holds either the success text or an error with the failure text. The
// other test writes update-state.json under a temporary product folder and reads it in two ways:
// one reader falls back to an empty state, the other reports the unusable file. That test rewrites
// the same path for each input, so the order of its writes and reads matters.
TEST(DescribeExecutorOutcome, MessageTable) {
  executorState full;
  // The blanks and the newline around the text must not reach the messages: "  disk full\n" is
  // expected as "disk full" throughout the table.
  full.Error = "  disk full\n";
  full.FromVersion = "8.5.1";
  full.BackupFile = "/opt/Orvanta/Server/data/backups/b1";
  // With no field set, the messages fall back to fixed wording, such as "no reason was recorded",
  // and "before this update" where a version number would stand.
  const executorState empty;
  struct Case {
    int exit;
    const executorState* state;
    std::string message;
  } cases[] = {
      {0, &full, "Update completed successfully. Running version 8.6.0."},
      {1, &full, "The updater refused its parameters: disk full"},
      {2, &empty, "The update was refused before anything was changed: no reason was recorded"},
      {3, &full,
       "The services could not be stopped for the update and were started again on the previous version: disk full"},
      {4, &full,
       "The update failed its health check and the previous version 8.5.1 was restored. Nothing further is needed; the "
       "log has the reason: disk full"},
      {4, &empty,
       "The update failed its health check and the previous version before this update was restored. Nothing further "
       "is needed; the log has the reason: no reason was recorded"},
      {5, &full,
       "The update failed its health check and the node was left on 8.6.0, because the VelmoDB data layout changed and "
       "restoring the previous binaries would be unsafe. Reason: disk full. A pre update backup is in the data "
       "directory. Contact Orvanta support before taking any further action. Backup file: "
       "/opt/Orvanta/Server/data/backups/b1"},
      {6, &empty,
       "The update failed and the previous version could not be restored either. Manual attention is required; a pre "
       "update backup is in the data directory. Reason: no reason was recorded"},
      {6, &full,
       "The update failed and the previous version could not be restored either. Manual attention is required; a pre "
       "update backup is in the data directory. Reason: disk full Backup file: /opt/Orvanta/Server/data/backups/b1"},
      {7, &full, "Another update is running on this node. Wait for it to finish, then run this setup again."},
      {12, &full, "The updater exited with code 12: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    const auto o = describeExecutorOutcome(c.exit, *c.state, "8.6.0");
    EXPECT_EQ(o.ok(), c.exit == 0);
    EXPECT_EQ(o ? *o : o.error().message(), c.message);
    // A success must leave the error's text empty, so the value and the error cannot both carry a
    // message.
    EXPECT_EQ(o.error().message(), c.exit == 0 ? "" : c.message);
  }
}

TEST(ReadExecutorState, DecodesOrGivesAnEmptyState) {
  ovtest::TempDir dir;
  std::filesystem::create_directories(dir.file("bin"));
  const std::string path = executorStatePath(dir.path());
  EXPECT_EQ(path, dir.path() + "/bin/update-state.json");
  EXPECT_EQ(readExecutorState(dir.path()).Phase, "");  // missing

  // PHASE and Error are written in another letter case than the keys around them, and extra is a
  // key the state has no field for. The file must decode all the same.
  ovtest::writeFile(path, R"({"PHASE":"health","step":"s","fromVersion":"8.5.1","toVersion":"8.6.0","exitCode":4,)"
                          R"("Error":"e","warnings":["w1","w2"],"backupFile":"b","rollbackRefused":"r","extra":{}})");
  executorState s = readExecutorState(dir.path());
  EXPECT_EQ(s.Phase, "health");
  EXPECT_EQ(s.Step, "s");
  EXPECT_EQ(s.FromVersion, "8.5.1");
  EXPECT_EQ(s.ToVersion, "8.6.0");
  EXPECT_EQ(s.ExitCode, 4);
  EXPECT_EQ(s.Error, "e");
  EXPECT_EQ(s.Warnings, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(s.BackupFile, "b");
  EXPECT_EQ(s.RollbackRefused, "r");

  // A cut-off object, plain text, an array at the top, and two values of the wrong type. Several
  // of them carry a readable error "e", so the empty fields expected below show that a
  // half-decoded state is dropped as a whole.
  for (const char* broken : {R"({"phase":"health","error":"e")", "not json", "[1]", R"({"error":"e","exitCode":"4"})",
                             R"({"error":"e","warnings":[1]})"}) {
    SCOPED_TRACE(broken);
    ovtest::writeFile(path, broken);
    s = readExecutorState(dir.path());
    EXPECT_EQ(s.Error, "");
    EXPECT_EQ(s.Phase, "");
    EXPECT_EQ(loadExecutorState(dir.path()).error().message(), path + " is not a state file of the updater");
  }
}

}  // namespace
}  // namespace installer
