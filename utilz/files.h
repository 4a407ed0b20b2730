#pragma once
// File operations shared by the layers above: path splitting, folders, trees, whole-buffer
// reads and writes, temporary siblings and their replacement of a target, the *at forms that act
// on what was checked, and streamed copies.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utilz/error.h"
#include "utilz/fd.h"
#include "utilz/result.h"

namespace utilz {

// ---- paths ----

// A path cut at its last slash, without any other cleaning ("a//b" gives the folder "a/").
struct PathSplit {
  std::string_view dir;   // before the last slash; "/" for a name right below the root, "." for a bare name
  std::string_view base;  // after the last slash: the whole path for a bare name, empty after a final slash
};
// Views into `path` (or onto the literals "." and "/").
PathSplit SplitPath(std::string_view path);
// SplitPath(path).dir as a string: the folder that holds `path`.
std::string DirName(std::string_view path);
// SplitPath(path).base as a string: the last element of `path`.
std::string BaseName(std::string_view path);

// ---- folders and trees ----

// Creates `dir` and every missing parent, each new one with `mode` (less the umask), like
// `mkdir -p`. Parts that exist are kept as they are (their mode is not changed) and may be
// links to directories. An empty path is an error ("mkdir: empty path"); a part that exists
// and is not a directory is "mkdir <that part>: not a directory"; any other failure names the
// part that could not be made. A directory made at the same time by someone else is no error.
Error MkdirAll(const std::string& dir, mode_t mode);

// Deletes `path` and everything below it without following symbolic links. A path that does
// not exist counts as deleted.
Error RemoveAll(const std::string& path);
// RemoveAll of the entry `name` of the open folder `dirFd`; errors name it as given.
Error RemoveAllAt(int dirFd, const std::string& name);

// Opens the folder `path` (links followed) for listing and *at calls; "open <path>: ...".
Result<Fd> OpenDir(const std::string& path);

// ---- whole-buffer reads and writes ----

// What a whole-buffer transfer did: the bytes moved and the errno that stopped it (0 when none).
struct [[nodiscard]] IoResult {
  size_t done = 0;
  int err = 0;
};

// Writes all of `data` to `fd`, retrying EINTR and short writes. On failure `done` says how much
// got out. Async-signal-safe (no allocation), so crash reports can use it.
IoResult WriteAll(int fd, std::string_view data);
// Reads into `buf` until `len` bytes are there or the file ends, retrying EINTR and short
// reads: `done` is less than `len` with no `err` only at the end of the file.
IoResult ReadFull(int fd, void* buf, size_t len);
// ReadFull at `offset` without moving the file position (pread).
IoResult PreadFull(int fd, void* buf, size_t len, uint64_t offset);
// Appends everything from `fd` up to the end of the file to `out`. Only for sources of the
// program's own making: what another party controls is read with ReadBounded.
IoResult ReadToEnd(int fd, std::string& out);
// Everything from `fd` up to the end when that is at most `maxBytes`: at most one byte more is
// read, so a huge file, one that grows meanwhile or a source without end is refused at once.
// `name` names the source in errors: "read <name>: larger than <maxBytes> bytes", read errors.
Result<std::string> ReadBounded(int fd, size_t maxBytes, std::string_view name);

// ---- temporary sibling names ----

// A fresh hidden name beside `target` (a path or a bare name) for a temporary object that is
// renamed over it, or next to it, later: the folder part of `target` kept, then "." + its base
// name + `tag` + 16 random hexadecimal digits ("dir/.app.jsonl.lnk3f09…"). Names never repeat
// within the process.
std::string TempSiblingName(std::string_view target, std::string_view tag);

// Makes something new at a temporary sibling name of `target`: calls `make` with fresh names
// (TempSiblingName) until it returns anything but EEXIST, at most a few times. `make` must
// create exclusively (O_CREAT|O_EXCL, mkdir, symlink, ...) and return 0 or an errno. Returns
// the name it made; errors are "<op> <name>: <cause>".
Result<std::string> MakeTempSibling(std::string_view target, std::string_view tag, std::string_view op,
                                    const std::function<int(const std::string& name)>& make);

// A new, empty regular file at a temporary sibling name of `target` (relative to `dirFd`, or
// AT_FDCWD), open for writing: created exclusively, no link followed, close-on-exec, with
// `mode` (less the umask). The caller removes it if it is not renamed into place.
struct TempFile {
  Fd fd;
  std::string name;  // relative to the same folder descriptor as `target`
};
Result<TempFile> CreateTempSibling(int dirFd, std::string_view target, std::string_view tag, mode_t mode);

// The usual number of names MakeTempSibling and Replacement::Create try before giving up.
inline constexpr int kTempNameTries = 16;

// Something new, a file or a folder, built under a temporary name beside `target` and put in its
// place by one rename: a reader of `target` sees what stood there before or the whole new thing,
// never a part of it. Until Commit() `target` is untouched. An uncommitted temporary is removed,
// with everything in it, when the object goes (a failed write, an early return); only a kill can
// leave one behind. Acts through a descriptor of the folder that holds `target`, so the temporary
// and the target stay in the folder that was opened.
class Replacement {
 public:
  enum class Kind { File, Folder };

  // Creates the temporary beside `target` at the name that `nextName` gives (a path in the same
  // folder as `target`), asking for another name while the one given is taken, at most `tries`
  // times: a file opened for writing, or a folder opened for *at calls, each created exclusively
  // (O_EXCL, mkdir), never through a link, close-on-exec, with `mode` less the umask. Errors:
  // "open <folder of target>: ...", "create <temporary>: ..." (a file), "mkdir <temporary>: ..."
  // (a folder); a taken name after the last try is EEXIST.
  static Result<Replacement> Create(Kind kind, std::string target, mode_t mode,
                                    const std::function<std::string()>& nextName, int tries = kTempNameTries);

  Replacement(Replacement&& o) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  // The temporary file open for writing, or the temporary folder for *at calls; -1 once closed.
  int fd() const { return fd_.get(); }
  // The temporary's path, as `nextName` gave it.
  const std::string& path() const { return temp_; }
  const std::string& target() const { return target_; }

  // Flushes the temporary to stable storage: "sync <temporary>: ...".
  Error Sync();
  // Closes the temporary's descriptor: "close <temporary>: ..." (for a written file a failed
  // close can be a lost write).
  Error Close();
  // Syncs and closes the temporary if still open, then puts it in place: a file is renamed over
  // `target`; a folder is exchanged with an existing `target` (renameat2 RENAME_EXCHANGE, so the
  // name is never missing), whose old content then goes, or renamed to a missing one. The folder
  // is synced at the end so that the rename lasts. Errors: those of Sync and Close, and "rename
  // <temporary> to <target>: ...". After a failure the temporary is still removed by the
  // destructor.
  Error Commit();

 private:
  Replacement() = default;
  Error putInPlace();

  Kind kind_ = Kind::File;
  Fd dir_;  // the folder of `target`
  std::string target_, temp_;          // as given, for messages
  std::string targetName_, tempName_;  // relative to dir_
  Fd fd_;
  bool pending_ = false;  // the temporary exists and was not put in place
};

// ---- acting on what was checked: *at forms relative to a directory descriptor ----
// Names are relative to `dirFd` (AT_FDCWD for the current directory); errors name them as given.

// Opens the directory `name` for listing and *at calls, without following a final link: a link
// or a file is refused ("open <name>: not a directory").
Result<Fd> OpenDirAt(int dirFd, const std::string& name);
// Opens `name` as a handle (O_PATH) without following a final link: a link is opened as itself.
Result<Fd> OpenPathAt(int dirFd, const std::string& name);

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // d_type as the file system reports it (may be DT_UNKNOWN)
};
// The entries of the open directory `dirFd` except "." and "..", in the order the directory
// gives them. The descriptor stays open and usable; its position is not moved. `name` names the
// folder in errors ("open <name>: ...", "read directory <name>: ...").
Result<std::vector<DirEntry>> ListDirAt(int dirFd, std::string_view name);
// The same entries handed to `visit` one at a time, none kept: for a folder that others fill
// (a shared temporary folder may hold millions of names). Errors as ListDirAt's.
Error VisitDirAt(int dirFd, std::string_view name, const std::function<void(const DirEntry&)>& visit);

// The status of `name` itself (a link is not followed).
Result<struct stat> StatAt(int dirFd, const std::string& name);
// The status of the open file `fd` (also an O_PATH handle).
Result<struct stat> StatFd(int fd);
// Removes the entry `name`; `flags` is 0 or AT_REMOVEDIR. A missing entry is an error that
// isNotExist recognises.
Error UnlinkAt(int dirFd, const std::string& name, int flags = 0);
// Renames `from` (relative to `fromDir`) to `to` (relative to `toDir`), replacing `to`
// atomically; a link at either name is renamed or replaced, never followed.
Error RenameAt(int fromDir, const std::string& from, int toDir, const std::string& to);
// Sets the permission bits of the open file `fd` (also an O_PATH handle) to `mode`: the file
// that was opened and checked, whatever stands at its name now. A link is refused (ELOOP), never
// followed. `name` names it in the error.
Error ChmodFd(int fd, mode_t mode, std::string_view name);

// ---- copies and the running program ----

// Copies `len` bytes from `inFd` at `offset` to `outFd` at its current position, with a bounded
// buffer: copy_file_range where the file systems allow it, else sendfile, else read/write.
// `progress` (may be empty) gets the bytes done so far after every chunk. A source that ends
// before `len` bytes is an error; on any error the destination keeps what was written.
Error CopyRange(int inFd, uint64_t offset, uint64_t len, int outFd,
                const std::function<void(uint64_t done)>& progress = {});

// A file that replaces `dest` as a whole, the way package managers do: the new content is written
// under a temporary sibling name (".<name>.new-<16 hex digits>"), and Commit() syncs it and
// renames it over `dest`. Nobody ever sees a half-written `dest`, and a program that is running
// from `dest` keeps its old file. The temporary file is removed when the object goes without a
// Commit() (a failed copy); only a kill can leave it behind, never a partial `dest`.
class FileReplacement {
 public:
  // Creates the temporary sibling with `mode` (less the umask), never through a link and never
  // an existing file. When `dest` is an existing regular file, its permission bits (and, where
  // the process may, its owner) carry over to the new file. Errors: "open <dest>: ...", "chmod
  // <temporary>: ...".
  static Result<FileReplacement> Create(const std::string& dest, mode_t mode);

  int fd() const { return file_.fd(); }
  // Syncs and closes the new file, renames it over `dest` and syncs the folder. Errors: "sync
  // <temporary>: ...", "close <temporary>: ...", "rename <dest>: ...".
  Error Commit();

 private:
  explicit FileReplacement(Replacement file) : file_(std::move(file)) {}
  Replacement file_;
};

// Opens `path` for reading, refusing at once anything that is not a regular file: a named pipe
// planted at the name must not block the open, and a device must not be read. The descriptor
// is close-on-exec and blocking again when returned.
Result<Fd> OpenRegularFile(const std::string& path);

// ReadBounded of the regular file `path`, opened as OpenRegularFile does: a file that another
// party controls is read only when it is of a sane size. Errors: those of OpenRegularFile and of
// ReadBounded.
Result<std::string> ReadFileBounded(const std::string& path, size_t maxBytes);

// The path of the running executable as the system reports it (/proc/self/exe).
Result<std::string> ExecutablePath();

// True when both paths name the same existing file (same device and inode, links followed).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace utilz
