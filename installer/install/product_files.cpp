// The steps that lay the product's folders and payload files onto the machine.

#include "installer/install/product_files.h"

#include "installer/host/payload_copy.h"
#include "installer/host/service.h"
#include "installer/paths.h"
#include "installer/product.h"
#include "installer/step.h"
#include "utilz/files.h"
#include "utilz/format.h"

namespace installer {
namespace {

using utilz::Error;

std::string dataPath(std::string_view name) { return std::string(kDataDir) + "/" + std::string(name); }
std::string binPath(std::string_view name) { return std::string(kBinDir) + "/" + std::string(name); }

Fields fileField(std::string_view name) {
  return [n = std::string(name)](loglib::LogEntry& e) -> auto& { return e.Str("file", n); };
}

// One copy of the install steps: a Debug note first, and on failure the step's report.
Error installOne(const Step& step, const PayloadView& view, std::string_view name, const std::string& dest,
                std::string_view comment, std::string_view errorComment) {
  step.entry(loglib::SeverityDebug)->Str("file", name).Str("destination", dest).Comment(comment).Write();
  if (Error err = copyFileWithProgress(view, name, dest))
    return step.failOn(err, errorComment, utilz::Sprintf("⊙ Unable to install file: %s", name), {}, fileField(name));
  return {};
}

struct FolderRow {
  std::string_view path;
  mode_t mode;
  std::string_view debugComment, errorComment, reason;
};

constexpr FolderRow kFolders[] = {
    {kProductRoot, 0755, "Ensuring base folder exist", "Failed to ensure base folder exists",
     "⊙ Failed to ensure base folder exists:"},
    {kBinDir, 0755, "Ensuring bin folder exists", "Failed to ensure bin folder exists",
     "⊙ Failed to ensure bin folder exists:"},
    {kDataDir, 0750, "Ensuring data folder exists", "Failed to ensure data folder exists",
     "⊙ Failed to ensure data folder exists:"},
};

struct SupportRow {
  std::string_view name, debugComment, errorComment;
  bool keptOnUpdate;
};

constexpr SupportRow kSupportFiles[] = {
    {"ov-eula.pdf", "Copying EULA file", "Error copying EULA file", false},
    {kConfigFileName, "Copying configuration file", "Error copying configuration file", true},
};

struct ProgramRow {
  std::string_view name, debugComment, copyError, modeError;
};

constexpr ProgramRow kPrograms[] = {
    {kProgramVelmod, "Copying VelmoDB binary", "Error copying VelmoDB binary",
     "Error setting execute permission on VelmoDB binary"},
    {kProgramWebRest, "Copying Web/REST binary", "Error copying Web/REST binary",
     "Error setting execute permission on Web/REST binary"},
    {kProgramWorker, "Copying worker binary", "Error copying worker binary",
     "Error setting execute permission on worker binary"},
};

}  // namespace

Error ensureAppFolders() {
  Step step({.fn = "ensureAppFolders", .line = "Ensuring necessary directories exist"});
  for (const FolderRow& f : kFolders) {
    step.note(f.debugComment);
    if (Error err = ensureFolderExistsWithMode(std::string(f.path), f.mode))
      return step.failTo(err, f.errorComment, f.reason);
  }
  step.done("All necessary directories ensured successfully");
  return {};
}

Error installSupportFiles(const Run& run) {
  Step step({.fn = "installSupportFiles", .comment = "Installing support files from embedded filesystem"});
  for (const SupportRow& f : kSupportFiles) {
    const std::string dest = dataPath(f.name);
    // An operator's edits of the configuration survive an update; a repair resets them.
    if (f.keptOnUpdate && run.type != InstallRepair && utilz::FileExists(dest)) continue;
    if (Error err = installOne(step, run.payload, f.name, dest, f.debugComment, f.errorComment)) return err;
  }
  return {};
}

Error installFiles(const Run& run) {
  Step step({.fn = "installFiles", .comment = "Installing files from embedded filesystem"});
  if (Error err = installSupportFiles(run)) return err;
  if (run.type == InstallNew || run.type == InstallUpgrade) {
    if (Error err = installOne(step, run.payload, "init-ovsv.yaml", dataPath("init-ovsv.yaml"),
                               "Copying initialization file", "Error copying initialization file"))
      return err;
  }
  for (const ProgramRow& p : kPrograms) {
    const std::string dest = binPath(p.name);
    if (Error err = installOne(step, run.payload, p.name, dest, p.debugComment, p.copyError)) return err;
    if (Error err = sysChmodPlusX(dest))
      return step.failOn(err, p.modeError, utilz::Sprintf("⊙ Unable to install file: %s", p.name), {},
                         fileField(p.name));
  }
  step.info("All files installed successfully");
  return {};
}

}  // namespace installer
