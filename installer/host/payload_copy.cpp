#include "installer/host/payload_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "installer/console.h"
#include "installer/host/progress.h"
#include "installer/host/service.h"
#include "installer/log_scope.h"
#include "installer/paths.h"
#include "installer/step.h"
#include "utilz/exec.h"
#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/format.h"

namespace installer {
namespace {

using utilz::Fd;

using utilz::Error;

// Tags of the failed operations in Error entries.
constexpr std::string_view kTagMkdir = "os.MkdirAll";
constexpr std::string_view kTagOpen = "os.Open";
constexpr std::string_view kTagCreate = "os.OpenFile";
constexpr std::string_view kTagCopy = "io.Copy";

std::string dataPath(std::string_view name) { return std::string(kDataDir) + "/" + std::string(name); }
std::string binPath(std::string_view name) { return std::string(kBinDir) + "/" + std::string(name); }

Fields fileField(std::string_view name) {
  return [n = std::string(name)](loglib::LogEntry& e) { e.Str("file", n); };
}

// One copy of the install steps: a Debug note first, and on failure the step's report and `fail`.
void installOne(const Step& step, const PayloadView& view, std::string_view name, const std::string& dest,
                std::string_view comment, std::string_view errorComment) {
  step.entry(loglib::SeverityDebug)->Str("file", name).Str("destination", dest).Comment(comment).Write();
  if (Error err = copyFileWithProgress(view, name, dest))
    step.failOn(err, errorComment, utilz::Sprintf("⊙ Unable to install file: %s", name), {}, fileField(name));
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

struct ProgramRow {
  std::string_view name, debugComment, copyError, modeError;
};

constexpr ProgramRow kPrograms[] = {
    {"velmod", "Copying VelmoDB binary", "Error copying VelmoDB binary",
     "Error setting execute permission on VelmoDB binary"},
    {"ov-webrest", "Copying Web/REST binary", "Error copying Web/REST binary",
     "Error setting execute permission on Web/REST binary"},
    {"ov-wrk", "Copying worker binary", "Error copying worker binary",
     "Error setting execute permission on worker binary"},
};

}  // namespace

void ensureAppFolders() {
  Step step({.fn = "ensureAppFolders", .line = "Ensuring necessary directories exist"});
  for (const FolderRow& f : kFolders) {
    step.note(f.debugComment);
    if (Error err = ensureFolderExistsWithMode(std::string(f.path), f.mode)) step.failTo(err, f.errorComment, f.reason);
  }
  step.done("All necessary directories ensured successfully");
}

Error ensureFolderExistsWithMode(const std::string& dir, mode_t mode) {
  LogScope scope({.fn = "ensureFolderExists", .strs = {{"dir", dir}}, .severity = loglib::SeverityTrace});
  if (utilz::DirExists(dir)) return {};
  scope.entry(loglib::SeverityInfo)->Tag(kTagMkdir).Comment("Creating directory %s", dir).Write();
  if (Error err = utilz::MkdirAll(dir, mode)) {
    scope.entry(loglib::SeverityError)->Tag(kTagMkdir).Error(err).Comment("Error creating directory %s", dir).Write();
    return err;
  }
  scope.entry(loglib::SeverityInfo)->Tag(kTagMkdir).Comment("Directory %s created successfully", dir).Write();
  return {};
}

Error installSupportFiles(const PayloadView& view, InstallType type) {
  Step step({.fn = "installSupportFiles", .comment = "Installing support files from embedded filesystem"});
  installOne(step, view, "ov-eula.pdf", dataPath("ov-eula.pdf"), "Copying EULA file", "Error copying EULA file");
  const std::string cfg = dataPath("cfg-ovsv.yaml");
  // An operator's edits of the configuration survive an update; a repair resets them.
  if (type == InstallRepair || !utilz::FileExists(cfg))
    installOne(step, view, "cfg-ovsv.yaml", cfg, "Copying configuration file", "Error copying configuration file");
  return {};
}

Error installFiles(const PayloadView& view, InstallType type) {
  Step step({.fn = "installFiles", .comment = "Installing files from embedded filesystem"});
  if (Error err = installSupportFiles(view, type)) return err;
  if (type == InstallNew || type == InstallUpgrade)
    installOne(step, view, "init-ovsv.yaml", dataPath("init-ovsv.yaml"), "Copying initialization file",
               "Error copying initialization file");
  for (const ProgramRow& p : kPrograms) {
    const std::string dest = binPath(p.name);
    installOne(step, view, p.name, dest, p.debugComment, p.copyError);
    if (Error err = sysChmodPlusX(dest))
      step.failOn(err, p.modeError, utilz::Sprintf("⊙ Unable to install file: %s", p.name), {}, fileField(p.name));
  }
  step.info("All files installed successfully");
  return {};
}

Error copyFileWithProgress(const PayloadView& view, std::string_view name, const std::string& destination) {
  LogScope scope({.fn = "copyFileWithProgress",
                 .strs = {{"src", std::string(name)}, {"dst", destination}},
                 .severity = loglib::SeverityTrace});
  auto file = view.open(name);
  if (!file) {
    scope.entry(loglib::SeverityError)->Tag("vfs.Open").Error(file.error()).Comment("Error opening source file %s", name).Write();
    return file.error();
  }
  auto out = utilz::FileReplacement::Create(destination, 0640);
  if (!out) {
    scope.entry(loglib::SeverityError)->Tag(kTagCreate).Error(out.error()).Comment("Error creating destination file %s", destination).Write();
    return out.error();
  }
  Error err;
  {
    ProgressBar bar({.description = utilz::Sprintf("%s» Copying file %s'%s'%s...", styleSequence(colorText),
                                                   styleSequence(colorLink), name, kResetSequence),
                     .total = file->size(),
                     .redraw = ::isatty(STDOUT_FILENO) == 1,
                     .color = colorEnabled()});
    err = file->copyTo(out->fd(), [&bar](uint64_t done, uint64_t) { bar.set(done); });
  }  // the bar is finished before the file takes the destination's place
  if (!err) err = out->Commit();
  if (err) scope.entry(loglib::SeverityError)->Tag(kTagCopy).Error(err).Comment("Error copying file").Write();
  return err;
}

Error copyLocalFile(const std::string& source, const std::string& destination) {
  LogScope scope({.fn = "copyLocalFile", .strs = {{"src", source}, {"dst", destination}}, .severity = loglib::SeverityTrace});
  if (utilz::SameFile(source, destination)) {
    scope.note("Source and destination are the same file, nothing to copy");
    return {};
  }
  // A named pipe planted at the source's name must not hang the setup.
  auto opened = utilz::OpenRegularFile(source);
  if (!opened) {
    scope.entry(loglib::SeverityError)->Tag(kTagOpen).Error(opened.error()).Comment("Error opening source file %s", source).Write();
    return opened.error();
  }
  const Fd& in = *opened;
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) {
    const Error err = utilz::sysError("stat", source, errno);
    scope.entry(loglib::SeverityError)->Tag(kTagOpen).Error(err).Comment("Error opening source file %s", source).Write();
    return err;
  }
  auto out = utilz::FileReplacement::Create(destination, 0640);
  if (!out) {
    scope.entry(loglib::SeverityError)->Tag(kTagCreate).Error(out.error()).Comment("Error creating destination file %s", destination).Write();
    return out.error();
  }
  Error err = utilz::CopyRange(in.get(), 0, static_cast<uint64_t>(st.st_size), out->fd());
  if (!err) err = out->Commit();
  if (err) scope.entry(loglib::SeverityError)->Tag("srcFile.WriteTo").Error(err).Comment("Error copying file content").Write();
  return err;
}

}  // namespace installer
