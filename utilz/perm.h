#pragma once
// Narrowing permission bits: a mode is only ever intersected with a maximum, so nothing becomes
// more accessible than it was; symbolic links are never followed or changed, and anything that
// is neither a regular file nor a directory is left alone.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"
#include "utilz/result.h"

namespace utilz {

// What happened to one path.
enum TightenOutcome {
  TightenUnchanged = 0,  // the bits were already within the maximum; nothing was changed
  TightenNarrowed = 1,   // bits outside the maximum were removed
  TightenSkipped = 2,    // left alone; the note says why
  TightenFailed = 3,     // an error prevented the narrowing; the note holds its text
};

// "unchanged", "narrowed", "skipped" or "failed".
std::string_view tightenOutcomeText(TightenOutcome outcome);

// The record of one visited path.
struct TightenEntry {
  std::string Path;  // the path as visited
  TightenOutcome Outcome = TightenUnchanged;
  std::string Note;  // empty for unchanged and narrowed; the reason or the error's text otherwise

  bool operator==(const TightenEntry&) const = default;
};

// The kind of a directory entry as the listing reports it (the root's without following a link).
enum class EntryKind { Directory, Regular, Symlink, Other };

// A directory entry as the exclusion callback sees it.
struct WalkEntry {
  std::string_view name;
  EntryKind kind;
};

// Answers true for a path (and its entry) that the walk must leave alone, contents included.
using TightenExclude = std::function<bool(const std::string& path, const WalkEntry& entry)>;

// Removes from the mode of `path` every permission bit (of 0777) outside `maximum`. True when
// the mode was changed, which also clears set-user-ID, set-group-ID and sticky bits; false when
// the bits were already within the maximum (the mode, special bits included, is not touched).
// The path is opened without following a final link and without opening the object for reading
// (a named pipe cannot block it, a device sees no open), and the status and the change both act
// on that descriptor. Errors change nothing: "<path> is a symbolic link, its permissions are
// left to the operator", "<path> is neither a regular file nor a directory", or the system's
// error ("open <path>: no such file or directory").
Result<bool> NarrowPerm(const std::string& path, mode_t maximum);

// Narrows `root` and everything below it: directories to `dirMax`, regular files to `fileMax`.
// Depth first, the names of each directory in ascending byte order, each directory narrowed
// before its contents are listed; links are never followed (the root's own kind included). One
// entry per visited path, in visiting order: the failure of a path (a root that cannot be
// examined, a directory that cannot be listed: such a directory is narrowed first and so has two
// entries); "excluded by the caller" for a path `exclude` answers true for; "symbolic link";
// "not a regular file" for pipes, sockets and devices; else the outcome of the narrowing. An
// excluded directory or one that cannot be listed has no entries below it. Never fails as a
// whole; the caller decides what to report.
std::vector<TightenEntry> TightenTree(const std::string& root, mode_t dirMax, mode_t fileMax,
                                      const TightenExclude& exclude = {});

}  // namespace utilz
