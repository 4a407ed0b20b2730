/*
 * Creates folders and puts files in place, taken either from the payload or from the local file
 * system. Both copy functions write into a FileReplacement and commit it only after the whole
 * content was copied, so a failed copy never reaches the commit. Failures are logged in the
 * function's scope and also returned, which leaves the decision to the caller.
 */
#include "installer/host/payload_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "installer/console.h"
#include "installer/host/progress.h"
#include "installer/log_scope.h"
#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/format.h"

namespace installer {
namespace {

using utilz::Fd;

using utilz::Error;

// Tags of the failed operations in Error entries.
constexpr std::string_view kTagMkdir = "os.MkdirAll";
// Marks a failed fstat of the source as well as a failed open.
constexpr std::string_view kTagOpen = "os.Open";
constexpr std::string_view kTagCreate = "os.OpenFile";
constexpr std::string_view kTagCopy = "io.Copy";

}  // namespace

// `mode` matters only when something has to be created: a folder that exists with 0700 keeps it
// even if 0755 is asked for, and the call succeeds.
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

Error copyFileWithProgress(const PayloadView& view, std::string_view name, const std::string& destination) {
  LogScope scope({.fn = "copyFileWithProgress",
                 .strs = {{"src", std::string(name)}, {"dst", destination}},
                 .severity = loglib::SeverityTrace});
  // Opened before the destination is touched, so a name the payload lacks fails without creating
  // anything.
  auto file = view.open(name);
  if (!file) {
    scope.entry(loglib::SeverityError)->Tag("vfs.Open").Error(file.error()).Comment("Error opening source file %s", name).Write();
    return file.error();
  }
  // The embedded mode, file->mode(), is not consulted: a program embedded with 0755 does not get
  // its execute bits from this copy.
  auto out = utilz::FileReplacement::Create(destination, 0640);
  if (!out) {
    scope.entry(loglib::SeverityError)->Tag(kTagCreate).Error(out.error()).Comment("Error creating destination file %s", destination).Write();
    return out.error();
  }
  // Declared outside the block so that the copy's result outlives the progress bar.
  Error err;
  {
    ProgressBar bar({.description = utilz::Sprintf("%s» Copying file %s'%s'%s...", styleSequence(colorText),
                                                   styleSequence(colorLink), name, kResetSequence),
                     .total = file->size(),
                     .redraw = ::isatty(STDOUT_FILENO) == 1,
                     .color = colorEnabled()});
    // The callback's total is ignored because the bar was given file->size() already.
    err = file->copyTo(out->fd(), [&bar](uint64_t done, uint64_t) { bar.set(done); });
  }  // the bar is finished before the file takes the destination's place
  if (!err) err = out->Commit();
  // One entry stands for both a failed copy and a failed commit; the error itself tells them
  // apart.
  if (err) scope.entry(loglib::SeverityError)->Tag(kTagCopy).Error(err).Comment("Error copying file").Write();
  return err;
}

Error copyLocalFile(const std::string& source, const std::string& destination) {
  LogScope scope({.fn = "copyLocalFile", .strs = {{"src", source}, {"dst", destination}}, .severity = loglib::SeverityTrace});
  // Comes before any file is opened or created; a file copied onto itself counts as success.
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
  // Asks the open descriptor, not the path, so the size belongs to the file being read even if the
  // name was given to another meanwhile.
  if (::fstat(in.get(), &st) != 0) {
    const Error err = utilz::sysError("stat", source, errno);
    scope.entry(loglib::SeverityError)->Tag(kTagOpen).Error(err).Comment("Error opening source file %s", source).Write();
    return err;
  }
  // The mode is fixed here too; the source's own permission bits are not carried over.
  auto out = utilz::FileReplacement::Create(destination, 0640);
  if (!out) {
    scope.entry(loglib::SeverityError)->Tag(kTagCreate).Error(out.error()).Comment("Error creating destination file %s", destination).Write();
    return out.error();
  }
  // The length is the size seen by fstat, so bytes appended to the source afterwards are not
  // requested.
  Error err = utilz::CopyRange(in.get(), 0, static_cast<uint64_t>(st.st_size), out->fd());
  if (!err) err = out->Commit();
  if (err) scope.entry(loglib::SeverityError)->Tag("srcFile.WriteTo").Error(err).Comment("Error copying file content").Write();
  return err;
}

}  // namespace installer
