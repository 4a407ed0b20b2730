// The steps that lay the product's folders and payload files onto the machine.

#include "installer/install/product_files.h"

#include <algorithm>
#include <chrono>

#include "installer/host/payload_copy.h"
#include "installer/host/service.h"
#include "installer/paths.h"
#include "installer/product.h"
#include "installer/receipt.h"
#include "installer/setuplog.h"
#include "installer/step.h"
#include "utilz/files.h"
#include "utilz/format.h"
#include "utilz/relz/relz.h"
#include "utilz/relz/setinfo.h"
#include "utilz/text.h"

namespace installer {
namespace {

using utilz::Error;

// Both helpers put the separator in themselves, so `name` is a bare file name without a leading
// slash.
std::string dataPath(std::string_view name) { return std::string(kDataDir) + "/" + std::string(name); }
std::string binPath(std::string_view name) { return std::string(kBinDir) + "/" + std::string(name); }

// The lambda keeps its own copy of the name, since a string_view captured here could dangle by the
// time the step writes its entry. The `auto&` return type hands the same entry on, as Fields
// requires; plain `auto` would return by value.
Fields fileField(std::string_view name) {
  return [n = std::string(name)](loglib::LogEntry& e) -> auto& { return e.Str("file", n); };
}

// One copy of the install steps: a Debug note first, and on failure the step's report.
Error installOne(const Step& step, const PayloadView& view, std::string_view name, const std::string& dest,
                std::string_view comment, std::string_view errorComment) {
  // Written before the copy starts, so the log names the file and its destination even when the
  // copy does not finish.
  step.entry(loglib::SeverityDebug)->Str("file", name).Str("destination", dest).Comment(comment).Write();
  // Only the copy happens here. Permissions are left to the caller, which is why installFiles
  // follows each program with its own chmod.
  if (Error err = copyFileWithProgress(view, name, dest))
    return step.failOn(err, errorComment, utilz::Sprintf("⊙ Unable to install file: %s", name), {}, fileField(name));
  return {};
}

// One folder to ensure, with its mode and the texts for the log and the console; ensureAppFolders
// walks the rows in order.
struct FolderRow {
  std::string_view path;
  mode_t mode;
  std::string_view debugComment, errorComment, reason;
};

// The product's base folder stands first, because the rows are handled top to bottom. Modes are
// octal: 0755 lets every account read and enter, while 0750 on the data folder gives the group
// read and entry and other accounts nothing.
constexpr FolderRow kFolders[] = {
    {kProductRoot, 0755, "Ensuring base folder exist", "Failed to ensure base folder exists",
     "⊙ Failed to ensure base folder exists:"},
    {kBinDir, 0755, "Ensuring bin folder exists", "Failed to ensure bin folder exists",
     "⊙ Failed to ensure bin folder exists:"},
    {kDataDir, 0750, "Ensuring data folder exists", "Failed to ensure data folder exists",
     "⊙ Failed to ensure data folder exists:"},
};

// Despite its name, `keptOnUpdate` keeps an existing file in every kind of run except a repair, so
// a new installation or an upgrade also leaves it alone.
struct SupportRow {
  std::string_view name, debugComment, errorComment;
  bool keptOnUpdate;
};

// The EULA is copied over on each run, so it follows the payload; the configuration is copied only
// when absent or on a repair.
constexpr SupportRow kSupportFiles[] = {
    {kEulaFileName, "Copying EULA file", "Error copying EULA file", false},
    {kConfigFileName, "Copying configuration file", "Error copying configuration file", true},
};

// Each program can fail in two ways, at the copy or at the permission change, so a row carries a
// separate error text for each.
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

// The programs in `files` against the sizes and digests of the staged set in `setDir`: the first
// that differs, or that the descriptor does not record, is the error.
Error sameAsStagedSet(const std::vector<ReceiptFile>& files, const std::string& setDir) {
  // An unreadable descriptor is an error too: without it nothing can be compared, so the recording
  // fails.
  auto info = utilz::relz::ReadSetInfo(setDir);
  if (!info) return utilz::Errorf("read the staged set: %w", info.error());
  for (const ReceiptFile& f : files) {
    // Configuration and other non-program files are not held against the set; only programs must
    // match it.
    if (f.kind != ReceiptKind::Program) continue;
    // The receipt holds full paths and the descriptor component names, so the two are matched on
    // the last path element.
    const std::string name = utilz::BaseName(f.path);
    auto c = std::find_if(info->Components.begin(), info->Components.end(),
                          [&name](const utilz::relz::Component& c) { return c.Name == name; });
    // The size is tested here before it is dereferenced below; keep this check ahead of the
    // comparison.
    if (c == info->Components.end() || !c->Size || c->Sha256.empty())
      return utilz::Errorf("the staged set %s records no size and SHA-256 of %s", setDir, name);
    // Only the set's digest is lowercased, so `f.sha256` has to be lowercase already. A set value
    // of "AB12" matches a measured "ab12", but a measured "AB12" would match nothing.
    if (*c->Size != f.size || utilz::Lower(c->Sha256) != f.sha256)
      return utilz::Errorf("%s is not the program of the staged set %s: %d bytes with SHA-256 %s, the set has %d "
                           "bytes with SHA-256 %s",
                           f.path, setDir, f.size, f.sha256, *c->Size, utilz::Lower(c->Sha256));
  }
  return {};
}

// Fails the step that records what was installed: its line, then why.
Error failRecording(const Error& err) {
  // The step is opened only once something has failed, so a successful recording shows no step
  // line.
  Step step({.fn = "recordInstallation", .line = "Recording what was installed"});
  return step.failTo(err, "Failed to record what was installed", "⊙ Failed to record what was installed:");
}

}  // namespace

Error forgetInstalledFiles() {
  // Wrapped with its own text because recordInstallation reports through the same helper, and the
  // message must tell the two apart.
  if (Error err = forgetReceipt()) return failRecording(utilz::Errorf("remove the earlier receipt: %w", err));
  return {};
}

Error recordInstallation(const Run& run) {
  Receipt receipt{.setupVersion = std::string(run.version), .journey = std::string(installTypeName(run.type)),
                  .writtenAt = utilz::relz::FormatRFC3339(std::chrono::system_clock::now())};
  // Filled by the measuring loop along with `paths`, and handed to writeVerified once the receipt
  // is written.
  VerifiedFiles verified;
  std::vector<std::string> paths;
  for (const auto& [path, kind] : placedFiles()) {
    auto file = measureFile(path, kind, &verified, CheckDepth::Full);
    // One file that cannot be measured ends the recording before any receipt is written, so a
    // receipt never lists just part of the files.
    if (!file) return failRecording(file.error());
    paths.push_back(path);
    receipt.files.push_back(std::move(*file));
  }
  // Checked before the receipt is written, so programs that differ from the staged set are not
  // recorded as installed.
  if (run.type == InstallUpdate || run.type == InstallRepair) {
    if (Error err = sameAsStagedSet(receipt.files, utilz::relz::SetPath(kDataDir, kSetName, run.version)))
      return failRecording(err);
  }
  if (Error err = writeReceipt(receipt)) return failRecording(err);
  // Only a head start for `status`: it hashes again what it cannot take from here.
  if (Error err = writeVerified(verified, paths))
    log().Wrn()->Svc("installer").Fn("recordInstallation").Error(err)
        .Comment("Failed to remember the files as verified").Write();
  log().Inf()->Svc("installer").Fn("recordInstallation").Str("receipt", kReceiptPath)
      .Num("files", static_cast<int64_t>(receipt.files.size())).Comment("Recorded what was installed").Write();
  return {};
}

Error ensureAppFolders() {
  Step step({.fn = "ensureAppFolders", .line = "Ensuring necessary directories exist"});
  // Stops at the first folder that fails; the ones already handled stay as they are.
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
    // For an existing configuration file, an update reaches `continue` and a repair copies over
    // it; when the file is missing, both copy it.
    const std::string dest = dataPath(f.name);
    // An operator's edits of the configuration survive an update; a repair resets them.
    if (f.keptOnUpdate && run.type != InstallRepair && utilz::FileExists(dest)) continue;
    if (Error err = installOne(step, run.payload, f.name, dest, f.debugComment, f.errorComment)) return err;
  }
  return {};
}

Error installFiles(const Run& run) {
  Step step({.fn = "installFiles", .comment = "Installing files from embedded filesystem"});
  // Opens its own step inside this one and reports its own failure, so the error is passed up
  // without a second report.
  if (Error err = installSupportFiles(run)) return err;
  // An update or a repair lays down no initialisation file. The name must stay equal to the one in
  // initFilePath() in server_setup.cpp, which looks for the file before registering the database
  // service and deletes it afterwards.
  if (run.type == InstallNew || run.type == InstallUpgrade) {
    if (Error err = installOne(step, run.payload, "init-ovsv.yaml", dataPath("init-ovsv.yaml"),
                               "Copying initialization file", "Error copying initialization file"))
      return err;
  }
  for (const ProgramRow& p : kPrograms) {
    const std::string dest = binPath(p.name);
    if (Error err = installOne(step, run.payload, p.name, dest, p.debugComment, p.copyError)) return err;
    // Done after each copy, so a failure names the program concerned and the programs after it are
    // not touched.
    if (Error err = sysChmodPlusX(dest))
      return step.failOn(err, p.modeError, utilz::Sprintf("⊙ Unable to install file: %s", p.name), {},
                         fileField(p.name));
  }
  step.info("All files installed successfully");
  return {};
}

}  // namespace installer
