#pragma once
// The store of staged program sets: under a root R, R/bin/<name>-<version> holds one complete set
// of programs and its descriptor set.json. A set is built in R/bin/<name>-<version>.incoming
// (Incoming) and renamed into place, so a reader sees either no set or a complete one.

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"
#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/relz/setinfo.h"
#include "utilz/result.h"

namespace utilz::relz {

// root/bin/name-version.
std::string SetPath(std::string_view root, std::string_view name, std::string_view version);
// SetPath(root, name, version) joined with base + suffix.
std::string SetFilePath(std::string_view root, std::string_view name, std::string_view version, std::string_view base,
                        std::string_view suffix);

// A set being built: the folder root/bin/<name>-<version>.incoming, owned by this object and
// reached through its descriptor. Files are added to it one by one; commit() makes it the set of
// its version in one step. An incoming set that was not committed is removed with its content
// when the object goes, so a failed staging leaves no ".incoming" folder behind.
class Incoming {
 public:
  // Creates root/bin (missing parents too, mode 0755) and a fresh root/bin/<name>-<version>
  // .incoming (mode 0755); a leftover of an interrupted run at that name is removed first.
  // Errors: "prepare bin directory: ...", "prepare staged set: ...".
  static Result<Incoming> Begin(std::string_view root, std::string_view name, std::string_view version);

  // The path of `file` in the incoming set, to run or change it before the commit.
  std::string path(std::string_view file) const;
  // A new, empty file `file` in the incoming set, open for writing, with mode 0755 (less the
  // umask): created exclusively, never through a link. The caller writes, flushes and closes it.
  // Errors: "staged file name <quoted> is not a plain name" (empty, or with a slash or a
  // backslash), "open <path>: ...".
  Result<Fd> add(std::string_view file);
  // Writes `info` as the set's descriptor set.json (WriteSetInfo), so that the set appears with
  // it. Errors: those of WriteSetInfo.
  Error describe(const SetInfo& info);
  // Gives the version up after a failure that came once the files were in (the set could not be
  // described): an earlier set of the same version goes too, since the new one was to replace
  // it, and the older sets are pruned as a commit would have; the incoming set itself goes with
  // this object. Errors are ignored: this is the clean-up after a failure being reported.
  void withdraw();
  // Makes the incoming set the set of its version: an earlier set of that version is replaced
  // whole, in one step; then the older sets are pruned (pruneOldSets). Returns the set's folder.
  // Error: "install staged set: rename <incoming>: ..."; the incoming set is removed.
  Result<std::string> commit();

 private:
  Incoming(std::string root, std::string name, std::string version, Replacement set)
      : root_(std::move(root)), name_(std::move(name)), version_(std::move(version)), set_(std::move(set)) {}
  std::string root_, name_, version_;
  Replacement set_;  // the .incoming folder, put in place of the set's folder by commit()
};

// Stages `files` (staged file name -> source path) as the set of `version` through an Incoming
// set: each copied with mode 0755 to <name><suffix> in the set, an earlier set of the same
// version replaced whole, then the older sets pruned (pruneOldSets). Returns the set's folder. A
// staged name must be a plain name (no slash or backslash). On failure no ".incoming" folder is
// left behind. Writes no descriptor.
Result<std::string> StageSet(std::string_view root, std::string_view name, std::string_view version,
                             const std::map<std::string, std::string>& files, std::string_view suffix);

// The versions of the sets of `name` in root/bin, lowest first. Only folders named
// <name>-<version> count (a leftover .incoming folder does not); a missing root/bin gives none.
Result<std::vector<std::string>> StagedSets(std::string_view root, std::string_view name);

// Keeps the set `keep` and the highest other set of `name`, deletes the others. Errors are
// ignored: pruning is housekeeping.
void pruneOldSets(std::string_view root, std::string_view name, std::string_view keep);

// Copies `source` into the new file `out` (named `destination` in errors), flushes it to stable
// storage and closes it. Errors: "open source binary: ...", "copy binary: ...", "sync binary:
// ...", "close <destination>: ...".
Error copyFile(const std::string& source, Fd out, const std::string& destination);

}  // namespace utilz::relz
