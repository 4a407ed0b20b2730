#include "installer/install/uninstaller.h"

#include <string>

#include "installer/console.h"
#include "installer/host/payload_copy.h"
#include "installer/host/service.h"
#include "installer/paths.h"
#include "installer/selfcheck.h"
#include "installer/step.h"
#include "utilz/exec.h"
#include "utilz/files.h"

namespace installer {

using utilz::Error;

namespace {
constexpr std::string_view kRunningImage = "/proc/self/exe";

// The signature the self-check verified, written whole in place of any older one; without a
// self-check in this process (a step run on its own), the file beside the executable.
Error copySignature(const std::string& exe) {
  const std::string target(kUninstallerSigPath);
  const auto& verified = verifiedSignature();
  if (!verified) return copyLocalFile(exe + ".sig", target);
  auto out = utilz::FileReplacement::Create(target, 0640);
  if (!out) return out.error();
  const auto bytes = std::string_view(reinterpret_cast<const char*>(verified->data()), verified->size());
  if (const utilz::IoResult r = utilz::WriteAll(out->fd(), bytes); r.err) return utilz::sysError("write", target, r.err);
  return out->Commit();
}
}  // namespace

Error installUninstaller() {
  Step step({.fn = "installUninstaller", .comment = "Installing uninstaller script", .line = "Configuring uninstaller"});
  auto exe = utilz::ExecutablePath();
  if (!exe) return step.failTo(exe.error(), "Failed to get executable path", "⊙ Failed to get executable path:");
  const std::string target(kUninstallerPath);
  const std::string dir = utilz::DirName(target);
  if (Error err = utilz::MkdirAll(dir, 0755))
    return step.failTo(err, "Failed to create uninstaller directory", "⊙ Failed to create uninstaller directory:");
  // The signature goes first: it is what the copy is checked against when it runs.
  if (Error err = copySignature(*exe))
    return step.failTo(err, "Failed to copy uninstaller signature", "⊙ Failed to copy uninstaller signature:");
  // The running image itself, not the file at its path: that name may have been swapped since
  // the self-check (a setup run from a folder others can write), and what is installed for root
  // must be byte for byte what was verified.
  if (Error err = copyLocalFile(std::string(kRunningImage), target))
    return step.failTo(err, "Failed to copy uninstaller binary", "⊙ Failed to copy uninstaller binary:");
  if (Error err = sysChmodPlusX(target))
    return step.failTo(err, "Failed to set execute permission on uninstaller binary",
                       "⊙ Failed to set execute permission on uninstaller binary:");
  step.done("Uninstaller binary installed successfully");
  return {};
}

void removeUninstallerIfExists() {
  Step step({.fn = "removeUninstallerIfExists", .comment = "Removing uninstaller binary if it exists"});
  if (!utilz::FileExists(std::string(kUninstallerPath))) {
    step.info("No uninstaller binary found, skipping removal");
    return;
  }
  step.line("Removing uninstaller");
  if (Error err = sysRemoveUninstaller()) {
    // Shown as a failure, but the uninstallation goes on.
    std::ignore = step.report({.kind = Outcome::Kind::Failed,
                               .err = err,
                               .comment = "Failed to remove uninstaller binary",
                               .lines = {"⊙ Failed to remove uninstaller binary: " + textOf(err),
                                         "⊙ This is not critical, but you may want to remove this file manually:",
                                         "  ⋮  " + std::string(kUninstallerPath)}});
    return;
  }
  step.done("Uninstaller binary removed successfully");
}

}  // namespace installer
